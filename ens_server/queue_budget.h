// The memory all subscribers' queues may take together, over every
// event-loop thread. No lock nor shared count on the delivery path: each
// thread counts its own queues' records and slots in plain integers and
// publishes the sum once per batch in a slot of its own; a thread that
// delivers reads the others' sums once per batch too. A thread may so go
// past the budget by one batch before it sees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ens_server {

class QueueBudget {
 public:
  QueueBudget(std::size_t bytes, std::size_t threads);
  QueueBudget(const QueueBudget&) = delete;
  QueueBudget& operator=(const QueueBudget&) = delete;

  std::size_t bytes() const { return m_bytes; }
  // By each thread for itself.
  void Publish(std::size_t thread, std::size_t used);
  // What the other threads last published.
  std::size_t Others(std::size_t thread) const;
  // All threads together; and the most since the last ResetPeak(), so that
  // a shrink of the queues can be seen once a second.
  std::size_t Used() const;
  std::size_t Peak() const;
  void ResetPeak();

 private:
  struct alignas(64) Slot {
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> peak{0};
  };
  std::size_t m_bytes;
  std::size_t m_threads;
  std::unique_ptr<Slot[]> m_slots;
};

}  // namespace ens_server
