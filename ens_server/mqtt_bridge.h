// The MQTT bridge (--mqtt): this server as a client of an MQTT broker, so
// that MQTT tools see its events and feed it theirs.
//
// - Out: each publish of this server's own clients (Published, on any ENS
//   thread) waits in a bounded outbox until the bridge's worker sends it to
//   PREFIX/NAME. Updates that came from outside (another server, the
//   broker) are never sent: the broker hears each once, from the server
//   whose segment it was published on.
// - In: a message on PREFIX/NAME that fits a record (mqtt_topics.h) waits
//   in a bounded inbox until the first loop reads WakeFd's eventfd; there
//   --acl judges it as a publish from the broker's address, and it goes to
//   the core's inlet (Inject). With --retain the broker's retained messages
//   at connect are answers (Answer): they fill the store where it has
//   nothing newer. Those the core cannot take yet stay in the inbox until
//   it says there is room (RoomAgain).
// - No echo: with MQTT 5 the subscription is no-local, so the broker never
//   sends this client its own messages; with 3.1.1 (a broker that speaks
//   nothing newer) the worker remembers what it sent and drops it when it
//   comes back. With --federation, every server of it on the broker sends
//   its own segment's updates marked with the federation (a user property),
//   and takes none so marked: those reach it through the federation.
// - Once per federation: with --federation the subscription is shared
//   ($share/GROUP/PREFIX/#, GROUP named by the federation and the prefix),
//   so the broker hands each message to one of the federation's servers on
//   it, and the federation carries it to the others. A shared subscription
//   cannot be no-local: the mark tells our own messages then. The broker
//   sends no retained messages to one either: with --retain the federation
//   answers for the names its servers have.
// The first loop never calls into the library, nor does the library's
// code, which runs only on the worker, call into the core: a dead or slow
// broker cannot stall ENS serving. While the link is down, outgoing
// updates are dropped and counted; it comes back with a backoff of at most
// kMaxBackoff, and with --retain the newest value of each name sent is sent
// again, so the broker's view converges.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "ens_server/access_policy.h"
#include "ens_server/event_loop.h"
#include "ens_server/log.h"
#include "ens_server/mqtt_config.h"
#include "ens_server/mqtt_credentials.h"
#include "ens_server/mqtt_topics.h"
#include "ens_server/routing_observer.h"
#include "ens_server/update_inlet.h"
#include "notification_core/wire_records.h"

struct mosquitto;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace ens_server {

class MqttBridge final : public RoutingObserver, public UpdateSource, private EventHandler {
 public:
  // What the bridge needs of the rest of the server.
  struct Context {
    bool retain = false;           // --retain: the retain flag out, answers in
    std::size_t maxRetained = 0;   // names whose newest value is kept for a reconnect
    std::shared_ptr<AccessPolicy> access;  // judges what comes in
    // What tells this server from another on the same host (its ENS
    // address and port), for the client id.
    std::string serverKey;
    // --federation: its prefix, which names the federation. Each server of
    // it sends its own segment's updates to the broker marked with it
    // (MQTT 5), and takes no marked ones: those reach it through the
    // federation. Empty: none.
    std::string federation;
  };
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{2000};

  MqttBridge(MqttConfig config, UpdateInlet& inlet, Context context);
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // Reads the credentials and starts the worker, which connects in the
  // background (a broker that is not there yet is no error: it is retried
  // without end). Returns an empty text or what is wrong.
  std::string Start();

  // UpdateSource, on the first loop.
  int Attach(EventLoop& loop) override;
  void RoomAgain() override { DeliverPending(); }
  // RoutingObserver, on any ENS thread.
  void Published(const std::string& name, const ens::EnsMessage& update) override;

  const std::string& clientId() const { return m_clientId; }
  bool linkUp() const { return m_linkUp.load(); }
  int protocol() const { return m_protocol.load(); }  // 5 or 4 (3.1.1)
  std::uint64_t sent() const { return m_sent.load(); }
  std::uint64_t received() const { return m_received.load(); }
  std::uint64_t reconnects() const { return m_reconnects.load(); }
  std::uint64_t droppedOutgoing() const { return m_droppedOutgoing.load(); }
  std::uint64_t droppedIncoming() const { return m_droppedIncoming.load(); }
  std::uint64_t refused(MqttRefusal reason) const { return m_refused[static_cast<std::size_t>(reason)].load(); }
  std::uint64_t refusedByAcl() const { return m_refusedByAcl.load(); }

