// The ENS server on one event-loop thread or several. The caller's loop is
// the first thread: it listens, and hands each newcomer to the threads in
// turn; every other thread runs a loop of its own with its share of the
// connections (see NotificationServer and ThreadMesh). One thread is a
// mesh of one, which hands nothing over: the single-threaded server runs
// the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/notification_server.h"
#include "ens_server/retained_store.h"
#include "ens_server/server_stats.h"
#include "ens_server/thread_mesh.h"

namespace ens_server {

class Federation;
class LiveView;

class EnsService {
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
  std::uint16_t port() const { return m_first->port(); }
  std::size_t threads() const { return 1 + m_workers.size(); }

  // Before Open(): every thread tells the federation of its names and
  // hands it its publishes (one more observer of each thread's routing).
  void SetFederation(Federation* federation);
  // Before Open(), for --retain: every thread keeps the newest update of
  // each name in the store and gives it to each new subscription.
  void Retain(RetainedStore& store);
  // On the caller's loop: another server's answer to an ask (Federation).
  void DeliverRetainedAnswer(const ens::EnsMessage& answer) { m_first->DeliverRetainedAnswer(answer); }
  // Before Open(): every thread tells the view of its publishes, thread i
  // through the view's feed i.
  void SetLiveView(LiveView* view);
  // On the caller's loop: to the subscribers of every thread, through the
  // mesh, in the order they come. False while it can take none now.
  bool DeliverRemote(const ens::EnsMessage& update) { return m_first->DeliverRemote(update); }

  // From the caller's loop: every thread takes the rules at its next turn,
  // the idle ones woken for it, and ends the subscriptions they refuse.
  void ReplaceAccessRules(std::shared_ptr<const AccessRules> rules);

  // What a scrape shows, read on the caller's loop while the others run.
  struct Snapshot {
    ServerStats stats;  // every thread's counts summed
    std::size_t connections = 0;
    std::size_t connectionLimit = 0;
    std::size_t subscriptions = 0;
    std::size_t names = 0;  // distinct over all threads
    std::size_t retainedNames = 0;
    std::uint64_t retainedRefused = 0;  // new names the full store did not take
  };
  Snapshot TakeSnapshot();

  // The caller's loop's share: after each batch, and once a second.
  void AfterBatch() { m_first->AfterBatch(); }
  void Tick() { m_first->Tick(); }

  // Stops the other threads and waits for them.
  void Stop();
  // All threads' counts together.
  ServerStats TotalStats() const;

 private:
  struct Worker {
    EventLoop loop;
    std::unique_ptr<NotificationServer> server;
    std::optional<PeriodicTimer> everySecond;
    std::thread thread;
  };

  std::shared_ptr<AccessPolicy> m_access;
  // Declared first, so it goes last: every server holds a port on it.
  std::unique_ptr<ThreadMesh> m_mesh;
  RetainedStore* m_retained = nullptr;  // --retain only
  ConnectionCounts m_counts;
  std::unique_ptr<QueueSharing> m_queues;  // shared by the threads
  std::unique_ptr<NotificationServer> m_first;
  std::vector<std::unique_ptr<Worker>> m_workers;
};

}  // namespace ens_server
