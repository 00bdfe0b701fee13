// What one ENS thread tells the live view of its publishes, without a lock
// on the delivery path: an observer of that thread's routing. The thread notes each publish in a map of its own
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
#include <optional>
#include <string>
#include <unordered_map>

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

class LiveViewFeed : public EventHandler, public RoutingObserver {
 public:
  // At most `nameLimit` names in one map; publishes of further names wait
  // for the next map, and are counted meanwhile.
  explicit LiveViewFeed(std::size_t nameLimit);
  ~LiveViewFeed() override;
  LiveViewFeed(const LiveViewFeed&) = delete;
  LiveViewFeed& operator=(const LiveViewFeed&) = delete;

  // The thread's side: joins its loop (for the wake-up); then Published()
  // or Injected() for every update it routes, its own clients' or other
  // servers', and AfterBatch() after every batch.
  int Open(EventLoop& loop) override;
  void Published(const std::string& name, const ens::EnsMessage& update) override { Note(name, update); }
  void Injected(const std::string& name, const ens::EnsMessage& update) override { Note(name, update); }
  void AfterBatch() override;
  void OnEvents(std::uint32_t events) override;

  // The view's side, on its own loop: the map handed over, if one was.
  std::optional<NotedPublishes> Take();
  // Publishes not noted because a map was full of other names; any thread.
  std::uint64_t overflowed() const { return m_overflowed.load(std::memory_order_relaxed); }

 private:
  void Note(const std::string& name, const ens::EnsMessage& update);

  const std::size_t m_nameLimit;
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
