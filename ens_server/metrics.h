// ens-server's counters and gauges in the Prometheus text format, served at
// /metrics of the HTTP endpoint (--metrics ADDR:PORT, off by default).
//
// A scrape costs the loops next to nothing: on the first loop it copies the
// counts the services keep anyway (ServerStats and the tables' sizes, a few
// dozen numbers however many clients and names there are), and a thread of
// its own reads the process's figures and writes the text. With several
// threads the counts are each thread's summed (see Counter).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ens_server/ens_snapshot.h"
#include "ens_server/federation_wire.h"
#include "ens_server/http_endpoint.h"
#include "ens_server/mqtt_topics.h"
#include "ens_server/process_stats.h"

namespace ens_server {

class DirectoryService;
class Federation;
class StateStore;
class MqttBridge;

// What a scrape reads, all on the first loop; a part not run (--no-ens,
// --no-directory, no --federation) is null.
struct MetricsSources {
  EnsState* ens = nullptr;
  const DirectoryService* directory = nullptr;
  const Federation* federation = nullptr;
  const HttpEndpoint* http = nullptr;
  const StateStore* state = nullptr;  // --state-dir
  const MqttBridge* mqtt = nullptr;
};

struct MetricsSnapshot {
  struct Directory {
    std::uint64_t answered = 0;
    std::uint64_t ignored = 0;
  };
  // What a link to another system (the NATS cluster, an MQTT broker) counts.
  struct Link {
    bool linkUp = false;
    std::uint64_t reconnects = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t droppedOutgoing = 0;
    std::uint64_t droppedIncoming = 0;
  };
  struct Federation {
    Link link;
    std::uint64_t lost = 0;
    std::uint64_t slowConsumerDropped = 0;
    std::uint64_t merged = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(Refusal::kCount)> rejected{};  // by Refusal
  };
  std::optional<EnsSnapshot> ens;
  std::optional<Directory> directory;
  std::optional<Federation> federation;
  struct Mqtt {
    Link link;
    std::array<std::uint64_t, static_cast<std::size_t>(MqttRefusal::kCount)> refused{};  // by MqttRefusal
    std::uint64_t refusedByAcl = 0;
  };
  std::optional<Mqtt> mqtt;
  std::optional<HttpStats> http;
  struct State {
    std::uint64_t storedNames = 0;
    std::uint64_t lastWriteMs = 0;
    std::uint64_t writeErrors = 0;
  };
  std::optional<State> state;
  std::uint64_t logLinesDropped = 0;
};

// On the first loop.
MetricsSnapshot TakeMetricsSnapshot(const MetricsSources& sources);

// The exposition text: a HELP and a TYPE line, then the samples, for each
// family. Any thread.
std::string RenderMetrics(const MetricsSnapshot& snapshot, const std::optional<ProcessStats>& process);

// The /metrics route: the snapshot on the loop, the text on its own thread.
class MetricsPage {
 public:
  // Routes /metrics of the endpoint here.
  MetricsPage(const MetricsSources& sources, HttpEndpoint& endpoint);
  ~MetricsPage();
  MetricsPage(const MetricsPage&) = delete;
  MetricsPage& operator=(const MetricsPage&) = delete;

 private:
  void Work();

  const MetricsSources m_sources;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  // Scrapes waiting for their text: no more than the endpoint holds exchanges.
  std::deque<std::pair<MetricsSnapshot, HttpAnswer>> m_scrapes;
  std::thread m_worker;  // last: it starts once the rest is there
};

}  // namespace ens_server
