// ens-server: the Directory Service and the ENS server in one program, on
// one thread and one epoll loop.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "ens_server/directory_service.h"
#include "ens_server/event_loop.h"
#include "ens_server/federation.h"
#include "ens_server/log.h"
#include "ens_server/notification_server.h"
#include "ens_server/options.h"

namespace ens_server {
namespace {

// A failed bind or listen says which of our ports is taken; anything else is
// the system's fault.
int ExitStatusFor(int error) {
  switch (error) {
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case EACCES:
      return kExitUnavailable;
    default:
      return kExitOsError;
  }
}

// Ten thousand clients need more descriptors than a desktop's usual 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Log("could not raise the open-file limit: %s", std::strerror(errno));
  }
}

// SIGINT and SIGTERM arrive as readable data on a descriptor, so shutdown
// happens between events, never inside one.
class SignalWatcher : public EventHandler {
 public:
  int Open(EventLoop& loop) {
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

  void OnEvents(std::uint32_t /*events*/) override {
    signalfd_siginfo info{};
    if (::read(m_fd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      Log("received %s, shutting down", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
      m_loop->Stop();
    }
  }

 private:
  UniqueFd m_fd;
  EventLoop* m_loop = nullptr;
};

// Updates from other servers wake the loop through the federation's eventfd.
class FederationWatcher : public EventHandler {
 public:
  explicit FederationWatcher(Federation& federation) : m_federation(federation) {}
  void OnEvents(std::uint32_t /*events*/) override { m_federation.DeliverPending(); }

 private:
  Federation& m_federation;
};

int Run(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  EventLoop loop;
  if (const int error = loop.Open()) {
    Log("cannot create the event loop: %s", std::strerror(error));
    return kExitOsError;
  }
  SignalWatcher signals;
  if (const int error = signals.Open(loop)) {
    Log("cannot watch signals: %s", std::strerror(error));
    return kExitOsError;
  }

  std::optional<NotificationServer> ens;
  std::uint16_t ensPort = options.ensPort;
  if (options.ens) {
    ens.emplace(NotificationConfig{options.bindAddress, options.ensPort, options.queueLimit, options.verbose});
    if (const int error = ens->Open(loop)) {
      Log("cannot serve ENS on %s:%u/tcp: %s", FormatIp(options.bindAddress).c_str(),
          static_cast<unsigned>(options.ensPort), std::strerror(error));
      return ExitStatusFor(error);
    }
    ensPort = ens->port();
  }

  // Declared after the ENS server, so it goes first: its worker stops before
  // the server it feeds.
  std::optional<Federation> federation;
  std::optional<FederationWatcher> federationWatcher;
  if (ens && !options.federationUrls.empty()) {
    federation.emplace(FederationConfig{options.federationUrls, options.federationPrefix,
                                        options.federationCredentials, options.federationTlsCa},
                       [&ens](const ens::EnsMessage& update) { ens->DeliverRemote(update); });
    if (const std::string error = federation->Start(); !error.empty()) {
      Log("cannot join the federation: %s", error.c_str());
      return kExitUsage;
    }
    federationWatcher.emplace(*federation);
    if (!loop.Add(federation->WakeFd(), EPOLLIN, &*federationWatcher)) {
      Log("cannot watch the federation: %s", std::strerror(errno));
      return kExitOsError;
    }
    ens->SetFederation(&*federation);
  }

  std::optional<DirectoryService> directory;
  if (options.directory) {
    directory.emplace(DirectoryConfig{options.directoryPort, ensPort, options.bindAddress, options.advertiseAddress});
    if (const int error = directory->Open(loop)) {
      Log("cannot serve the directory on 0.0.0.0:%u/udp: %s", static_cast<unsigned>(options.directoryPort),
          std::strerror(error));
      return ExitStatusFor(error);
    }
  }

  Log("ready");
  const int error = loop.Run([&ens] {
    if (ens) ens->AfterBatch();
  });
  if (error != 0) {
    Log("event loop failed: %s", std::strerror(error));
    return kExitOsError;
  }
  Log("stopped");
  return kExitOk;
}

}  // namespace
}  // namespace ens_server

int main(int argc, char** argv) {
  using namespace ens_server;
  const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
  switch (parsed.command) {
    case Command::Help:
      std::fputs(HelpText().c_str(), stdout);
      return kExitOk;
    case Command::Version:
      std::fputs(VersionText().c_str(), stdout);
      return kExitOk;
    case Command::Error:
      std::fprintf(stderr, "ens-server: %s\nTry 'ens-server --help' for more information.\n", parsed.error.c_str());
      return kExitUsage;
    case Command::Run:
      break;
  }
  return Run(parsed.options);
}
