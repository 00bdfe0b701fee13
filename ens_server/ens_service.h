// The ENS server on one event-loop thread or several. The caller's loop is
// the first thread: it listens, and hands each newcomer to the threads in
// turn; every other thread runs a loop of its own with its share of the
// connections (see NotificationServer and ThreadMesh). With one thread
// there is nothing else: the server is the single-threaded one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/notification_server.h"
#include "ens_server/server_stats.h"
#include "ens_server/thread_mesh.h"

namespace ens_server {

class EnsService {
 public:
  EnsService(const NotificationConfig& config, std::size_t threads);
  ~EnsService();
  EnsService(const EnsService&) = delete;
  EnsService& operator=(const EnsService&) = delete;

  // Listens on the caller's loop and starts the other threads. Returns 0 or
  // the errno of the failure.
  int Open(EventLoop& loop);
  std::uint16_t port() const { return m_first->port(); }
  std::size_t threads() const { return 1 + m_workers.size(); }

  // The federation and the metrics go with one thread only (the options
  // refuse them with more): they see the first thread's server.
  void SetFederation(Federation* federation) { m_first->SetFederation(federation); }
  void DeliverRemote(const ens::EnsMessage& update) { m_first->DeliverRemote(update); }
  const NotificationServer& first() const { return *m_first; }

  // The caller's loop's share: after each batch, and once a second.
  void AfterBatch() { m_first->AfterBatch(); }
  void Tick() { m_first->Tick(); }

  // Stops the other threads and waits for them.
  void Stop();
  // All threads' counts together; once stopped.
  ServerStats TotalStats() const;

 private:
  struct Worker {
    EventLoop loop;
    std::unique_ptr<NotificationServer> server;
    std::optional<PeriodicTimer> everySecond;
    std::thread thread;
  };

  // Declared first, so it goes last: every server holds a port on it.
  std::unique_ptr<ThreadMesh> m_mesh;
  ConnectionCounts m_counts;
  std::unique_ptr<NotificationServer> m_first;
  std::vector<std::unique_ptr<Worker>> m_workers;
};

}  // namespace ens_server
