// Federation: ens-servers on several segments joined through a NATS cluster.
//
// Each server keeps serving its own clients; the federation only carries
// updates between servers. It is an observer of every thread's routing
// (RoutingObserver) and a source of updates from outside (UpdateSource),
// which hands them to the server's UpdateInlet:
// - a local Publish, once delivered here (Published), goes to the cluster
//   with this server's id; it never comes back here, and what is injected
//   here (another server's) is never sent on;
// - the server holds NATS interest in a name while any of its clients, on
//   any of its threads, subscribes to it (NameFollowed counts the threads);
// - with --retain, a name nothing is retained of (AskRetained) is asked of
//   the other servers, and their newest answer goes to the inlet;
// - updates from other servers wait in a bounded queue until the first
//   loop finds WakeFd() readable and DeliverPending() injects them, which
//   also writes the federation's log lines: the log is the event loop's.
//   Those the server cannot take yet stay there, and they are offered
//   again once it has room (RoomAgain): they wake nothing meanwhile.
// The event loop never calls into the NATS library: a worker thread of this
// object does, so a slow or dead cluster cannot stall local delivery. While
// the link is down, updates for other servers are dropped and counted.
// With a federation key the messages are sealed (federation_wire.h), and
// what fails the key or comes again is refused and counted.
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "ens_server/event_loop.h"
#include "ens_server/federation_config.h"
#include "ens_server/federation_wire.h"
#include "ens_server/log.h"
#include "ens_server/retained_store.h"
#include "ens_server/routing_observer.h"
#include "ens_server/update_inlet.h"
#include "notification_core/wire_records.h"

// The library's handles, as its header declares them.
struct __natsConnection;
struct __natsSubscription;
struct __natsOptions;
struct __natsMsg;

namespace ens_server {

class Federation final : public RoutingObserver, public UpdateSource, private EventHandler {
 public:
  // The inlet takes the updates from other servers on the thread that calls
  // DeliverPending(), once each; one it refuses waits with the rest in the
  // bounded queue, offered again at the next DeliverPending(), which
  // RoomAgain() makes.
  Federation(FederationConfig config, UpdateInlet& inlet);
  ~Federation();
  Federation(const Federation&) = delete;
  Federation& operator=(const Federation&) = delete;

  // Checks the options and starts joining in the background (an unreachable
  // cluster is not an error: it is retried without end). Returns an empty
  // text or what is wrong with the options.
  std::string Start();

  // Readable once updates from other servers or log lines come, but not for
  // those that come while the server holds some back; DeliverPending()
  // takes them.
  int WakeFd() const { return m_wake.Get(); }
  void DeliverPending();
  // The server's first loop watches WakeFd() for it.
  int Attach(EventLoop& loop) override;

  // --retain: before Start(), the store this server's retained updates are
  // found in (from the worker) to answer the other servers' requests; the
  // newest answer to one of its own requests goes to the inlet.
  void ShareRetained(const RetainedStore& store) { m_retained = &store; }
  static constexpr std::chrono::milliseconds kAnswerWait{300};

  // The server's calls, as the observer of every thread (so any thread).
  // A thread's first subscriber of a name makes one more holder of it, its
  // last one less; interest lasts while any holder is left.
  void NameFollowed(const std::string& name, bool following) override;
  // With ShareRetained: asks the other servers for the name's retained
  // update; the newest answer within kAnswerWait goes to the inlet, none
  // is no error.
  void AskRetained(const std::string& name) override;
  // Sends this server's own clients' publishes (local) to the other servers.
  void Published(const std::string& name, const ens::EnsMessage& update) override;
  // On the first thread, which takes the other servers' updates: the ones
  // it held back, offered again.
  void RoomAgain() override { DeliverPending(); }

  const ServerId& id() const { return m_id; }
  bool linkUp() const { return m_linkUp.load(); }
  std::uint64_t droppedOutgoing() const { return m_droppedOutgoing.load(); }
  std::uint64_t droppedIncoming() const { return m_droppedIncoming.load(); }
  // Messages from the cluster refused (federation_rejected): for one reason,
  // or for any.
  std::uint64_t rejected(Refusal reason) const { return m_refused[static_cast<std::size_t>(reason)].load(); }
  std::uint64_t rejected() const;
  std::uint64_t reconnects() const { return m_reconnects.load(); }
  std::uint64_t sent() const { return m_sent.load(); }          // handed to the cluster
  std::uint64_t received() const { return m_received.load(); }  // from other servers, queued for delivery

