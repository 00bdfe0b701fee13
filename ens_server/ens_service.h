// The ENS server on one event-loop thread or several. The caller's loop is
// the first thread: it listens, and hands each newcomer to the threads in
// turn; every other thread runs a loop of its own with its share of the
// connections (see NotificationServer and ThreadMesh). One thread is a
// mesh of one, which hands nothing over: the single-threaded server runs
// the same code.
//
// The add-ons are main.cpp's choice; the service knows them only by the
// interfaces it offers: observers of every thread's routing
// (RoutingObserver), sources of updates from outside (UpdateSource, which
// inject through the service as its UpdateInlet), and readers of its state
// (EnsState).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ens_server/ens_snapshot.h"
#include "ens_server/event_loop.h"
#include "ens_server/heap_trim.h"
#include "ens_server/notification_server.h"
#include "ens_server/retained_store.h"
#include "ens_server/routing_observer.h"
#include "ens_server/server_stats.h"
#include "ens_server/thread_mesh.h"
#include "ens_server/update_inlet.h"

namespace ens_server {

class EnsService final : public UpdateInlet, public EnsState {
 public:
  // threads 0: DefaultThreads of the cores this process may run on.
  EnsService(const NotificationConfig& config, std::size_t threads);
  // The threads to run unless told: one per core, fewer when the open-file
  // limit is so low that the threads' own descriptors would take more than
  // half of it (down to one, the single-threaded server).
  static std::size_t DefaultThreads(std::size_t cores);
  ~EnsService();
  EnsService(const EnsService&) = delete;
  EnsService& operator=(const EnsService&) = delete;

  // Listens on the caller's loop and starts the other threads. Returns 0 or
  // the errno of the failure.
  int Open(EventLoop& loop);
  std::uint16_t port() const { return First().port(); }
  std::size_t threads() const { return m_threads.size(); }

  // Before Open(), each told after those added before it. One observer for
  // every thread (its calls then come from any of them)...
  void AddObserver(RoutingObserver& observer);
  // ... or one of its own for each thread.
  using ObserverOf = std::function<RoutingObserver&(std::size_t thread)>;
  void AddObservers(const ObserverOf& observerOf);
  // Before Open(): one more that injects updates from outside; it joins
  // the caller's loop in Open().
  void AddSource(UpdateSource& source);
  // Before Open(), for --retain: every thread keeps the newest update of
  // each name in the store and gives it to each new subscription.
  void Retain(RetainedStore& store);

  // UpdateInlet, on the caller's loop: to the subscribers of every thread,
  // through the mesh, in the order they come.
  bool Inject(const ens::EnsMessage& update, const UpdateSource& from) override {
    return First().DeliverRemote(update, from);
  }
  void Answer(const ens::EnsMessage& answer) override { First().DeliverRetainedAnswer(answer); }

  // From the caller's loop: every thread takes the rules at its next turn,
  // the idle ones woken for it, and holds the subscriptions they refuse
  // (given back at a later reload that allows them).
  void ReplaceAccessRules(std::shared_ptr<const AccessRules> rules);

  // What a scrape shows, read on the caller's loop while the others run.
  EnsSnapshot TakeSnapshot() override;

  // The caller's loop's share: after each batch, and once a second.
  void AfterBatch() { First().AfterBatch(); }
  void Tick() {
    First().Tick();
    m_heap.Tick();
  }

  // Stops the other threads and waits for them.
  void Stop();
  // All threads' counts together.
  ServerStats TotalStats() const;

 private:
  // One per thread; the first runs on the caller's loop, and its own loop,
  // timer and thread stay unused.
  struct Thread {
    EventLoop loop;
    std::unique_ptr<NotificationServer> server;
    std::optional<PeriodicTimer> everySecond;
    std::thread thread;
  };
  NotificationServer& First() const { return *m_threads.front()->server; }
  int Start(Thread& thread);

  std::shared_ptr<AccessPolicy> m_access;
  // Declared first, so it goes last: every server holds a port on it.
  std::unique_ptr<ThreadMesh> m_mesh;
  RetainedStore* m_retained = nullptr;  // --retain only
  ConnectionCounts m_counts;
  std::unique_ptr<QueueSharing> m_queues;  // shared by the threads
  HeapTrim m_heap;                         // with the queues' budget
  std::vector<UpdateSource*> m_sources;
  std::vector<std::unique_ptr<Thread>> m_threads;
};

}  // namespace ens_server
