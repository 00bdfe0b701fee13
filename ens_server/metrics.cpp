/*
 * Serves the server's counters as a page in the Prometheus text format. A request is handled in
 * two stages: the route handler copies the counters into a snapshot and queues it with the means
 * to answer, and one worker thread turns queued snapshots into text and sends them. The handler
 * and the worker share only the queue and the stop flag, both under one mutex. Rendering reads the
 * snapshot and the process figures, not the running parts. A part that does not run leaves its
 * section of the snapshot empty, and its metrics are then missing from the page rather than shown
 * as zero.
 */
#include "ens_server/metrics.h"

#include <charconv>
#include <cstdio>

#include "ens_server/directory_service.h"
#include "ens_server/federation.h"
#include "ens_server/mqtt_bridge.h"
#include "ens_server/state_store.h"
#include "ens_server/log.h"
#include "ens_server/server_stats.h"

namespace ens_server {
namespace {

// Label values, in the order of the enums they name.
constexpr const char* kCloseReasons[] = {
    "peer_closed",     "peer_closed_within_record", "receive_failed",        "send_failed",
    "malformed_record", "too_many_names",           "partial_record_timeout",
};
// Stops the build when an enum gains or loses a value and its labels do not follow. It compares
// counts only: two labels in the wrong order still compile and put counts under the wrong reason,
// so reorder both together. The asserts below do the same for their arrays.
static_assert(std::size(kCloseReasons) == static_cast<std::size_t>(CloseReason::kCount));
constexpr const char* kRefuseReasons[] = {"per_address_limit", "connection_limit", "out_of_descriptors"};
static_assert(std::size(kRefuseReasons) == static_cast<std::size_t>(RefuseReason::kCount));
constexpr const char* kAccessKinds[] = {"publish", "subscribe"};
static_assert(std::size(kAccessKinds) == static_cast<std::size_t>(AccessKind::kCount));
constexpr const char* kHttpRefusals[] = {"per_address_limit", "exchange_limit", "out_of_descriptors"};
static_assert(std::size(kHttpRefusals) == static_cast<std::size_t>(HttpRefusal::kCount));
constexpr const char* kHttpDrops[] = {"displaced", "head_timeout", "exchange_timeout"};
static_assert(std::size(kHttpDrops) == static_cast<std::size_t>(HttpDrop::kCount));

// Builds the page by appending to one string. The format wants all samples of a family together
// under its HELP and TYPE lines, and nothing here checks that, so callers write Family first, then
// its samples, before starting the next family.
class Exposition {
 public:
  // The help text goes in as it is, so it must hold no line feed or backslash, which the format
  // would want escaped.
  void Family(const char* name, const char* type, const char* help) {
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    m_text += help;
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
  }
  // Label values are our own constants and the version: nothing to escape.
  void Sample(const char* name, std::uint64_t value, const char* label = nullptr, const char* labelValue = nullptr) {
    Name(name, label, labelValue);
    m_text += std::to_string(value);
    m_text += '\n';
  }
  // Writes the shortest digits that read back as the same double, whatever the locale: 1.5 gives
  // "1.5". That takes at most 24 characters, so the buffer cannot overflow and the error code is
  // not looked at.
  void Sample(const char* name, double value) {
    Name(name, nullptr, nullptr);
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_text.append(digits, end);
    m_text += '\n';
  }
  // A family with a single sample and no label. The type of `value` picks the Sample overload, so
  // it has to be exactly std::uint64_t or double: an int converts equally well to both and does
  // not compile. That is why callers wrap other integers in std::uint64_t{}.
  template <typename Value>
  void One(const char* name, const char* type, const char* help, Value value) {
    Family(name, type, help);
    Sample(name, value);
  }
  // Moves the text out, so it is the last call on an Exposition.
  std::string Take() { return std::move(m_text); }

