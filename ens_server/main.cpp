// ens-server: the Directory Service and the ENS server in one program. The
// directory, the signals, the log and the ENS listener share the first
// epoll loop; ENS connections are spread over that and the other threads'
// loops (--threads).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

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
#include "ens_server/mqtt_bridge.h"
#include "ens_server/options.h"
#include "ens_server/retained_store.h"
#include "ens_server/rules_reload.h"
#include "ens_server/service_manager.h"
#include "ens_server/signal_watcher.h"
#include "ens_server/state_store.h"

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


// An HTTP endpoint with the metrics at /metrics. The page goes first: its
// thread answers through the endpoint.
struct MetricsSite {
  // `parts`: what the page reads besides the endpoint.
  MetricsSite(const sockaddr_in& address, const MetricsSources& parts) : http(address), page(With(parts), http) {}
  HttpEndpoint http;
  MetricsPage page;

 private:
  MetricsSources With(MetricsSources parts) const {
    parts.http = &http;
    return parts;
  }
};

// The log lets go of the loop before the loop goes.
struct LogOnLoop {
  LogOnLoop() = default;
  LogOnLoop(const LogOnLoop&) = delete;
  LogOnLoop& operator=(const LogOnLoop&) = delete;
  ~LogOnLoop() { DetachLog(); }
};

// One running part's share of the first loop's work: after each batch,
// once a second, once the loop has stopped, and after the last line says
// so. Each does nothing unless the part gives it something to do.
struct Duties {
  std::function<void()> afterBatch = [] {};
  std::function<void()> everySecond = [] {};
  std::function<void()> stop = [] {};
  std::function<void()> stopped = [] {};
};

// A part that runs, or null for one whose option is not given: what reads
// the parts (the metrics, the live view) takes null as "not run".
template <typename Part>
Part* IfRun(std::optional<Part>& part) {
  return part ? &*part : nullptr;
}

// Every part of one run, each with one owner, and the only place that
// chooses which add-ons exist: the ENS core is told of them through the
// interfaces it offers. The members are declared in the order the steps
// make them, and go in the reverse order; a part whose option is not given
// stays empty, and the step that makes a part adds its share of the loop's
// duties, so nothing later asks which parts run. Each step returns 0 or
// the exit status of its failure.
class Server {
 public:
  explicit Server(const Options& options) : m_options(options) {}

  int ReadAccessRules();
  int OpenLoop();
  int MakeEns();
  int OpenState();
  int JoinFederation();
  int JoinBroker();
  int OpenEns();
  int OpenDirectory();
  int OpenMetrics();
  int OpenLiveView();
  int StartTimer();
  // Serves until SIGINT or SIGTERM.
  int Run();

 private:
  // Opens an endpoint made for `address`; logs why not.
  int OpenHttp(HttpEndpoint& http, const sockaddr_in& address, const char* what);
  // An endpoint's share of the loop's work.
  static Duties DutiesOf(HttpEndpoint& http);
  MetricsSources Sources() {
    return {IfRun(m_ens), IfRun(m_directory), IfRun(m_federation), nullptr, m_state.get(), IfRun(m_mqtt)};
  }

  Options m_options;  // with the access rules read in
  std::size_t m_rulesInForce = 0;
  std::vector<Duties> m_duties;  // of the parts that run
  std::uint16_t m_ensPort = 0;  // the port the ENS server took, or with --no-ens the one given
  EventLoop m_loop;
  LogOnLoop m_log;
  SignalWatcher m_signals;
  // --retain: before the federation and the ENS server, which both use it
  // until they are gone (the federation's worker answers other servers
  // from it).
  std::optional<RetainedStore> m_retained;
  // --state-dir: after the retained store, which its writer reads, and
  // before the federation, whose replay guard tells it what it takes.
  std::unique_ptr<StateStore> m_state;
  // Declared before the ENS server, so it goes after it: every ENS thread
  // calls into it until the server has stopped them.
  std::optional<Federation> m_federation;
  // --mqtt: likewise.
  std::optional<MqttBridge> m_mqtt;
  // Before the ENS server too: its threads note their publishes in it.
  std::optional<LiveView> m_view;
  std::optional<EnsService> m_ens;
  std::optional<RulesReload> m_reload;  // --acl: on SIGHUP, into m_ens
  std::optional<DirectoryService> m_directory;
  std::optional<MetricsSite> m_metrics;
  // --http: the live view, and the metrics beside it on the same endpoint.
  std::optional<MetricsSite> m_viewSite;
  std::optional<PeriodicTimer> m_timer;
};

