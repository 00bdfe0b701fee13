// What one ENS thread tells the live view of its publishes, without a lock
// on the delivery path once it knows a name: an observer of that thread's
// routing. The thread notes each publish of a name the view shows
// (LiveViewNames) in a map of its own
// (the newest value of each name and how many came); after a batch of
// events it hands that map over whole when the view has taken the one
// before, and starts another. The view takes what was handed over ten
// times a second, on its own loop. At most one map waits between them, so
// a flood of publishes costs the thread one map lookup each and the view a
// bounded amount of work per tick. A thread that has more to hand over
// while the view still holds its last map asks to be woken once the view
// has taken it (an eventfd), so an idle thread's last publish is not left
// behind.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ens_server/event_loop.h"
#include "ens_server/routing_observer.h"
#include "notification_core/wire_records.h"

namespace ens_server {

struct NotedPublish {
  std::string value;
  sockaddr_in sender{};
  std::uint32_t count = 0;  // publishes of the name in this batch
};
// Event name -> its newest publish.
using NotedPublishes = std::unordered_map<std::string, NotedPublish>;

// The names the view shows: the first `limit` that any thread routes, in
// the order the threads meet them, whatever the batches and ticks between
// a publish and the view. Decided where they are routed: the view merges a
// thread's map in no particular order, and a later tick may bring an
// earlier name from another thread. Until every place is taken, a thread
// that meets a name it has not noted asks under a lock (once per name and
// thread: a yes is remembered in its feed); from then on the set never
// changes and is read without one.
class LiveViewNames {
 public:
  explicit LiveViewNames(std::size_t limit) : m_limit(limit) {}
  LiveViewNames(const LiveViewNames&) = delete;
  LiveViewNames& operator=(const LiveViewNames&) = delete;

  // True when the name is among those shown, taking a free place if there is one.
  bool Admit(const std::string& name);

 private:
  const std::size_t m_limit;
  std::mutex m_lock;
  std::unordered_set<std::string> m_names;  // written under the lock until full
  std::atomic<bool> m_full{false};
};

class LiveViewFeed : public EventHandler, public RoutingObserver {
 public:
  // Publishes of names `names` does not show are counted, not noted.
  explicit LiveViewFeed(LiveViewNames& names);
  ~LiveViewFeed() override;
  LiveViewFeed(const LiveViewFeed&) = delete;
  LiveViewFeed& operator=(const LiveViewFeed&) = delete;

  // The thread's side: joins its loop (for the wake-up); then Published()
  // or Injected() for every update it routes, its own clients' or other
  // servers', and AfterBatch() after every batch.
  int Open(EventLoop& loop) override;
  void Published(const std::string& name, const ens::EnsMessage& update) override { Note(name, update); }
  void Injected(const std::string& name, const ens::EnsMessage& update, const UpdateSource& /*from*/) override {
    Note(name, update);
  }
  void AfterBatch() override;
  void OnEvents(std::uint32_t events) override;

  // The view's side, on its own loop: the map handed over, if one was.
  std::optional<NotedPublishes> Take();
  // Publishes not noted because the view shows other names; any thread.
  std::uint64_t overflowed() const { return m_overflowed.load(std::memory_order_relaxed); }

 private:
  void Note(const std::string& name, const ens::EnsMessage& update);

  LiveViewNames& m_names;
  std::unordered_set<std::string> m_shown;  // the thread's: names it knows are shown
  UniqueFd m_wake;
  NotedPublishes m_filling;  // the thread's
  // Handed over: the thread writes it while m_handedFull is false, the view
  // reads it while true.
  NotedPublishes m_handed;
  std::atomic<bool> m_handedFull{false};
  std::atomic<bool> m_wantWake{false};
  std::atomic<std::uint64_t> m_overflowed{0};
};

}  // namespace ens_server
