// Federation: ens-servers on several segments joined through a NATS cluster.
//
// Each server keeps serving its own clients; the federation only carries
// updates between servers. It is an observer of every thread's routing
// (RoutingObserver) and a source of updates from outside (UpdateSource),
// which hands them to the server's UpdateInlet:
// - a local Publish, once delivered here (Published), goes to the cluster
//   with this server's id; it never comes back here. So does an update
//   another source injected here (Injected: one from an MQTT broker, say),
//   which then reaches every segment once; what the federation itself
//   injected (another server's) is never sent on;
// - the server holds NATS interest in a name while any of its clients, on
//   any of its threads, subscribes to it (NameFollowed counts the threads);
// - with --retain, a name nothing current is retained of (AskRetained) is
//   asked of the other servers, and their newest answer goes to the inlet;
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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/federation_config.h"
#include "ens_server/federation_queues.h"
#include "ens_server/federation_wire.h"
#include "ens_server/log.h"
#include "ens_server/retained_exchange.h"
#include "ens_server/retained_store.h"
#include "ens_server/routing_observer.h"
#include "ens_server/update_inlet.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class ClusterLink;

class Federation final : public RoutingObserver, public UpdateSource, private EventHandler {
 public:
  // The inlet takes the updates from other servers on the thread that calls
  // DeliverPending(), once each; one it refuses waits with the rest in the
  // bounded queue, offered again at the next DeliverPending(), which
  // RoomAgain() makes. With a replay memory (--state-dir) the replay
  // guard's numbers outlast a restart.
  Federation(FederationConfig config, UpdateInlet& inlet, ReplayMemory* replayMemory = nullptr);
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
  int WakeFd() const { return m_inbox.wakeFd(); }
  void DeliverPending();
  // The server's first loop watches WakeFd() for it.
  int Attach(EventLoop& loop) override;

  // --retain: before Start(), the store this server's retained updates are
  // found in (from the worker) to answer the other servers' requests and to
  // weigh their answers, and which is told when the server stops hearing a
  // name (RetainedStore::Unheard); the newest answer to one of its own
  // requests goes to the inlet.
  void ShareRetained(RetainedStore& store) { m_retained = &store; }
  static constexpr std::chrono::milliseconds kAnswerWait{300};

  // The server's calls, as the observer of every thread (so any thread).
  // A thread's first subscriber of a name makes one more holder of it, its
  // last one less; interest lasts while any holder is left.
  void NameFollowed(const std::string& name, bool following) override;
  // With ShareRetained: asks the other servers for the name's retained
  // update; the newest answer within kAnswerWait goes to the inlet's
  // Answer (or, newer than the copy kept here, to Inject as an update),
  // none is no error. The same happens for every name followed each time
  // the link is back after a loss, and for a name after a gap in an
  // origin's numbers.
  void AskRetained(const std::string& name) override;
  // Sends this server's own clients' publishes to the other servers.
  void Published(const std::string& name, const ens::EnsMessage& update) override;
  // ... and what another source brought in here, as this server's own.
  void Injected(const std::string& name, const ens::EnsMessage& update, const UpdateSource& from) override;
  // On the first thread, which takes the other servers' updates: the ones
  // it held back, offered again.
  void RoomAgain() override { DeliverPending(); }

  const ServerId& id() const { return m_id; }
  bool linkUp() const { return m_linkUp.load(); }
  std::uint64_t droppedOutgoing() const { return m_droppedOutgoing.load(); }
  // From other servers: taken but not kept for want of room here.
  std::uint64_t droppedIncoming() const { return m_inbox.dropped(); }
  // Of those received, replaced by a newer one of the same name before
  // delivery while the queue was full: the last value still wins.
  std::uint64_t merged() const { return m_inbox.merged(); }
  // Never came: the numbers an origin's updates of a followed name skipped,
  // counted when a later one comes. The slow-consumer drops of the NATS
  // library (slowConsumerDropped) are among them.
  std::uint64_t lost() const { return m_lost.load(); }
  std::uint64_t slowConsumerDropped() const { return m_libraryDropped.load(); }
  // Messages from the cluster refused (federation_rejected): for one reason,
  // or for any.
  std::uint64_t rejected(Refusal reason) const { return m_refused[static_cast<std::size_t>(reason)].load(); }
  std::uint64_t rejected() const;
  std::uint64_t reconnects() const { return m_reconnects.load(); }
  std::uint64_t sent() const { return m_sent.load(); }          // numbered and handed to the cluster
  std::uint64_t received() const { return m_inbox.received(); }  // from other servers, queued for delivery

