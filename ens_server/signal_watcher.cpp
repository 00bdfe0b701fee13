#include "ens_server/signal_watcher.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "ens_server/log.h"

namespace ens_server {

int SignalWatcher::Open(EventLoop& loop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return errno;
  m_fd.Reset(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!m_fd.IsOpen()) return errno;
  m_loop = &loop;
  return loop.Add(m_fd.Get(), EPOLLIN, this) ? 0 : errno;
}

void SignalWatcher::OnEvents(std::uint32_t /*events*/) {
  signalfd_siginfo info{};
  if (::read(m_fd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    Log(Priority::Notice, "received %s, shutting down", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
    m_loop->Stop();
  }
}

}  // namespace ens_server