// Read before anything listens: a file that does not parse stops the start.
int Server::ReadAccessRules() {
  const std::string& path = m_options.accessRulesFile;
  if (path.empty()) return kExitOk;
  LoadedRules loaded = LoadAccessRules(path);
  if (!loaded.rules) {
    Log(Priority::Error, "%s", loaded.error.c_str());
    return kExitUsage;
  }
  m_rulesInForce = loaded.rules->rules().size();
  m_options.ens.access = std::make_shared<AccessPolicy>(std::move(loaded.rules));
  Log(Priority::Notice, "access rules from %s: %zu rules", path.c_str(), m_rulesInForce);
  return kExitOk;
}

int Server::OpenLoop() {
  if (const int error = m_loop.Open()) {
    Log(Priority::Error, "cannot create the event loop: %s", std::strerror(error));
    return kExitOsError;
  }
  if (const int error = AttachLog(m_loop)) {
    Log(Priority::Warning, "log writes may wait for its reader: %s", std::strerror(error));
  }
  if (const int error = m_signals.Open(m_loop)) {
    Log(Priority::Error, "cannot watch signals: %s", std::strerror(error));
    return kExitOsError;
  }
  return kExitOk;
}

// The parts the ENS threads use, made before any of them starts. With
// --no-ens the live view has no feeds and shows no traffic.
int Server::MakeEns() {
  m_ensPort = m_options.ens.port;
  if (m_options.retain) m_retained.emplace(m_options.maxRetained);
  if (!m_options.serveEns) {
    if (m_options.httpAddress) m_view.emplace(0, m_options.watcherLimit);
    return kExitOk;
  }
  m_ens.emplace(m_options.ens, m_options.threads);
  if (m_options.retain) m_ens->Retain(*m_retained);
  if (m_options.httpAddress) {
    m_view.emplace(m_ens->threads(), m_options.watcherLimit);
    m_ens->AddObservers([this](std::size_t thread) -> RoutingObserver& { return m_view->feed(thread); });
  }
  Duties duties;
  duties.afterBatch = [this] { m_ens->AfterBatch(); };
  duties.everySecond = [this] { m_ens->Tick(); };
  duties.stop = [this] { m_ens->Stop(); };
  duties.stopped = [this] {
    // How well sends were batched over the server's life, for the benchmark.
    const ServerStats stats = m_ens->TotalStats();
    Log(Priority::Info, "sent %llu records in %llu sendmsg calls", static_cast<unsigned long long>(stats.recordsSent),
        static_cast<unsigned long long>(stats.sendCalls));
  };
  m_duties.push_back(std::move(duties));
  return kExitOk;
}

// Loaded before the ENS port takes anyone, so the first subscriber after a
// restart gets each name's last value.
int Server::OpenState() {
  if (!m_ens || m_options.stateDir.empty()) return kExitOk;
  StateStore::Opened opened = StateStore::Open(m_options.stateDir, m_retained ? &*m_retained : nullptr);
  if (!opened.store) {
    Log(Priority::Error, "%s", opened.error.c_str());
    return kExitCantCreate;
  }
  m_state = std::move(opened.store);
  return kExitOk;
}

// Before the ENS threads start, which all use it.
int Server::JoinFederation() {
  if (!m_options.serveEns || m_options.federation.urls.empty()) return kExitOk;
  // The library holds what waits for a name within the queue budget.
  FederationConfig federation = m_options.federation;
  federation.pendingBytes = m_options.ens.queueBudget;
  m_federation.emplace(federation, *m_ens, m_state.get());
  if (m_options.retain) m_federation->ShareRetained(*m_retained);
  if (const std::string error = m_federation->Start(); !error.empty()) {
    Log(Priority::Error, "cannot join the federation: %s", error.c_str());
    return kExitUsage;
  }
  m_ens->AddObserver(*m_federation);
  m_ens->AddSource(*m_federation);
  return kExitOk;
}

// Before the ENS threads start, which all tell it of their publishes.
int Server::JoinBroker() {
  if (!m_options.serveEns || m_options.mqtt.url.empty()) return kExitOk;
  MqttBridge::Context context;
  context.retain = m_options.retain;
  context.maxRetained = m_options.maxRetained;
  context.access = m_options.ens.access;
  context.serverKey = FormatIp(m_options.ens.bindAddress) + ":" + std::to_string(m_options.ens.port);
  if (m_federation) context.federation = m_options.federation.prefix;
  m_mqtt.emplace(m_options.mqtt, *m_ens, std::move(context));
  if (const std::string error = m_mqtt->Start(); !error.empty()) {
    Log(Priority::Error, "cannot bridge to the MQTT broker: %s", error.c_str());
    return kExitUsage;
  }
  m_ens->AddObserver(*m_mqtt);
  m_ens->AddSource(*m_mqtt);
  return kExitOk;
}

