// How the ENS server's event-loop threads reach each other. Each thread owns
// its connections outright; what one thread has for another goes through a
// ring of its own for that pair (SpscRing) and an eventfd that wakes the
// other's loop once per batch, never through a lock:
// - an Update read on one thread goes to each thread that has a subscriber
//   of its event (and to no other), in the order its thread read the
//   publishes, so each publisher's order holds for every subscriber;
// - which threads follow which names is kept by each thread for itself: a
//   thread tells the others when a name gets its first local subscriber and
//   when it loses its last, on the same rings, so the news stays in order
//   with the updates;
// - a connection accepted on the listening thread for another thread, and
//   the request to stop, are rare, and go under a lock.
// A thread hands a client's record over only when every ring it needs has
// room (RoomToForward, CanAnnounce); otherwise that client waits, its record
// kept, until the consumer makes room and wakes the thread, while the
// thread goes on serving its other clients. Only what must go whatever
// the room (a closing client's names, other servers' updates) waits in
// order on the producer's side. The queues between threads stay bounded,
// and no two threads can wait on each other: a thread never waits, and it
// always empties its own incoming rings.
//
// A mesh of one thread has no rings and no eventfd, and wakes nobody: its
// only port forwards nothing, hears of no other thread's names, always has
// room and joins no loop, so the single-threaded server routes through the
// same calls as the others.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/spsc_ring.h"
#include "notification_core/wire_records.h"

namespace ens_server {

// An Update to deliver, or (type Subscribe or Unsubscribe) the news that
// the origin thread now follows, or no longer follows, the record's name.
// The bytes themselves, not a pointer: the receiving thread makes its own
// record of them, so no record is shared by two threads.
struct Handover {
  ens::EnsMessage record;
  std::uint32_t origin = 0;
  std::uint64_t sequence = 0;  // an Update's number in the retained store (0: none)
};

// A connection accepted by one thread for another.
struct Arrival {
  UniqueFd fd;
  sockaddr_in peer{};
};

class ThreadMesh {
 public:
  static constexpr std::size_t kMaxThreads = 64;  // the interest masks' width
  // Per pair of threads, so small: with 16 threads that is 240 rings. A
  // fuller ring holds its producer back (see above) rather than grow.
  static constexpr std::size_t kRingCapacity = 1024;
  // Of each ring, kept for the news of names: a flood of updates fills the
  // rest, and a newcomer's subscription still gets through at once.
  static constexpr std::size_t kNewsReserve = 64;
  static constexpr std::size_t kDescriptorsPerThread = 3;  // its epoll, eventfd and timer

  explicit ThreadMesh(std::size_t threads);
  ThreadMesh(const ThreadMesh&) = delete;
  ThreadMesh& operator=(const ThreadMesh&) = delete;

  // The eventfds. Returns 0 or the errno of the failure.
  int Open();
  std::size_t size() const { return m_threads; }

  SpscRing<Handover>& Ring(std::size_t from, std::size_t to) { return *m_rings[from * m_threads + to]; }
  // Set by a producer that found its ring full; its consumer wakes it once
  // it has made room.
  std::atomic<bool>& RoomWanted(std::size_t from, std::size_t to) { return m_roomWanted[from * m_threads + to]; }
  void Wake(std::size_t thread);
  int wakeFd(std::size_t thread) const { return m_wake[thread].Get(); }

  void HandOver(std::size_t to, Arrival arrival);
  std::vector<Arrival> TakeArrivals(std::size_t thread);

  void RequestStop();
  bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }

 private:
  std::size_t m_threads;
  std::vector<std::unique_ptr<SpscRing<Handover>>> m_rings;  // [from * threads + to]; none for from == to
  std::unique_ptr<std::atomic<bool>[]> m_roomWanted;
  std::vector<UniqueFd> m_wake;
  std::mutex m_arrivalsLock;
  std::vector<std::vector<Arrival>> m_arrivals;
  std::atomic<bool> m_stop{false};
};

// One thread's end of the mesh, in that thread's loop.
class MeshPort : public EventHandler {
 public:
  class Sink {
   public:
    virtual void OnHandedUpdate(const ens::EnsMessage& update, std::uint64_t sequence) = 0;
    virtual void OnArrival(Arrival arrival) = 0;
    virtual void OnStopRequest() = 0;
    // True when this thread has a subscriber of the name.
    virtual bool FollowsHere(const std::string& name) const = 0;

   protected:
    ~Sink() = default;
  };

  MeshPort(ThreadMesh& mesh, std::size_t self, Sink& sink);
  MeshPort(const MeshPort&) = delete;
  MeshPort& operator=(const MeshPort&) = delete;

  // Joins the loop (a mesh of one: nothing to join). Returns 0 or the
  // errno of the failure.
  int Open(EventLoop& loop);
  std::size_t self() const { return m_self; }
  std::size_t threads() const { return m_mesh.size(); }
  // A newcomer this thread let in for another one.
  void HandOver(std::size_t to, Arrival arrival) { m_mesh.HandOver(to, std::move(arrival)); }

  // True when another thread has a subscriber of the name.
  bool OthersFollow(const std::string& name) const;
  // The names another thread has a subscriber of and this one has none of,
  // kept as the news comes: this thread's own names and these are all the
  // distinct names, counted without a walk over them.
  std::size_t namesOnlyElsewhere() const { return m_onlyElsewhere; }
  // True when every other thread that has a subscriber of the name has room
  // in its ring now for an update of it; false, and those that have none
  // asked to wake this one, if not.
  bool RoomToForward(const std::string& name);
  // To every other thread that has a subscriber of the name, whatever the
  // room: what does not fit waits on this side.
  void Forward(const std::string& name, const ens::EnsMessage& update, std::uint64_t sequence);
  // True when news for every other thread fits now (in the reserve, if
  // updates have filled the rest).
  bool CanAnnounce();
  // This thread's first subscriber of a name came, or its last went.
  void Announce(const std::string& name, bool following);

  // Drains the incoming rings, takes arrivals, sees a stop request.
  void OnEvents(std::uint32_t events) override;
  // Takes what the other threads have handed over so far. Called after a
  // read and before the first publish it brought is routed: news of a
  // subscriber that another thread announced before the read is then always
  // seen, and every publish in the read was sent before it.
  void DrainIncoming();
  // Sends on what waits for room and wakes each thread handed anything.
  // Where RoomToForward or CanAnnounce found no room since, it asks that
  // consumer to wake this thread once it has made some (or wakes it at
  // once if there is some already), so the clients left waiting go on.
  void AfterBatch();
  // Wakes these other threads (one bit each) now, not after the batch.
  void WakeNow(std::uint64_t threads);

  std::uint64_t handedOut() const { return m_handedOut; }

 private:
  void Push(std::size_t to, const Handover& handover);
  // True when each of these threads' rings has this many slots free now;
  // the others are noted.
  bool HaveRoom(std::uint64_t threads, std::size_t slots);
  void Take(const Handover& handover);

  ThreadMesh& m_mesh;
  std::size_t m_self;
  Sink& m_sink;
  // Name -> the other threads that follow it, one bit each.
  std::unordered_map<std::string, std::uint64_t> m_interest;
  std::size_t m_onlyElsewhere = 0;
  std::uint64_t m_toWake = 0;
  std::uint64_t m_others = 0;   // every thread but this one, one bit each
  std::uint64_t m_blocked = 0;  // threads whose rings had no room for a client's record
  std::vector<std::deque<Handover>> m_waiting;  // per destination, while its ring is full
  std::size_t m_backlog = 0;
  std::uint64_t m_handedOut = 0;
};

}  // namespace ens_server
