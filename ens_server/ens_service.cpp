/*
 * Builds one server per thread on a shared mesh and runs them as one service. The first server
 * lives on the caller's loop, while each worker owns a loop, a server and a one-second timer, and
 * its thread runs that loop. Observers and the retained store are attached to every server before
 * Open() starts the threads. Afterwards the caller's thread pushes out new access rules, gathers
 * totals and finally stops and joins the workers.
 */
#include "ens_server/ens_service.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "ens_server/federation.h"
#include "ens_server/live_view.h"
#include "ens_server/log.h"

namespace ens_server {
namespace {

// The cores this process may run on, at least 1, at most the mesh's width.
std::size_t UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // The call fails if the kernel's CPU mask is larger than cpu_set_t; one thread is the fallback.
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  const auto count = static_cast<std::size_t>(CPU_COUNT(&cores));
  return count == 0 ? 1 : std::min(count, ThreadMesh::kMaxThreads);
}

}  // namespace

EnsService::EnsService(const NotificationConfig& config, std::size_t threads) : m_access(config.access) {
  if (threads == 0) threads = DefaultThreads(UsableCores());
  // One thread is a mesh of one, which hands nothing over.
  m_mesh = std::make_unique<ThreadMesh>(threads);
  m_queues = std::make_unique<QueueSharing>(config.queueBudget, threads);
  m_first = std::make_unique<NotificationServer>(config, *m_mesh, 0, m_counts, *m_queues);
  // Index 0 is the first server, so m_workers[i - 1] holds mesh thread i.
  for (std::size_t i = 1; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->server = std::make_unique<NotificationServer>(config, *m_mesh, i, m_counts, *m_queues);
    m_workers.push_back(std::move(worker));
  }
}

std::size_t EnsService::DefaultThreads(std::size_t cores) {
  const std::size_t half = Admission::DescriptorLimit() / 2;
  std::size_t threads = cores;
  while (threads > 1 && Admission::ReservedDescriptors(threads) > half) --threads;
  return threads;
}

// The threads must be joined before their servers go, since their loops call into them, and
// destroying a joinable std::thread ends the process.
EnsService::~EnsService() {
  Stop();
  // The servers close their connections before the mesh goes.
  m_workers.clear();
  m_first.reset();
}

int EnsService::Open(EventLoop& loop) {
  if (const int error = m_mesh->Open()) return error;
  if (const int error = m_first->Open(loop)) return error;
  for (auto& worker : m_workers) {
    if (const int error = worker->loop.Open()) return error;
    if (const int error = worker->server->Join(worker->loop)) return error;
    NotificationServer& server = *worker->server;
    worker->everySecond.emplace([&server] { server.Tick(); });
    if (const int error = worker->everySecond->Open(worker->loop, std::chrono::seconds(1))) return error;
  }
  // Threads start only once every loop, server and timer has opened, so an error return above
  // leaves none running.
  for (auto& worker : m_workers) {
    Worker* self = worker.get();
    self->thread = std::thread([self] {
      if (const int error = self->loop.Run([self] { self->server->AfterBatch(); })) {
        Log(Priority::Error, "event loop of a connection thread failed: %s", std::strerror(error));
      }
    });
  }
  if (!m_workers.empty()) Log(Priority::Notice, "ENS serving on %zu threads", threads());
  return 0;
}

void EnsService::Stop() {
  m_mesh->RequestStop();
  for (auto& worker : m_workers) {
    // Threads that never started or were already joined are skipped, so the destructor can call
    // this after an explicit Stop().
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void EnsService::SetFederation(Federation* federation) {
  m_first->AddObserver(*federation);
  for (auto& worker : m_workers) worker->server->AddObserver(*federation);
}

void EnsService::Retain(RetainedStore& store) {
  m_retained = &store;
  m_first->SetRetainedStore(m_retained);
  for (auto& worker : m_workers) worker->server->SetRetainedStore(m_retained);
}

void EnsService::SetLiveView(LiveView* view) {
  m_first->AddObserver(view->feed(0));
  for (std::size_t i = 0; i < m_workers.size(); ++i) m_workers[i]->server->AddObserver(view->feed(i + 1));
}

void EnsService::ReplaceAccessRules(std::shared_ptr<const AccessRules> rules) {
  // The rules are replaced before the wake-ups, so a woken thread finds the new ones.
  m_access->Replace(std::move(rules));
  // The caller's own thread takes them after this batch.
  for (std::size_t thread = 1; thread < threads(); ++thread) m_mesh->Wake(thread);
}

EnsService::Snapshot EnsService::TakeSnapshot() {
  Snapshot snapshot;
  snapshot.stats = TotalStats();
  snapshot.connections = m_first->admitted();
  snapshot.connectionLimit = m_first->connectionLimit();
  snapshot.subscriptions = m_first->subscriptionCount();
  for (const auto& worker : m_workers) snapshot.subscriptions += worker->server->subscriptionCount();
  // Unlike subscriptions, names are not summed: one present on two threads would count twice.
  snapshot.names = m_first->DistinctNames();
  // Without Retain() there is no store, and both retained figures stay 0.
  if (m_retained) {
    snapshot.retainedNames = m_retained->names();
    snapshot.retainedRefused = m_retained->refused();
  }
  return snapshot;
}

ServerStats EnsService::TotalStats() const {
  ServerStats total = m_first->stats();
  for (const auto& worker : m_workers) total += worker->server->stats();
  return total;
}

}  // namespace ens_server
