// The ENS server: forwards each Publish as an Update to every connection
// subscribed to its event, in publish order.
//
// Rules, the same for every client:
// - routing and logs use the connection's own peer address; the
//   senderAddress a client writes into its records is never read;
// - a malformed record (unknown type, an Update from a client, a name or a
//   value without its NUL, an empty name) is logged and closes its
//   connection; the records before it on that connection stand;
// - a subscriber that falls behind is never cut off for it: past the queue
//   it gets every update in order while it drains; once it has stopped
//   (DrainWatch), or past the queue limit, its queue keeps the newest update
//   of each name (OutboundQueue);
// - when the queues of subscribers that drain fill the queue budget, the
//   publishers whose updates would go into the longest of them wait: their
//   records are left unread (TCP holds their senders back) until there is
//   room, and are taken up again in turns, so a flooder waits longest and
//   a publisher whose subscribers keep up goes on. Stalled subscribers'
//   queues hold nobody back; only when they fill the budget themselves are
//   the longest queues conflated, whatever their readers' pace;
// - the limits (names per connection, time to finish a record begun) close
//   with one log line each; who is let in at all is Admission's;
// - updates from outside (another server's) reach this server's
//   subscribers through DeliverRemote().
//
// With several event-loop threads there is one NotificationServer per
// thread, each owning the connections handed to it; the first also listens
// and hands newcomers out in turn. Publishes reach the other threads'
// subscribers through the ThreadMesh, and the connection counts that the
// limits need are shared (ConnectionCounts). One thread is a mesh of one,
// whose port hands nothing over and always has room. What else hears of
// the routing is a RoutingObserver, none while no add-on is on: the
// routing reads the same whatever is switched on. Updates from outside
// (UpdateSource) come to the first thread, which routes them like its own
// publishes, but tells its observers of them as injected.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ens_server/access_policy.h"
#include "ens_server/admission.h"
#include "ens_server/connection.h"
#include "ens_server/event_loop.h"
#include "ens_server/held_subscriptions.h"
#include "ens_server/log.h"
#include "ens_server/notification_config.h"
#include "ens_server/queue_budget.h"
#include "ens_server/record_pool.h"
#include "ens_server/retention.h"
#include "ens_server/routing_observer.h"
#include "ens_server/server_stats.h"
#include "ens_server/subscription_table.h"
#include "ens_server/thread_mesh.h"
#include "ens_server/update_inlet.h"
#include "notification_core/wire_records.h"

namespace ens_server {

// What every thread's server shares about the queues: the budget, and the
// rate limits of the lines that subscribers falling behind cause, so that
// a load spread over many threads logs no more than on one.
struct QueueSharing {
  QueueSharing(std::size_t budgetBytes, std::size_t threads) : budget(budgetBytes, threads) {}
  QueueBudget budget;
  RateLimit fellBehindLog{"fell behind"};
  RateLimit caughtUpLog{"caught up"};
};

class NotificationServer : public EventHandler, private ConnectionEvents, private MeshPort::Sink {
 public:
  // Thread `self` of those the mesh links (one thread: a mesh of one); they
  // share the counts and the budget.
  NotificationServer(const NotificationConfig& config, ThreadMesh& mesh, std::size_t self, ConnectionCounts& counts,
                     QueueSharing& queues);
  ~NotificationServer() override;
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Listens and joins the loop. Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);
  // Joins the loop of a thread that only serves what is handed to it.
  int Join(EventLoop& loop);
  std::uint16_t port() const { return m_port; }

  // Before Open(): one more that hears of this thread's routing, told
  // after those added before it.
  void AddObserver(RoutingObserver& observer) { m_observers.Add(observer); }
  // Before Open(): one more that brings updates from outside, asked for
  // the names nothing is retained of and, on the first thread, told when
  // there is room again for what it was refused.
  void AddSource(UpdateSource& source) { m_sources.push_back(&source); }
  // An update from outside (another server's publisher sent it): to this
  // server's subscribers of its name, routed as injected. False, and
  // nothing done, while the hand-overs to the other threads wait for room:
  // the source keeps it meanwhile, and AfterBatch tells the sources to
  // offer theirs again.
  bool DeliverRemote(const ens::EnsMessage& update, const UpdateSource& from);
  // On the first thread: a source's answer to an ask for a retained
  // update, to the subscribers of its name while nothing newer is kept.
  void DeliverRetainedAnswer(const ens::EnsMessage& answer);
  // Set before Open(), for --retain: every thread's server shares the store.
  void SetRetainedStore(RetainedStore* store) { m_retention = MakeRetention(store); }

  // Accepts connections.
  void OnEvents(std::uint32_t events) override;

  // Sends what the batch queued and closes the connections it condemned.
  void AfterBatch();
  // The checks due by time (half records left waiting); once a second.
  void Tick();

  // This thread's counts; any thread may read them while this one runs.
  const ServerStats& stats() const { return m_stats; }
  // This thread's subscriptions, as of its last change; from any thread.
  std::uint64_t subscriptionCount() const { return m_subscriptionCount.get(); }
  // Connections let in on every thread and not yet closed; from any thread.
  std::size_t admitted() const { return m_admission.admitted(); }
  // Names with a subscriber on any thread, each counted once. On the first
  // thread, which also hears every other thread's news of its names.
  std::size_t DistinctNames();

  // This thread's own, for this thread only.
  std::size_t connections() const { return m_connections.size(); }
  const SubscriptionTable& subscriptions() const { return m_table; }
  std::size_t connectionLimit() const { return m_admission.limit(); }

