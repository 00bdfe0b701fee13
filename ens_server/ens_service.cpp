/*
 * Builds one server per thread over a shared mesh, queue budget and connection counts; the first
 * runs on the caller's loop, each other on a loop and thread of its own. Observers, sources and
 * the retained store are handed to the servers before Open(), which then brings up the mesh, the
 * first server, the sources and the remaining loops, in that order. Shutdown reverses this:
 * request the stop, join, then destroy the servers.
 */
#include "ens_server/ens_service.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "ens_server/log.h"

namespace ens_server {
namespace {

// The cores this process may run on, at least 1, at most the mesh's width.
std::size_t UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // Fails when the kernel's CPU mask is wider than cpu_set_t; one thread is then the fallback.
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  const auto count = static_cast<std::size_t>(CPU_COUNT(&cores));
  return count == 0 ? 1 : std::min(count, ThreadMesh::kMaxThreads);
}

}  // namespace

// One thread is a mesh of one, which hands nothing over.
EnsService::EnsService(const NotificationConfig& config, std::size_t threads)
    : m_access(config.access),
      m_mesh(std::make_unique<ThreadMesh>(threads != 0 ? threads : DefaultThreads(UsableCores()))),
      m_queues(std::make_unique<QueueSharing>(config.queueBudget, m_mesh->size())),
      m_heap(m_queues->budget) {
  for (std::size_t i = 0; i < m_mesh->size(); ++i) {
    auto thread = std::make_unique<Thread>();
    thread->server = std::make_unique<NotificationServer>(config, *m_mesh, i, m_counts, *m_queues);
    m_threads.push_back(std::move(thread));
  }
}

std::size_t EnsService::DefaultThreads(std::size_t cores) {
  const std::size_t half = Admission::DescriptorLimit() / 2;
  // Steps down from one thread per core until the reserved descriptors fit in half the limit; at 1
  // it stops, even if that one does not fit.
  std::size_t threads = cores;
  while (threads > 1 && Admission::ReservedDescriptors(threads) > half) --threads;
  return threads;
}

EnsService::~EnsService() {
  Stop();
  // The servers close their connections before the mesh goes.
  m_threads.clear();
}

int EnsService::Open(EventLoop& loop) {
  if (const int error = m_mesh->Open()) return error;
  if (const int error = First().Open(loop)) return error;
  for (UpdateSource* source : m_sources) {
    if (const int error = source->Attach(loop)) return error;
  }
  // Every loop is opened before any thread starts, so an error return here leaves no thread
  // running.
  for (std::size_t i = 1; i < m_threads.size(); ++i) {
    if (const int error = Start(*m_threads[i])) return error;
  }
  for (std::size_t i = 1; i < m_threads.size(); ++i) {
    Thread* self = m_threads[i].get();
    self->thread = std::thread([self] {
      if (const int error = self->loop.Run([self] { self->server->AfterBatch(); })) {
        Log(Priority::Error, "event loop of a connection thread failed: %s", std::strerror(error));
      }
    });
  }
  if (threads() > 1) Log(Priority::Notice, "ENS serving on %zu threads", threads());
  return 0;
}

// Another thread's loop, with the server and its timer on it.
int EnsService::Start(Thread& thread) {
  if (const int error = thread.loop.Open()) return error;
  if (const int error = thread.server->Join(thread.loop)) return error;
  NotificationServer& server = *thread.server;
  // Thread declares the timer after the server and the loop, so it is destroyed before the server
  // its callback refers to.
  thread.everySecond.emplace([&server] { server.Tick(); });
  return thread.everySecond->Open(thread.loop, std::chrono::seconds(1));
}

void EnsService::Stop() {
  m_mesh->RequestStop();
  for (auto& thread : m_threads) {
    // The first entry never has a thread, and a joined one is no longer joinable, so a second
    // Stop(), as from the destructor, joins nothing.
    if (thread->thread.joinable()) thread->thread.join();
  }
}

void EnsService::AddObserver(RoutingObserver& observer) {
  AddObservers([&observer](std::size_t) -> RoutingObserver& { return observer; });
}

void EnsService::AddObservers(const ObserverOf& observerOf) {
  for (std::size_t i = 0; i < m_threads.size(); ++i) m_threads[i]->server->AddObserver(observerOf(i));
}

void EnsService::AddSource(UpdateSource& source) {
  m_sources.push_back(&source);
  for (auto& thread : m_threads) thread->server->AddSource(source);
}

void EnsService::Retain(RetainedStore& store) {
  m_retained = &store;
  for (auto& thread : m_threads) thread->server->SetRetainedStore(m_retained);
}

void EnsService::ReplaceAccessRules(std::shared_ptr<const AccessRules> rules) {
  // Replaced before the wake-ups, so a woken thread finds the new rules.
  m_access->Replace(std::move(rules));
  // The caller's own thread takes them after this batch.
  for (std::size_t thread = 1; thread < threads(); ++thread) m_mesh->Wake(thread);
}

EnsSnapshot EnsService::TakeSnapshot() {
  EnsSnapshot snapshot;
  snapshot.stats = TotalStats();
  snapshot.threads = threads();
  snapshot.connections = First().admitted();
  snapshot.connectionLimit = First().connectionLimit();
  // Subscriptions are summed over the servers, but names are not: one subscribed to on two threads
  // must count once.
  for (const auto& thread : m_threads) snapshot.subscriptions += thread->server->subscriptionCount();
  snapshot.names = First().DistinctNames();
  if (m_retained) {
    snapshot.retainedNames = m_retained->names();
    snapshot.retainedRefused = m_retained->refused();
  }
  return snapshot;
}

ServerStats EnsService::TotalStats() const {
  ServerStats total;
  // The other threads keep counting meanwhile, so the total is not of one instant.
  for (const auto& thread : m_threads) total += thread->server->stats();
  return total;
}

}  // namespace ens_server
