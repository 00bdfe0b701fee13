/*
 * Carries records between event-loop threads over one ring per ordered pair of threads, with an
 * eventfd to wake each receiver. A port's Forward and Announce push to the rings and only note
 * whom to wake; AfterBatch sends on leftovers and does the waking, so it has to follow each batch.
 * On the other side OnEvents drains the rings and passes updates to the sink, while news of names
 * updates the port's own interest masks, which decide where later updates go.
 */
#include "ens_server/thread_mesh.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "ens_server/wake_fd.h"

namespace ens_server {

ThreadMesh::ThreadMesh(std::size_t threads)
    : m_threads(threads),
      m_roomWanted(new std::atomic<bool>[threads * threads]),
      m_wake(threads),
      m_arrivals(threads) {
  // Before C++20 a new array of atomics holds no defined values, so each flag is set here before a
  // thread can read it.
  for (std::size_t i = 0; i < threads * threads; ++i) m_roomWanted[i] = false;
  m_rings.resize(threads * threads);
  for (std::size_t from = 0; from < threads; ++from) {
    for (std::size_t to = 0; to < threads; ++to) {
      // With 4 threads the ring from 1 to 2 is at 1 * 4 + 2 = 6. Slots 0, 5, 10 and 15 stay null,
      // so Ring must not be asked for a thread's ring to itself.
      if (from != to) m_rings[from * threads + to] = std::make_unique<SpscRing<Handover>>(kRingCapacity);
    }
  }
}

int ThreadMesh::Open() {
  if (m_threads == 1) return 0;  // a mesh of one wakes nobody
  for (auto& fd : m_wake) {
    fd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd.IsOpen()) return errno;
  }
  return 0;
}

void ThreadMesh::Wake(std::size_t thread) {
  if (m_threads == 1) return;  // no eventfd (Open): nobody else to wake
  WakeEventFd(m_wake[thread].Get());
}

void ThreadMesh::HandOver(std::size_t to, Arrival arrival) {
  {
    std::lock_guard<std::mutex> hold(m_arrivalsLock);
    m_arrivals[to].push_back(std::move(arrival));
  }
  // Woken after the lock is released, so the receiver need not wait for it in TakeArrivals.
  Wake(to);
}

std::vector<Arrival> ThreadMesh::TakeArrivals(std::size_t thread) {
  std::lock_guard<std::mutex> hold(m_arrivalsLock);
  // Moving out leaves the stored vector empty, so each arrival is handed out once.
  return std::move(m_arrivals[thread]);
}

void ThreadMesh::RequestStop() {
  // Stored before the wakes, so a thread woken by them finds the request.
  m_stop.store(true, std::memory_order_release);
  for (std::size_t thread = 0; thread < m_threads; ++thread) Wake(thread);
}

MeshPort::MeshPort(ThreadMesh& mesh, std::size_t self, Sink& sink)
    : m_mesh(mesh), m_self(self), m_sink(sink), m_waiting(mesh.size()) {
  // For thread 1 of 4 the mask becomes binary 1101. One bit per thread in 64 bits: more than
  // kMaxThreads would shift out of range.
  for (std::size_t to = 0; to < mesh.size(); ++to) {
    if (to != self) m_others |= std::uint64_t{1} << to;
  }
}

int MeshPort::Open(EventLoop& loop) {
  if (m_mesh.size() == 1) return 0;  // nobody else to wake it
  return loop.Add(m_mesh.wakeFd(m_self), EPOLLIN, this) ? 0 : errno;
}

bool MeshPort::OthersFollow(const std::string& name) const { return m_interest.count(name) != 0; }

bool MeshPort::HaveRoom(std::uint64_t threads, std::size_t slots) {
  std::uint64_t full = 0;
  for (; threads != 0; threads &= threads - 1) {
    const auto to = static_cast<std::size_t>(__builtin_ctzll(threads));
    // Behind what already waits, or the order would break.
    if (!m_waiting[to].empty() || !m_mesh.Ring(m_self, to).HasRoom(slots)) full |= std::uint64_t{1} << to;
  }
  // Every full ring is noted, not just the first. The notes last until AfterBatch, which arranges
  // the wake-up a refused client depends on.
  m_blocked |= full;
  return full == 0;
}

bool MeshPort::RoomToForward(const std::string& name) {
  const auto found = m_interest.find(name);
  // An update needs 64 + 1 free slots, so that 64 are still left for news after it goes in.
  return found == m_interest.end() || HaveRoom(found->second, ThreadMesh::kNewsReserve + 1);
}

bool MeshPort::CanAnnounce() { return HaveRoom(m_others, 1); }

void MeshPort::Forward(const std::string& name, const ens::EnsMessage& update, std::uint64_t sequence) {
  const auto found = m_interest.find(name);
  if (found == m_interest.end()) return;
  const Handover handover{update, static_cast<std::uint32_t>(m_self), sequence};
  for (std::uint64_t threads = found->second; threads != 0; threads &= threads - 1) {
    Push(static_cast<std::size_t>(__builtin_ctzll(threads)), handover);
  }
}

void MeshPort::Announce(const std::string& name, bool following) {
  // A name others follow stops or starts being only elsewhere as this thread's own following
  // changes. Names nobody else follows don't touch the count.
  if (m_interest.count(name) != 0) {
    if (following) {
      --m_onlyElsewhere;
    } else {
      ++m_onlyElsewhere;
    }
  }
  Handover news{};
  news.record.messageType = static_cast<std::uint8_t>(following ? ens::EnsMessageType::Subscribe
                                                               : ens::EnsMessageType::Unsubscribe);
  ens::CopyText(news.record.eventName, name.c_str());
  news.origin = static_cast<std::uint32_t>(m_self);
  for (std::size_t to = 0; to < m_mesh.size(); ++to) {
    if (to != m_self) Push(to, news);
  }
}