 private:
  // Writes all of a sample line up to its value, with the separating space, such as
  // `ens_acl_refused_total{kind="publish"} `. With a label given, `labelValue` must not be null,
  // since it is appended unchecked.
  void Name(const char* name, const char* label, const char* labelValue) {
    m_text += name;
    if (label != nullptr) {
      m_text += '{';
      m_text += label;
      m_text += "=\"";
      m_text += labelValue;
      m_text += "\"}";
    }
    m_text += ' ';
  }

  std::string m_text;
};

// Writes the ENS section from figures already copied. Reasons with a count of zero are written
// too, so each series exists from the first scrape on.
void RenderEns(Exposition& out, const EnsSnapshot& ens) {
  const ServerStats& stats = ens.stats;
  out.One("ens_connections", "gauge", "Open ENS connections.", std::uint64_t{ens.connections});
  out.One("ens_connection_limit", "gauge", "Connections the server takes at most.", std::uint64_t{ens.connectionLimit});
  out.One("ens_subscriptions", "gauge", "Subscriptions of all connections.", std::uint64_t{ens.subscriptions});
  out.One("ens_event_names", "gauge", "Distinct event names with at least one subscriber.", std::uint64_t{ens.names});
  out.One("ens_retained_names", "gauge", "Event names whose newest update is retained (--retain).",
          std::uint64_t{ens.retainedNames});
  out.One("ens_retained_refused_total", "counter", "Publishes of new names not retained: the store was full.",
          ens.retainedRefused);
  out.One("ens_connections_accepted_total", "counter", "ENS connections accepted.", stats.accepted.get());
  out.Family("ens_connections_refused_total", "counter", "ENS connections turned away, by reason.");
  for (std::size_t i = 0; i < std::size(kRefuseReasons); ++i) {
    out.Sample("ens_connections_refused_total", stats.refused[i].get(), "reason", kRefuseReasons[i]);
  }
  out.Family("ens_connections_closed_total", "counter", "ENS connections ended, by reason.");
  // The index is the enum's value and picks both the count and its label: with closed[2] at 4, the
  // line is `ens_connections_closed_total{reason="receive_failed"} 4`.
  for (std::size_t i = 0; i < std::size(kCloseReasons); ++i) {
    out.Sample("ens_connections_closed_total", stats.closed[i].get(), "reason", kCloseReasons[i]);
  }
  out.Family("ens_acl_refused_total", "counter", "Records the access rules (--acl) refused, by kind.");
  for (std::size_t i = 0; i < std::size(kAccessKinds); ++i) {
    out.Sample("ens_acl_refused_total", stats.accessRefused[i].get(), "kind", kAccessKinds[i]);
  }
  out.One("ens_records_received_total", "counter", "Whole records read from clients.", stats.recordsIn.get());
  out.One("ens_records_sent_total", "counter", "Whole records written to clients.", stats.recordsSent.get());
  out.One("ens_updates_queued_total", "counter", "Updates handed to subscribers' queues.", stats.updatesQueued.get());
  out.One("ens_updates_merged_total", "counter",
          "Queued updates replaced by a newer one of the same name while a queue was over its limit.",
          stats.updatesMerged.get());
  out.One("ens_conflations_total", "counter", "Times a subscriber's queue went over its limit.",
          stats.conflationsStarted.get());
  out.One("ens_publish_holds_total", "counter",
          "Times publishers began to wait for the queues of subscribers that read to have room in the budget.",
          stats.holdsForReaders.get());
}

// The families every link has, each with its name and help.
struct LinkFamilies {
  struct Family {
    const char* name;
    const char* help;
  };
  // RenderFederation and RenderMqtt fill these by position. All have the same type, so a swapped
  // pair compiles and publishes counts under the wrong name.
  Family up, reconnects, sent, received, dropped;
};

// Writes the part that the federation and the MQTT bridge have in common; each caller then adds
// its own families.
void RenderLink(Exposition& out, const LinkFamilies& families, const MetricsSnapshot::Link& link) {
  out.One(families.up.name, "gauge", families.up.help, std::uint64_t{link.linkUp ? 1u : 0u});
  out.One(families.reconnects.name, "counter", families.reconnects.help, link.reconnects);
  out.One(families.sent.name, "counter", families.sent.help, link.sent);
  out.One(families.received.name, "counter", families.received.help, link.received);
  out.Family(families.dropped.name, "counter", families.dropped.help);
  // Both directions are samples of one family, so a query can sum them or tell them apart by
  // label.
  out.Sample(families.dropped.name, link.droppedOutgoing, "direction", "outgoing");
  out.Sample(families.dropped.name, link.droppedIncoming, "direction", "incoming");
}

void RenderFederation(Exposition& out, const MetricsSnapshot::Federation& federation) {
  RenderLink(out,
             {{"ens_federation_link_up", "1 while the link to the NATS cluster is up, else 0."},
              {"ens_federation_reconnects_total", "Times the link to the cluster came back after a loss."},
              {"ens_federation_updates_sent_total", "Local publishes handed to the cluster."},
              {"ens_federation_updates_received_total", "Updates from other servers taken for delivery."},
              {"ens_federation_updates_dropped_total",
               "Updates dropped: for other servers while the link was down or behind (outgoing), from them while "
               "this server was behind (incoming)."}},
             federation.link);
  out.One("ens_federation_updates_lost_total", "counter",
          "Updates from other servers that never came: the numbers skipped in each server's updates of a name "
          "followed here, counted when a later one comes.",
          federation.lost);
  out.One("ens_federation_updates_merged_total", "counter",
          "Updates from other servers received and then replaced by a newer one of the same name while the queue "
          "for them was full.",
          federation.merged);
  // A share of the lost count above, so adding the two would count these updates twice.
  out.One("ens_federation_slow_consumer_dropped_total", "counter",
          "Of those lost, the ones the NATS client library dropped because this server fell behind.",
          federation.slowConsumerDropped);
  out.Family("ens_federation_messages_rejected_total", "counter",
             "Messages from the cluster refused, by reason: not of this federation's form, failing the key, "
             "replayed (a duplicate), too old, or older than one taken from its server (out of order).");
  // Starts at 1, as the loop in TakeMetricsSnapshot does: slot 0 is not filled there, so it must
  // not appear here.
  for (std::size_t i = 1; i < federation.rejected.size(); ++i) {
    out.Sample("ens_federation_messages_rejected_total", federation.rejected[i], "reason",
               RefusalName(static_cast<Refusal>(i)));
  }
}

void RenderMqtt(Exposition& out, const MetricsSnapshot::Mqtt& mqtt) {
  RenderLink(out,
             {{"ens_mqtt_link_up", "1 while the link to the MQTT broker is up, else 0."},
              {"ens_mqtt_reconnects_total", "Times the link to the broker came back after a loss."},
              {"ens_mqtt_updates_sent_total", "This server's publishes handed to the broker."},
              {"ens_mqtt_updates_received_total", "Messages from the broker taken for delivery."},
              {"ens_mqtt_updates_dropped_total",
               "Updates dropped: for the broker while the link was down or behind (outgoing), from it while this "
               "server was behind (incoming)."}},
             mqtt.link);
  out.Family("ens_mqtt_refused_total", "counter",
             "Updates not bridged, by reason: names MQTT cannot carry (out), messages that do not fit a record "
             "or whose topic has other levels (in), messages the access rules refuse (acl).");
  for (std::size_t i = 1; i < mqtt.refused.size(); ++i) {
    out.Sample("ens_mqtt_refused_total", mqtt.refused[i], "reason", RefusalLabel(static_cast<MqttRefusal>(i)));
  }
  // Counted apart from the array but in the same family, so it has to come before any other family
  // begins.
  out.Sample("ens_mqtt_refused_total", mqtt.refusedByAcl, "reason", "acl");
}

void RenderHttp(Exposition& out, const HttpStats& http) {
  out.Family("ens_http_connections_refused_total", "counter",
             "Connections to the metrics endpoint closed at once, by reason.");
  for (std::size_t i = 0; i < std::size(kHttpRefusals); ++i) {
    out.Sample("ens_http_connections_refused_total", http.refused[i], "reason", kHttpRefusals[i]);
  }
  out.Family("ens_http_exchanges_dropped_total", "counter",
             "Exchanges with the metrics endpoint ended unanswered, by reason.");
  for (std::size_t i = 0; i < std::size(kHttpDrops); ++i) {
    out.Sample("ens_http_exchanges_dropped_total", http.dropped[i], "reason", kHttpDrops[i]);
  }
}

void RenderState(Exposition& out, const MetricsSnapshot::State& state) {
  out.One("ens_state_stored_names", "gauge", "Retained event names in the --state-dir store.", state.storedNames);
  // Converted to double before the division, which keeps the milliseconds: 1500 becomes 1.5. A
  // value of 0 stays 0, which the help text explains.
  out.One("ens_state_last_write_seconds", "gauge",
          "When the store's last write completed, in seconds since the unix epoch (0: none yet).",
          static_cast<double>(state.lastWriteMs) / 1000.0);
  out.One("ens_state_write_errors_total", "counter", "Writes to the store that failed (and are retried).",
          state.writeErrors);
}

// As Prometheus client libraries name and describe them.
void RenderProcess(Exposition& out, const ProcessStats& process) {
  out.One("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
          process.cpuSeconds);
  out.One("process_open_fds", "gauge", "Number of open file descriptors.", process.openFds);
  out.One("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.maxFds);
  out.One("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", process.virtualBytes);
  out.One("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.residentBytes);
  out.One("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
          process.startTimeSeconds);
}

// The federation and the MQTT bridge count their links alike.
template <typename LinkOwner>
MetricsSnapshot::Link LinkOf(const LinkOwner& owner) {
  // Filled by position, so the order here must match the members of Link. The getters are called
  // one after another with no lock around them here, so the figures need not belong to one
  // instant.
  return {owner.linkUp(),   owner.reconnects(),      owner.sent(),
          owner.received(), owner.droppedOutgoing(), owner.droppedIncoming()};
}

}  // namespace

// Copies what the page needs from the parts that run, in the caller's thread. A null source leaves
// its optional empty, which is how RenderMetrics knows to skip that section.
MetricsSnapshot TakeMetricsSnapshot(const MetricsSources& sources) {
  MetricsSnapshot snapshot;
  if (sources.ens != nullptr) snapshot.ens = sources.ens->TakeSnapshot();
  if (const DirectoryService* directory = sources.directory) {
    snapshot.directory = MetricsSnapshot::Directory{directory->answeredCount(), directory->ignoredCount()};
  }
  if (const Federation* federation = sources.federation) {
    snapshot.federation = MetricsSnapshot::Federation{LinkOf(*federation),
                                                      federation->lost(),
                                                      federation->slowConsumerDropped(),
                                                      federation->merged()};
    // The list above leaves `rejected` to its default; this fills it from slot 1 up. The cast
    // relies on the enum's values being the array's indexes.
    for (std::size_t i = 1; i < snapshot.federation->rejected.size(); ++i) {
      snapshot.federation->rejected[i] = federation->rejected(static_cast<Refusal>(i));
    }
  }
  if (const MqttBridge* mqtt = sources.mqtt) {
    // The empty braces zero the refusal counts until the loop fills them. They also hold the place
    // before the access-rule count, which would otherwise land in the wrong member.
    snapshot.mqtt = MetricsSnapshot::Mqtt{LinkOf(*mqtt), {}, mqtt->refusedByAcl()};
    for (std::size_t i = 1; i < snapshot.mqtt->refused.size(); ++i) {
      snapshot.mqtt->refused[i] = mqtt->refused(static_cast<MqttRefusal>(i));
    }
  }
  // MetricsSite passes its own endpoint here, so with both --http and a metrics address each page
  // reports the connections of its own endpoint.
  if (sources.http != nullptr) snapshot.http = sources.http->stats();
  if (const StateStore* state = sources.state) {
    snapshot.state = MetricsSnapshot::State{state->storedNames(), state->lastWriteMs(), state->writeErrors()};
  }
  snapshot.logLinesDropped = LogLinesDropped();
  return snapshot;
}

// Takes all its figures from its arguments, so the worker can run it while the server goes on
// counting. Without `process`, the process families are left out and the rest is unchanged.
std::string RenderMetrics(const MetricsSnapshot& snapshot, const std::optional<ProcessStats>& process) {
  Exposition out;
  out.Family("ens_build_info", "gauge", "The server's version, as its label; always 1.");
  // The literal 1 works because only the integer overload takes a label.
  out.Sample("ens_build_info", 1, "version", ENS_SERVER_VERSION);
  if (snapshot.ens) RenderEns(out, *snapshot.ens);
  if (snapshot.directory) {
    out.One("ens_directory_answered_total", "counter", "Resolve requests answered.", snapshot.directory->answered);
    out.One("ens_directory_ignored_total", "counter", "Directory datagrams that were not a request.",
            snapshot.directory->ignored);
  }
  if (snapshot.federation) RenderFederation(out, *snapshot.federation);
  if (snapshot.mqtt) RenderMqtt(out, *snapshot.mqtt);
  if (snapshot.http) RenderHttp(out, *snapshot.http);
  if (snapshot.state) RenderState(out, *snapshot.state);
  out.One("ens_log_lines_dropped_total", "counter", "Log lines dropped because standard error did not take them.",
          snapshot.logLinesDropped);
  if (process) RenderProcess(out, *process);
  return out.Take();
}

// The handler and the worker both hold `this`, so the page must stay at its address while either
// can run.
MetricsPage::MetricsPage(const MetricsSources& sources, HttpEndpoint& endpoint) : m_sources(sources) {
  endpoint.Route("/metrics", [this](const HttpRequest& /*request*/, const HttpAnswer& answer) {
    // Taken before the lock, so the worker does not wait for the mutex while the counters are
    // being read.
    MetricsSnapshot snapshot = TakeMetricsSnapshot(m_sources);
    std::lock_guard lock(m_mutex);
    // Bounds the memory that waiting snapshots take when scrapes come faster than they are
    // rendered. The scrape being rendered has already left the queue and does not count.
    if (m_scrapes.size() >= kHttpExchangeLimit) return answer.Send(PlainResponse("503 Service Unavailable"));
    m_scrapes.emplace_back(std::move(snapshot), answer);
    m_changed.notify_one();
  });
  // Started last, when the mutex, the condition variable and the queue that Work uses exist.
  m_worker = std::thread([this] { Work(); });
}

// Waits for the worker, which first finishes a page it is rendering and sends it through the
// endpoint. The endpoint must therefore still exist here.
MetricsPage::~MetricsPage() {
  {
    // Set under the mutex: otherwise the worker could find it false, miss the notification and
    // then sleep for good, and the join would never return.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_one();
  m_worker.join();
}

void MetricsPage::Work() {
  for (;;) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_stopping || !m_scrapes.empty(); });
    // Checked before the queue, so stopping does not wait for the scrapes still queued; those are
    // not rendered.
    if (m_stopping) return;
    // Moved out before the pop destroys the entry. The lock then goes before the slow part, so the
    // handler can queue more scrapes during rendering.
    auto [snapshot, answer] = std::move(m_scrapes.front());
    m_scrapes.pop_front();
    lock.unlock();
    HttpResponse response;
    // The version is that of the Prometheus text format, not of the server.
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    // The process figures are read now, so they can be slightly newer than the counters of a
    // snapshot that waited in the queue.
    response.body = RenderMetrics(snapshot, ReadProcessStats());
    answer.Send(response);
  }
}

}  // namespace ens_server
