/*
 * Sums per-thread counters on demand with relaxed loads, so a total may mix slightly different
 * moments and orders no other memory.
 */
#include "ens_server/queue_budget.h"

namespace ens_server {

QueueBudget::QueueBudget(std::size_t bytes, std::size_t threads)
    : m_bytes(bytes), m_threads(threads), m_slots(new Slot[threads]) {}

void QueueBudget::Publish(std::size_t thread, std::size_t used) {
  // Unchecked: thread must be below the count given to the constructor.
  Slot& slot = m_slots[thread];
  slot.used.store(used, std::memory_order_relaxed);
  if (used > slot.peak.load(std::memory_order_relaxed)) slot.peak.store(used, std::memory_order_relaxed);
}

std::size_t QueueBudget::Others(std::size_t thread) const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) {
    if (i != thread) sum += m_slots[i].used.load(std::memory_order_relaxed);
  }
  return sum;
}

std::size_t QueueBudget::Used() const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) sum += m_slots[i].used.load(std::memory_order_relaxed);
  return sum;
}

std::size_t QueueBudget::Peak() const {
  // Threads may peak at different times: peaks of 10 and 20 give 30, even if the joint use never
  // reached that.
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) sum += m_slots[i].peak.load(std::memory_order_relaxed);
  return sum;
}

void QueueBudget::ResetPeak() {
  for (std::size_t i = 0; i < m_threads; ++i) {
    // Restarts from present use, not zero, so a thread that publishes nothing new still counts.
    m_slots[i].peak.store(m_slots[i].used.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

}  // namespace ens_server
