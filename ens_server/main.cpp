// ens-server: the Directory Service and the ENS server in one program. The
// directory, the signals, the log and the ENS listener share the first
// epoll loop; ENS connections are spread over that and the other threads'
// loops (--threads).
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ens_server/access_rules.h"
#include "ens_server/directory_service.h"
#include "ens_server/ens_service.h"
#include "ens_server/event_loop.h"
#include "ens_server/federation.h"
#include "ens_server/http_endpoint.h"
#include "ens_server/live_view.h"
#include "ens_server/log.h"
#include "ens_server/log_text.h"
#include "ens_server/metrics.h"
#include "ens_server/notification_server.h"
#include "ens_server/options.h"
#include "ens_server/retained_store.h"
#include "ens_server/service_manager.h"
#include "ens_server/signal_watcher.h"

namespace ens_server {
namespace {

// What the log may still take at exit before the server gives up on a
// reader that does not read.
constexpr std::chrono::milliseconds kExitFlushLimit{1000};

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

// Started with 0, 1 or 2 closed, the first sockets would take their numbers
// and log lines would go to a client.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// Ten thousand clients need more descriptors than a desktop's usual 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      Log(Priority::Warning, "could not raise the open-file limit: %s", std::strerror(errno));
    }
  }
}

NotificationConfig EnsConfig(const Options& options, std::shared_ptr<const AccessRules> rules) {
  NotificationConfig config;
  config.access = std::make_shared<AccessPolicy>(std::move(rules));
  config.bindAddress = options.bindAddress;
  config.port = options.ensPort;
  config.queueLimit = options.queueLimit;
  config.queueBudget = options.queueBudgetMiB << 20;
  config.nameLimit = options.nameLimit;
  config.perAddressLimit = options.perAddressLimit;
  config.connectionLimit = options.connectionLimit;
  config.partialRecordTimeout = options.partialRecordTimeout;
  config.verbose = options.verbose;
  return config;
}

// SIGHUP with --acl: a good file replaces the rules on every thread, a bad
// one leaves those in force.
void ReloadAccessRules(const std::string& path, EnsService& ens, std::size_t& inForce) {
  Log(Priority::Notice, "received SIGHUP: reloading the access rules from %s", path.c_str());
  LoadedRules loaded = LoadAccessRules(path);
  if (!loaded.rules) {
    Log(Priority::Error, "access rules not reloaded, the %zu in force stay: %s", inForce, loaded.error.c_str());
    return;
  }
  inForce = loaded.rules->rules().size();
  ens.ReplaceAccessRules(std::move(loaded.rules));
  Log(Priority::Notice, "access rules reloaded from %s: %zu rules", path.c_str(), inForce);
}

// Updates from other servers wake the loop through the federation's eventfd.
class FederationWatcher : public EventHandler {
 public:
  explicit FederationWatcher(Federation& federation) : m_federation(federation) {}
  void OnEvents(std::uint32_t /*events*/) override { m_federation.DeliverPending(); }

 private:
  Federation& m_federation;
};