 private:
  void Work();
  void Connect(__natsOptions* options);
  void ApplyInterest(const std::map<std::string, bool>& changes);
  void Send(const std::vector<ens::EnsMessage>& batch);
  struct Request {
    std::string name;
    std::string replyTo;
  };
  struct Answer {
    ens::EnsMessage update;
    std::uint64_t keptAtMs;
  };
  void SubscribeRetained();
  void ServeRetained(const std::vector<std::string>& asks, const std::vector<Request>& requests,
                     const std::vector<Answer>& answers);
  // How long the worker may wait before an ask's time is up (at most 1 s).
  std::chrono::milliseconds UntilNextDeadline() const;
  __natsSubscription* SubscribeTo(const std::string& subject, void (*handler)(__natsConnection*, __natsSubscription*,
                                                                                __natsMsg*, void*));
  void LogDrops();
  // A log line from any thread, written by the event loop's DeliverPending().
  void Note(Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Wake();
  void OnEvents(std::uint32_t /*events*/) override { DeliverPending(); }

  // The library's callbacks, on its own threads.
  struct Callbacks;
  friend struct Callbacks;
  void LinkUp(__natsConnection* connection, const char* how);

  const FederationConfig m_config;
  UpdateInlet& m_inlet;
  ServerId m_id{};
  std::optional<FederationWire> m_wire;  // from Start(); Encode the worker's, Read the library's
  UniqueFd m_wake;  // eventfd

  // Event loop side -> worker.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  std::map<std::string, std::size_t> m_interest;     // local subscribers per name
  std::map<std::string, bool> m_interestChanges;     // wanted or not, since the worker last looked
  std::vector<ens::EnsMessage> m_outbox;
  std::vector<std::string> m_asks;     // names to ask the others for
  std::vector<Request> m_requests;     // the others' asks (from the library's thread)
  std::vector<Answer> m_answers;       // answers to ours (likewise)
  const RetainedStore* m_retained = nullptr;  // set before Start(); none: no --retain

  // NATS threads -> event loop.
  std::mutex m_inboxMutex;
  std::deque<ens::EnsMessage> m_inbox;
  std::vector<std::pair<Priority, std::string>> m_notes;
  std::vector<ens::EnsMessage> m_answered;  // the newest answer of each ask whose time is up
  bool m_held = false;  // the server refused the inbox's first: updates wake nothing until it calls again

  // The worker's own.
  std::thread m_worker;
  __natsConnection* m_connection = nullptr;
  std::map<std::string, __natsSubscription*> m_subscriptions;
  struct Asked {
    std::chrono::steady_clock::time_point deadline;
    std::optional<Answer> newest;
  };
  std::map<std::string, Asked> m_asked;  // this server's asks still open
  std::string m_answerInbox;             // where the answers to them come
  std::vector<__natsSubscription*> m_retainedSubscriptions;  // the inbox, the others' asks

  std::atomic<bool> m_linkUp{false};
  std::atomic<std::uint64_t> m_droppedOutgoing{0};
  std::atomic<std::uint64_t> m_droppedIncoming{0};
  std::atomic<std::uint64_t> m_droppedWhileDown{0};  // told at the next link up
  std::atomic<std::uint64_t> m_droppedBehind{0};     // outgoing, the worker behind
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::kCount)> m_refused{};
  std::atomic<std::uint64_t> m_reconnects{0};
  std::atomic<std::uint64_t> m_sent{0};
  std::atomic<std::uint64_t> m_received{0};
  // What the log has told so far; the worker's.
  std::uint64_t m_reportedIncoming = 0;
  std::uint64_t m_reportedBehind = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(Refusal::kCount)> m_reportedRefused{};
  std::optional<std::chrono::steady_clock::time_point> m_droppedReportedAt;
  bool m_libraryAcquired = false;

  // Library callbacks still to come before the connection may go.
  std::mutex m_lifeMutex;
  std::condition_variable m_lifeChanged;
  std::size_t m_liveSubscriptions = 0;
  bool m_closed = false;
  std::string m_nodeUrl;  // the node of the last link up, for the log
};

}  // namespace ens_server