// After the signal watcher: the threads inherit its blocked signals, so
// SIGINT, SIGTERM and SIGHUP reach the first loop only.
int Server::OpenEns() {
  if (!m_options.serveEns) return kExitOk;
  if (const int error = m_ens->Open(m_loop)) {
    Log(Priority::Error, "cannot serve ENS on %s:%u/tcp: %s", FormatIp(m_options.ens.bindAddress).c_str(),
        static_cast<unsigned>(m_options.ens.port), std::strerror(error));
    return ExitStatusFor(error);
  }
  m_ensPort = m_ens->port();
  if (!m_options.accessRulesFile.empty()) {
    m_reload.emplace(m_options.accessRulesFile, m_rulesInForce,
                     [this](std::shared_ptr<const AccessRules> rules) { m_ens->ReplaceAccessRules(std::move(rules)); });
    if (const int error = m_reload->Open(m_loop)) {
      Log(Priority::Error, "cannot watch for reloads: %s", std::strerror(error));
      return kExitOsError;
    }
    m_signals.SetReload([this] { m_reload->Start(); });
  }
  return kExitOk;
}

int Server::OpenDirectory() {
  if (!m_options.serveDirectory) return kExitOk;
  m_directory.emplace(m_options.directory, m_options.ens.bindAddress, m_ensPort);
  if (const int error = m_directory->Open(m_loop)) {
    Log(Priority::Error, "cannot serve the directory on 0.0.0.0:%u/udp: %s",
        static_cast<unsigned>(m_options.directory.port), std::strerror(error));
    return ExitStatusFor(error);
  }
  return kExitOk;
}

int Server::OpenHttp(HttpEndpoint& http, const sockaddr_in& address, const char* what) {
  if (const int error = http.Open(m_loop)) {
    Log(Priority::Error, "cannot serve %s on %s/tcp: %s", what, FormatAddress(address).c_str(), std::strerror(error));
    return ExitStatusFor(error);
  }
  return kExitOk;
}

Duties Server::DutiesOf(HttpEndpoint& http) {
  Duties duties;
  duties.afterBatch = [&http] { http.AfterBatch(); };
  duties.everySecond = [&http] { http.Tick(); };
  return duties;
}

int Server::OpenMetrics() {
  if (!m_options.metricsAddress) return kExitOk;
  const sockaddr_in& address = *m_options.metricsAddress;
  m_metrics.emplace(address, Sources());
  if (const int status = OpenHttp(m_metrics->http, address, "metrics")) return status;
  m_duties.push_back(DutiesOf(m_metrics->http));
  sockaddr_in bound = address;
  bound.sin_port = htons(m_metrics->http.port());
  Log(Priority::Info, "metrics on http://%s/metrics", FormatAddress(bound).c_str());
  return kExitOk;
}

int Server::OpenLiveView() {
  if (!m_options.httpAddress) return kExitOk;
  const sockaddr_in& address = *m_options.httpAddress;
  m_viewSite.emplace(address, Sources());
  m_view->SetSources(IfRun(m_ens), IfRun(m_federation), IfRun(m_mqtt));
  m_view->Serve(m_viewSite->http);
  if (const int status = OpenHttp(m_viewSite->http, address, "the live view")) return status;
  if (const int error = m_view->Open(m_loop)) {
    Log(Priority::Error, "cannot start the live view: %s", std::strerror(error));
    return kExitOsError;
  }
  Duties duties = DutiesOf(m_viewSite->http);
  duties.afterBatch = [this] {
    m_viewSite->http.AfterBatch();
    m_view->AfterBatch();
  };
  m_duties.push_back(std::move(duties));
  sockaddr_in bound = address;
  bound.sin_port = htons(m_viewSite->http.port());
  Log(Priority::Info, "live view on http://%s/", FormatAddress(bound).c_str());
  return kExitOk;
}

int Server::StartTimer() {
  m_timer.emplace([this] {
    LogTick();
    for (const Duties& part : m_duties) part.everySecond();
  });
  if (const int error = m_timer->Open(m_loop, std::chrono::seconds(1))) {
    Log(Priority::Error, "cannot start the timer: %s", std::strerror(error));
    return kExitOsError;
  }
  return kExitOk;
}

int Server::Run() {
  Log(Priority::Notice, "ready");
  NotifyReady();
  const int error = m_loop.Run([this] {
    for (const Duties& part : m_duties) part.afterBatch();
  });
  NotifyStopping();
  for (const Duties& part : m_duties) part.stop();
  if (error != 0) {
    Log(Priority::Error, "event loop failed: %s", std::strerror(error));
    return kExitOsError;
  }
  Log(Priority::Notice, "stopped");
  for (const Duties& part : m_duties) part.stopped();
  return kExitOk;
}

int Serve(const Options& options) {
  Server server(options);
  for (const auto step : {&Server::ReadAccessRules, &Server::OpenLoop, &Server::MakeEns, &Server::OpenState,
                          &Server::JoinFederation, &Server::JoinBroker,
                          &Server::OpenEns, &Server::OpenDirectory, &Server::OpenMetrics, &Server::OpenLiveView,
                          &Server::StartTimer}) {
    if (const int status = (server.*step)()) return status;
  }
  return server.Run();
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