 private:
  void Accept();
  // Takes a newcomer let in on this thread or handed over to it.
  void Adopt(UniqueFd fd, const sockaddr_in& peer);
  // What every thread joins its loop with: observers, drain timer, mesh.
  int JoinLoop(EventLoop& loop);

  void OnRead() override { m_readSinceDrain = true; }
  RecordOutcome OnRecord(Connection& connection, const ens::EnsMessage& record) override;
  void Condemn(Connection& connection, CloseReason reason, std::string detail) override;
  // False when a Subscribe or Unsubscribe brings news for the other
  // threads and a ring has no room for it.
  bool CanHandOver(const ens::EnsMessage& record);
  bool MustQueue(const Connection& connection) const;
  // True when an update of the name is to wait for readers to make room in
  // the budget (see above); noted, so that the loop comes round once there is.
  bool MustWaitForReaders(const std::string& name);
  bool ReadersOverBudget() const { return m_othersReading + ReadingShare() >= m_budget.bytes(); }
  // What this thread's readers' queues claim of the budget: all of it while
  // one of them is near the queue limit, which conflates whatever the pace.
  std::size_t ReadingShare() const {
    return m_usage.readersNearLimit > 0 ? std::max(ReadingBytes(), m_budget.bytes()) : ReadingBytes();
  }
  // After this batch's sends: wakes the threads waiting for the room there
  // is now, or asks to be woken once there is.
  void ShareRoom();
  // Hands the parked connections their records again, each in turn.
  void ResumeParked();

  void OnHandedUpdate(const ens::EnsMessage& update, std::uint64_t sequence) override;
  void OnArrival(Arrival arrival) override;
  void OnStopRequest() override { m_loop->Stop(); }
  bool FollowsHere(const std::string& name) const override { return m_table.Subscribers(name) != nullptr; }
  // One handler per kind of record.
  void HandleSubscribe(Connection& connection, const ens::EnsMessage& record);
  void HandleUnsubscribe(Connection& connection, const ens::EnsMessage& record);
  // False, and nothing done, when it cannot be handed to another thread yet.
  bool HandlePublish(Connection& publisher, const ens::EnsMessage& record);

  // Into the table, up to `limit` names: the news, the retained update.
  void Follow(Connection& connection, const std::string& name, std::size_t limit);
  void Unsubscribe(Connection& connection, const std::string& name);
  // A record the access rules refuse: counted and logged, the connection stays.
  void RefuseByRules(Connection& connection, AccessKind kind, const std::string& name);
  // After a reload: the subscriptions the new rules refuse are held, those
  // held that they allow come back.
  void JudgeSubscriptionsAgain();
  // Routes an Update built by this thread, once the rings it needs have
  // room: kept (--retain), to the observers (as published when `local`, its
  // own client's, else as injected), the other threads that follow its
  // name, and this thread's subscribers.
  // `from`: the source of an injected update; null for a local publish.
  void Route(const std::string& name, const ens::EnsMessage& update, const UpdateSource* from);
  void Deliver(const std::string& name, const ens::EnsMessage& update);
  // The retained Update a new subscription gets before anything later.
  void SendRetained(Connection& subscriber, const ens::EnsMessage& update);
  void MarkDirty(Connection& connection);
  // What this thread's queues take, as the budget counts it: all of them,
  // and those of subscribers that drain; a record shared by queues of both
  // kinds counts in each.
  std::size_t QueuedBytes() const;
  std::size_t ReadingBytes() const;
  std::size_t StalledBytes() const;
  // Every half second: which subscribers have stopped draining, which drain again.
  void JudgeDrains();
  void Watch(Connection& connection);
  void Unwatch(Connection& connection);
  void LogStall(const Connection& connection, const char* why);
  void Close(Connection& connection);
  std::string CloseText(const Connection& connection) const;

  NotificationConfig m_config;
  EventLoop* m_loop = nullptr;
  RoutingObservers m_observers;
  std::vector<UpdateSource*> m_sources;
  bool m_remoteWaiting = false;  // DeliverRemote refused one for want of room
  std::unique_ptr<Retention> m_retention = MakeRetention(nullptr);
  UniqueFd m_listener;
  std::uint16_t m_port = 0;
  SubscriptionTable m_table;
  RecordPool m_records;  // before the connections, whose queues hold its records
  QueueUsage m_usage;    // likewise
  QueueSharing& m_queues;
  QueueBudget& m_budget;
  // The other threads' shares of the budget, as of this batch.
  std::size_t m_othersReading = 0;
  std::size_t m_othersStalled = 0;
  bool m_waitingForReaders = false;  // an update waits for room in the budget
  bool m_waitedBefore = false;        // one did after the batch before
  std::vector<Connection*> m_watched;
  std::optional<PeriodicTimer> m_drainTimer;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> m_connections;
  MeshPort m_meshPort;
  std::size_t m_nextThread = 0;  // the one the next newcomer goes to
  // Set by each read, cleared when a publish of it takes the other threads' news.
  bool m_readSinceDrain = false;
  std::vector<Connection*> m_dirty;
  std::vector<Connection*> m_condemned;
  // Connections holding a record that waits for room, in the order they
  // are to be tried; one that gets on goes to the back.
  std::deque<Connection*> m_parked;
  std::size_t m_turnLeft = 0;  // records the client being taken up may still have taken
  ServerStats m_stats;
  Counter m_subscriptionCount;  // m_table's, for readers on other threads
  Admission m_admission;
  AccessGate m_access{m_config.access};
  RateLimit m_accessLog{"refused by the access rules"};
  HeldSubscriptions m_held;
  RateLimit m_heldLog{"held a subscription the access rules refuse now"};
  RateLimit m_resumedLog{"resumed a subscription the access rules allow again"};
};

}  // namespace ens_server