int Serve(const Options& options) {
  // Read before anything listens: a file that does not parse stops the start.
  std::shared_ptr<const AccessRules> rules = AccessRules::AllowAll();
  std::size_t rulesInForce = 0;
  if (!options.accessRulesFile.empty()) {
    LoadedRules loaded = LoadAccessRules(options.accessRulesFile);
    if (!loaded.rules) {
      Log(Priority::Error, "%s", loaded.error.c_str());
      return kExitUsage;
    }
    rules = std::move(loaded.rules);
    rulesInForce = rules->rules().size();
    Log(Priority::Notice, "access rules from %s: %zu rules", options.accessRulesFile.c_str(), rulesInForce);
  }

  EventLoop loop;
  if (const int error = loop.Open()) {
    Log(Priority::Error, "cannot create the event loop: %s", std::strerror(error));
    return kExitOsError;
  }
  if (const int error = AttachLog(loop)) {
    Log(Priority::Warning, "log writes may wait for its reader: %s", std::strerror(error));
  }
  // The log lets go of the loop before the loop goes.
  struct LogDetacher {
    ~LogDetacher() { DetachLog(); }
  } detacher;
  SignalWatcher signals;
  if (const int error = signals.Open(loop)) {
    Log(Priority::Error, "cannot watch signals: %s", std::strerror(error));
    return kExitOsError;
  }

  // --retain: before the federation and the ENS server, which both use it
  // until they are gone (the federation's worker answers other servers
  // from it).
  std::optional<RetainedStore> retained;
  if (options.retain) retained.emplace(options.maxRetained);
  // Declared before the ENS server, so it goes last: every ENS thread calls
  // into it until the server has stopped them.
  std::optional<Federation> federation;
  std::optional<FederationWatcher> federationWatcher;
  // Before the ENS server too: its threads note their publishes in it.
  std::optional<LiveView> view;
  std::optional<EnsService> ens;
  if (options.ens) {
    ens.emplace(EnsConfig(options, rules), options.threads != 0 ? options.threads : EnsService::DefaultThreads(UsableCores()));
    if (retained) ens->Retain(*retained);
  }
  if (options.httpAddress) {
    view.emplace(ens ? ens->threads() : 0, options.watcherLimit);
    if (ens) ens->SetLiveView(&*view);
  }
  // Before the ENS threads start, which all use it.
  if (ens && !options.federationUrls.empty()) {
    federation.emplace(FederationConfig{options.federationUrls, options.federationPrefix,
                                        options.federationCredentials, options.federationTlsCa,
                                        FederationConfig{}.queueLimit, options.federationKey},
                       [&ens](const ens::EnsMessage& update) { return ens->DeliverRemote(update); });
    if (retained) {
      federation->ShareRetained(
          [&retained](const std::string& name, ens::EnsMessage* update, std::uint64_t* keptAtMs) {
            std::uint64_t sequence = 0;
            return retained->Find(name, update, &sequence, keptAtMs);
          },
          [&ens](const ens::EnsMessage& answer) { ens->DeliverRetainedAnswer(answer); });
    }
    if (const std::string error = federation->Start(); !error.empty()) {
      Log(Priority::Error, "cannot join the federation: %s", error.c_str());
      return kExitUsage;
    }
    federationWatcher.emplace(*federation);
    if (!loop.Add(federation->WakeFd(), EPOLLIN, &*federationWatcher)) {
      Log(Priority::Error, "cannot watch the federation: %s", std::strerror(errno));
      return kExitOsError;
    }
    ens->SetFederation(&*federation);
  }

  // After the signal watcher: the threads inherit its blocked signals, so
  // SIGINT, SIGTERM and SIGHUP reach the first loop only.
  std::uint16_t ensPort = options.ensPort;
  if (ens) {
    if (const int error = ens->Open(loop)) {
      Log(Priority::Error, "cannot serve ENS on %s:%u/tcp: %s", FormatIp(options.bindAddress).c_str(),
          static_cast<unsigned>(options.ensPort), std::strerror(error));
      return ExitStatusFor(error);
    }
    ensPort = ens->port();
    if (!options.accessRulesFile.empty()) {
      signals.SetReload([&options, &ens, &rulesInForce] { ReloadAccessRules(options.accessRulesFile, *ens, rulesInForce); });
    }
  }

  std::optional<DirectoryService> directory;
  if (options.directory) {
    directory.emplace(DirectoryConfig{options.directoryPort, ensPort, options.bindAddress, options.advertiseAddress});
    if (const int error = directory->Open(loop)) {
      Log(Priority::Error, "cannot serve the directory on 0.0.0.0:%u/udp: %s",
          static_cast<unsigned>(options.directoryPort), std::strerror(error));
      return ExitStatusFor(error);
    }
  }

  // The page goes first: its thread answers through the endpoint.
  std::optional<HttpEndpoint> http;
  std::optional<MetricsPage> metrics;
  if (options.metricsAddress) {
    http.emplace(*options.metricsAddress);
    metrics.emplace(MetricsSources{ens ? &*ens : nullptr, directory ? &*directory : nullptr,
                                   federation ? &*federation : nullptr, &*http},
                    *http);
    if (const int error = http->Open(loop)) {
      Log(Priority::Error, "cannot serve metrics on %s/tcp: %s", FormatAddress(*options.metricsAddress).c_str(),
          std::strerror(error));
      return ExitStatusFor(error);
    }
    sockaddr_in bound = *options.metricsAddress;
    bound.sin_port = htons(http->port());
    Log(Priority::Info, "metrics on http://%s/metrics", FormatAddress(bound).c_str());
  }

  // --http: the live view, and the metrics beside it on the same endpoint.
  std::optional<HttpEndpoint> viewHttp;
  std::optional<MetricsPage> viewMetrics;
  if (options.httpAddress) {
    viewHttp.emplace(*options.httpAddress);
    viewMetrics.emplace(MetricsSources{ens ? &*ens : nullptr, directory ? &*directory : nullptr,
                                       federation ? &*federation : nullptr, &*viewHttp},
                        *viewHttp);
    view->SetSources(ens ? &*ens : nullptr, federation ? &*federation : nullptr);
    view->Serve(*viewHttp);
    if (const int error = viewHttp->Open(loop)) {
      Log(Priority::Error, "cannot serve the live view on %s/tcp: %s", FormatAddress(*options.httpAddress).c_str(),
          std::strerror(error));
      return ExitStatusFor(error);
    }
    if (const int error = view->Open(loop)) {
      Log(Priority::Error, "cannot start the live view: %s", std::strerror(error));
      return kExitOsError;
    }
    sockaddr_in bound = *options.httpAddress;
    bound.sin_port = htons(viewHttp->port());
    Log(Priority::Info, "live view on http://%s/", FormatAddress(bound).c_str());
  }

  PeriodicTimer everySecond([&ens, &http, &viewHttp] {
    LogTick();
    if (ens) ens->Tick();
    if (http) http->Tick();
    if (viewHttp) viewHttp->Tick();
  });
  if (const int error = everySecond.Open(loop, std::chrono::seconds(1))) {
    Log(Priority::Error, "cannot start the timer: %s", std::strerror(error));
    return kExitOsError;
  }

  Log(Priority::Notice, "ready");
  NotifyReady();
  const int error = loop.Run([&ens, &http, &viewHttp, &view] {
    if (ens) ens->AfterBatch();
    if (http) http->AfterBatch();
    if (viewHttp) viewHttp->AfterBatch();
    if (view) view->AfterBatch();
  });
  NotifyStopping();
  if (ens) ens->Stop();
  if (error != 0) {
    Log(Priority::Error, "event loop failed: %s", std::strerror(error));
    return kExitOsError;
  }
  Log(Priority::Notice, "stopped");
  if (ens) {
    // How well sends were batched over the server's life, for the benchmark.
    const ServerStats stats = ens->TotalStats();
    Log(Priority::Info, "sent %llu records in %llu sendmsg calls", static_cast<unsigned long long>(stats.recordsSent),
        static_cast<unsigned long long>(stats.sendCalls));
  }
  return kExitOk;
}

int Run(const Options& options) {
  // A write to a pipe or socket whose reader has gone (the log's, a
  // client's) fails with EPIPE instead of ending the server.
  ::signal(SIGPIPE, SIG_IGN);
  OpenLog();
  RaiseDescriptorLimit();
  const int status = Serve(options);
  FlushLog(kExitFlushLimit);
  return status;
}

}  // namespace
}  // namespace ens_server

int main(int argc, char** argv) {
  using namespace ens_server;
  KeepStandardDescriptorsOpen();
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