void MeshPort::Push(std::size_t to, const Handover& handover) {
  m_toWake |= std::uint64_t{1} << to;
  // Counted per destination, whether it goes into the ring or waits: one update for three threads
  // adds 3.
  ++m_handedOut;
  // Behind what already waits, so the order holds.
  if (m_waiting[to].empty() && m_mesh.Ring(m_self, to).TryPush(handover)) return;
  m_waiting[to].push_back(handover);
  ++m_backlog;
}

void MeshPort::AfterBatch() {
  if (m_backlog > 0) {
    for (std::size_t to = 0; to < m_waiting.size(); ++to) {
      auto& waiting = m_waiting[to];
      // None waits for this thread itself, which has no ring to itself.
      if (waiting.empty()) continue;
      SpscRing<Handover>& ring = m_mesh.Ring(m_self, to);
      const auto pushWaiting = [&] {
        while (!waiting.empty() && ring.TryPush(waiting.front())) {
          waiting.pop_front();
          --m_backlog;
          m_toWake |= std::uint64_t{1} << to;  // what moved now wants its consumer awake
        }
      };
      pushWaiting();
      if (waiting.empty()) continue;
      // Ask for a wake-up, then look once more: the consumer may have made
      // room before it could see the request.
      m_mesh.RoomWanted(m_self, to).store(true, std::memory_order_seq_cst);
      ring.Resync();
      // Without this second try, a consumer that drained just before the flag was set would wake
      // nobody, and the records would sit here.
      pushWaiting();
      // Even if nothing moved: the ring is still full, and only the consumer's next drain clears
      // the flag and wakes this thread.
      m_toWake |= std::uint64_t{1} << to;
    }
  }
  // Clients wait for room in these rings: the consumer wakes this thread
  // once it has made some, unless there is some already.
  for (; m_blocked != 0; m_blocked &= m_blocked - 1) {
    const auto to = static_cast<std::size_t>(__builtin_ctzll(m_blocked));
    SpscRing<Handover>& ring = m_mesh.Ring(m_self, to);
    // Enough for an update: news that found no room found none in the reserve either.
    if (m_waiting[to].empty() && ring.HasRoom(ThreadMesh::kNewsReserve + 1)) {
      // No request was left with the consumer, so this thread wakes itself through its own
      // eventfd.
      m_toWake |= std::uint64_t{1} << m_self;
      continue;
    }
    if (!m_waiting[to].empty()) continue;  // asked for above
    m_mesh.RoomWanted(m_self, to).store(true, std::memory_order_seq_cst);
    ring.Resync();
    if (ring.HasRoom(ThreadMesh::kNewsReserve + 1)) m_toWake |= std::uint64_t{1} << m_self;
  }
  // One wake per thread, however many records it was handed in the batch.
  for (; m_toWake != 0; m_toWake &= m_toWake - 1) m_mesh.Wake(static_cast<std::size_t>(__builtin_ctzll(m_toWake)));
}

void MeshPort::WakeNow(std::uint64_t threads) {
  for (threads &= m_others; threads != 0; threads &= threads - 1) {
    m_mesh.Wake(static_cast<std::size_t>(__builtin_ctzll(threads)));
  }
}

void MeshPort::Take(const Handover& handover) {
  const auto type = static_cast<ens::EnsMessageType>(handover.record.messageType);
  if (type == ens::EnsMessageType::Update) {
    m_sink.OnHandedUpdate(handover.record, handover.sequence);
    return;
  }
  const std::string name = ens::ReadText(handover.record.eventName);
  const std::uint64_t bit = std::uint64_t{1} << handover.origin;
  if (type == ens::EnsMessageType::Subscribe) {
    // A name counts once however many threads follow it: only the news that creates the entry can
    // raise the count.
    const auto [entry, first] = m_interest.try_emplace(name, 0);
    entry->second |= bit;
    if (first && !m_sink.FollowsHere(name)) ++m_onlyElsewhere;
  } else if (const auto found = m_interest.find(name); found != m_interest.end()) {
    // From binary 1100, thread 2 leaving gives 1000 and the entry stays; thread 3 leaving gives 0
    // and it is erased. OthersFollow relies on this, testing only for presence.
    found->second &= ~bit;
    if (found->second != 0) return;
    m_interest.erase(found);
    if (!m_sink.FollowsHere(name)) --m_onlyElsewhere;
  }
}

void MeshPort::OnEvents(std::uint32_t /*events*/) {
  std::uint64_t count = 0;
  // Resets the eventfd before the rings are drained. The other way round, a wake arriving during
  // the drain would be swallowed and its records left lying.
  const ssize_t ignored = ::read(m_mesh.wakeFd(m_self), &count, sizeof count);
  (void)ignored;
  DrainIncoming();
  for (Arrival& arrival : m_mesh.TakeArrivals(m_self)) m_sink.OnArrival(std::move(arrival));
  if (m_mesh.stopRequested()) m_sink.OnStopRequest();
}

void MeshPort::DrainIncoming() {
  for (std::size_t from = 0; from < m_mesh.size(); ++from) {
    if (from == m_self) continue;
    // A drain that took nothing made no room, so a pending request stays set for a later one.
    if (m_mesh.Ring(from, m_self).Drain([this](const Handover& handover) { Take(handover); }) == 0) continue;
    // The exchange clears the request as it reads it, so each request brings one wake.
    if (m_mesh.RoomWanted(from, m_self).exchange(false, std::memory_order_seq_cst)) m_mesh.Wake(from);
  }
}

}  // namespace ens_server
