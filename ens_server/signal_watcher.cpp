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
  sigaddset(&signals, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return errno;
  m_fd.Reset(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!m_fd.IsOpen()) return errno;
  m_loop = &loop;
  return loop.Add(m_fd.Get(), EPOLLIN, this) ? 0 : errno;
}

void SignalWatcher::OnEvents(std::uint32_t /*events*/) {
  signalfd_siginfo info{};
  while (::read(m_fd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    switch (info.ssi_signo) {
      case SIGINT:
        OnStop("SIGINT");
        break;
      case SIGTERM:
        OnStop("SIGTERM");
        break;
      case SIGHUP:
        OnHangup();
        break;
      default:
        break;
    }
  }
}

void SignalWatcher::OnStop(const char* name) {
  Log(Priority::Notice, "received %s, shutting down", name);
  m_loop->Stop();
}

// A reload, or only a line when there is nothing to reload. Never a reason
// to stop: a terminal that closes sends it too, and a service manager
// would count a death by SIGHUP as a clean exit and never restart it.
void SignalWatcher::OnHangup() { m_reload(); }

}  // namespace ens_server