 private:
  struct Outgoing {
    std::string name;
    std::string value;
  };
  struct Incoming {
    ens::EnsMessage update;
    bool retained;  // the broker's retained value at subscribe time
  };
  struct Callbacks;
  friend struct Callbacks;

  void OnEvents(std::uint32_t /*events*/) override { DeliverPending(); }
  void DeliverPending();
  void Wake(int fd);

  // The worker's.
  void Work();
  void Connect();
  void LinkUp();
  void LinkLost(int reason);
  void NoteUnreachable(int reason);  // once per outage
  void Receive(const std::string& topic, const void* payload, int length, bool retained,
               const mosquitto_property* properties);
  bool FromOurFederation(const mosquitto_property* properties) const;
  // Sends what waits while the socket takes it; false once it is full.
  bool SendPending();
  bool Send(const Outgoing& out, bool retain, bool remember);
  void KeepNewest(const Outgoing& out);
  void Announce(const std::string& name, const std::string& value);
  bool IsEcho(const std::string& topic, const std::string& payload);
  void Refuse(MqttRefusal reason, const std::string& what);
  void Note(Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const MqttConfig m_config;
  const MqttEndpoint m_endpoint;
  const MqttTopics m_topics;
  UpdateInlet& m_inlet;
  const Context m_context;
  std::string m_clientId;
  std::string m_filter;  // what the worker subscribes to
  MqttCredentials m_credentials;
  AccessGate m_gate;  // the first loop's
  UniqueFd m_loopWake;    // eventfd: the inbox has news for the first loop
  UniqueFd m_workerWake;  // eventfd: the outbox has news for the worker

  // ENS threads -> worker.
  std::mutex m_outboxMutex;
  std::vector<Outgoing> m_outbox;
  bool m_stopping = false;

  // Worker -> first loop.
  std::mutex m_inboxMutex;
  std::deque<Incoming> m_inbox;
  std::vector<std::pair<Priority, std::string>> m_notes;
  bool m_held = false;  // the core refused the inbox's first: no wake-ups until it calls again

  // The worker's own.
  std::thread m_worker;
  struct ClientDeleter {
    void operator()(mosquitto* client) const;
  };
  std::unique_ptr<mosquitto, ClientDeleter> m_client;
  struct PropertiesDeleter {
    void operator()(mosquitto_property* properties) const;
  };
  std::unique_ptr<mosquitto_property, PropertiesDeleter> m_mark;  // the federation's, on each update sent (MQTT 5)
  std::deque<Outgoing> m_pending;  // taken from the outbox or sent again at a reconnect
  std::unordered_map<std::string, std::string> m_newest;  // --retain: what a reconnect sends again
  std::set<std::string> m_announced;                      // --mqtt-discovery
  std::unordered_map<std::string, std::size_t> m_echoes;  // 3.1.1: sent, not come back yet
  std::deque<std::string> m_echoOrder;
  sockaddr_in m_brokerAddress{};
  std::chrono::milliseconds m_backoff = kFirstBackoff;
  std::chrono::steady_clock::time_point m_nextAttempt{};
  bool m_everUp = false;
  bool m_connecting = false;
  bool m_downNoted = false;
  std::array<std::optional<RateLimit>, static_cast<std::size_t>(MqttRefusal::kCount)> m_refusalLines;

  std::atomic<bool> m_linkUp{false};
  std::atomic<int> m_protocol{5};
  std::atomic<std::uint64_t> m_sent{0};
  std::atomic<std::uint64_t> m_received{0};
  std::atomic<std::uint64_t> m_reconnects{0};
  std::atomic<std::uint64_t> m_droppedOutgoing{0};
  std::atomic<std::uint64_t> m_droppedIncoming{0};
  std::atomic<std::uint64_t> m_refusedByAcl{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(MqttRefusal::kCount)> m_refused{};
  RateLimit m_aclLines{"MQTT messages refused by the access rules"};
};

}  // namespace ens_server
