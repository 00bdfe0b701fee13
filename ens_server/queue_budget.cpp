/*
 * Each thread stores its sums in its own slot, and totals are added up on demand by walking the
 * slots without a lock, so a total is not a snapshot of one instant. The reading sums and the
 * waiting mask share one sequentially consistent order: an asker calls Wait and then looks at the
 * sums again, a publisher stores its sum and then calls TakeWaiting, so one of the two notices the
 * other.
 */
#include "ens_server/queue_budget.h"

namespace ens_server {

QueueBudget::QueueBudget(std::size_t bytes, std::size_t threads)
    : m_bytes(bytes), m_threads(threads), m_slots(new Slot[threads]) {}

void QueueBudget::Publish(std::size_t thread, std::size_t used, std::size_t reading) {
  Slot& slot = m_slots[thread];
  slot.used.store(used, std::memory_order_relaxed);
  // Ordered with Wait(): a thread that asks after this store sees it when
  // it looks again, and one that asked before is seen by TakeWaiting.
  slot.reading.store(reading, std::memory_order_seq_cst);
  if (used > slot.peak.load(std::memory_order_relaxed)) slot.peak.store(used, std::memory_order_relaxed);
}

std::size_t QueueBudget::Others(std::size_t thread) const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) {
    if (i != thread) sum += m_slots[i].used.load(std::memory_order_relaxed);
  }
  return sum;
}

std::size_t QueueBudget::OthersReading(std::size_t thread) const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) {
    if (i != thread) sum += m_slots[i].reading.load(std::memory_order_seq_cst);
  }
  return sum;
}

std::size_t QueueBudget::Used() const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) sum += m_slots[i].used.load(std::memory_order_relaxed);
  return sum;
}

std::size_t QueueBudget::Reading() const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) sum += m_slots[i].reading.load(std::memory_order_seq_cst);
  return sum;
}

// Adds highs that the slots may have reached at different moments: peaks of 10 and 20 give 30,
// even if both never stood there together.
std::size_t QueueBudget::Peak() const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < m_threads; ++i) sum += m_slots[i].peak.load(std::memory_order_relaxed);
  return sum;
}

void QueueBudget::ResetPeak() {
  for (std::size_t i = 0; i < m_threads; ++i) {
    // Restarts from what is in use now, since a thread that publishes nothing more still holds
    // that much.
    m_slots[i].peak.store(m_slots[i].used.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

std::uint64_t QueueBudget::TakeWaiting() {
  // The load spares a write to the shared cache line when nobody waits. The exchange then gives
  // each bit to one caller only; threads 0 and 3 waiting give 9.
  if (m_waiting.load(std::memory_order_seq_cst) == 0) return 0;
  return m_waiting.exchange(0, std::memory_order_seq_cst);
}

}  // namespace ens_server