 private:
  void Work();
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
  // An ask's time is up: the newest of its answer and the copy kept here
  // goes to the server, unless the server has it.
  void Settle(const RetainedAsks::Closed& closed);
  void ServeRetained(const std::vector<std::string>& asks, const std::vector<Request>& requests,
                     const std::vector<Answer>& answers);
  void LogDrops();
  // A log line from any thread, written by the event loop's DeliverPending().
  void Note(Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void OnEvents(std::uint32_t /*events*/) override { DeliverPending(); }

  // What the link tells, on the library's threads.
  class LinkEvents;
  friend class LinkEvents;
  void LinkUp(const std::string& url, bool again);
  void LinkDown(const std::string& url);
  // The one shape of every message handler: read, count a refusal, take the rest.
  template <typename Read, typename Take>
  auto Handler(Read read, Take take);
  void TakeUpdate(const FederationWire::Incoming& in);
  void TakeRequest(const FederationWire::Incoming& in, const char* reply);
  void TakeRetainedAnswer(const FederationWire::Incoming& in);

  const FederationConfig m_config;
  UpdateInlet& m_inlet;
  ReplayMemory* m_replayMemory;
  ServerId m_id{};
  std::optional<FederationWire> m_wire;  // from Start(); Encode the worker's, Read the library's
  RemoteInbox m_inbox;                   // NATS threads -> event loop

  // Event loop side -> worker.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  Interest m_interest;
  std::vector<ens::EnsMessage> m_outbox;
  std::vector<std::string> m_asks;     // names to ask the others for
  std::vector<Request> m_requests;     // the others' asks (from the library's thread)
  std::vector<Answer> m_answers;       // answers to ours (likewise)
  RetainedStore* m_retained = nullptr;  // set before Start(); none: no --retain
  bool m_askAll = false;               // the link came back: ask for every name followed
  bool m_askSkipped = false;           // the link came up: ask what waited for it
  std::set<std::string> m_skippedAsks;  // asked while the link was down

  // The worker's own.
  std::unique_ptr<LinkEvents> m_events;
  std::unique_ptr<ClusterLink> m_link;
  std::thread m_worker;
  std::map<std::string, std::uint64_t> m_subscriptions;  // ClusterLink's, by name
  RetainedAsks m_asked{kAnswerWait};  // this server's asks still open
  std::string m_answerInbox;          // where the answers to them come

  std::atomic<bool> m_linkUp{false};
  std::atomic<std::uint64_t> m_droppedOutgoing{0};
  std::atomic<std::uint64_t> m_lost{0};
  std::atomic<std::uint64_t> m_libraryDropped{0};
  // The library's delivery thread's: losses not yet told, per origin.
  struct Losses {
    std::uint64_t untold = 0;
    std::chrono::steady_clock::time_point toldAt{};
  };
  std::map<ServerId, Losses> m_losses;
  std::uint64_t m_lastSince = 0;  // the worker's: one more for each subscription to a name
  std::atomic<std::uint64_t> m_droppedWhileDown{0};  // told at the next link up
  std::atomic<std::uint64_t> m_droppedBehind{0};     // outgoing, the worker behind
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::kCount)> m_refused{};
  std::atomic<std::uint64_t> m_reconnects{0};
  std::atomic<std::uint64_t> m_sent{0};
  // What the log has told so far; the worker's.
  std::uint64_t m_reportedIncoming = 0;
  std::uint64_t m_reportedMerged = 0;
  std::uint64_t m_reportedBehind = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(Refusal::kCount)> m_reportedRefused{};
  std::optional<std::chrono::steady_clock::time_point> m_droppedReportedAt;
};

}  // namespace ens_server
