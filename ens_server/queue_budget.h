// The memory all subscribers' queues may take together, over every
// event-loop thread. No lock nor shared count on the delivery path: each
// thread counts its own queues' records and slots in plain integers and
// publishes the sums once per batch in a slot of its own; a thread that
// delivers reads the others' sums once per batch too. A thread may so go
// past the budget by one batch before it sees it.
//
// Two sums per thread, each held to the budget on its own: what waits for
// subscribers that drain (readers), which holds publishers back, and what
// waits for stalled ones, already conflated, which holds nobody back and,
// past the budget, has the longest queues conflated as the last resort.
// A thread whose publishers wait for room asks to be woken (Wait); the
// thread whose publish brings the readers' sum under the budget again
// takes those asks (TakeWaiting) and wakes them.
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
  // By each thread for itself: all its queues, and those of readers among them.
  void Publish(std::size_t thread, std::size_t used, std::size_t reading);
  // What the other threads last published.
  std::size_t Others(std::size_t thread) const;
  std::size_t OthersReading(std::size_t thread) const;
  // All threads together; and the most since the last ResetPeak(), so that
  // a shrink of the queues can be seen once a second.
  std::size_t Used() const;
  std::size_t Reading() const;
  std::size_t Peak() const;
  void ResetPeak();

  // A thread's publishers wait for the readers' sum to fall under the budget.
  void Wait(std::size_t thread) { m_waiting.fetch_or(std::uint64_t{1} << thread, std::memory_order_seq_cst); }
  // The threads that asked, one bit each, now that there is room.
  std::uint64_t TakeWaiting();

 private:
  struct alignas(64) Slot {
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> reading{0};
    std::atomic<std::size_t> peak{0};
  };
  std::size_t m_bytes;
  std::size_t m_threads;
  std::unique_ptr<Slot[]> m_slots;
  alignas(64) std::atomic<std::uint64_t> m_waiting{0};
};

}  // namespace ens_server
