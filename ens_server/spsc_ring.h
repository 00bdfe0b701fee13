// A bounded queue from exactly one thread to exactly one other, without a
// lock: each side writes only its own index, and the other reads it with
// acquire/release ordering (the classic single-producer single-consumer
// ring). Each side keeps a copy of the other's index and reads the shared
// one only when its copy says the ring is full or empty, so the cache line
// moves between the cores once per batch rather than once per item.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace ens_server {

template <class T>
class SpscRing {
 public:
  // capacity: rounded up to a power of two.
  explicit SpscRing(std::size_t capacity) {
    std::size_t size = 2;
    while (size < capacity) size *= 2;
    // Left as they are: pages of a ring no thread uses are never touched.
    m_slots = std::make_unique_for_overwrite<T[]>(size);
    m_mask = size - 1;
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return m_mask + 1; }

  // Producer only. False, and the item left as it was, when the ring is full.
  bool TryPush(T& item) { return Put([&item](T& slot) { slot = std::move(item); }); }
  bool TryPush(const T& item) { return Put([&item](T& slot) { slot = item; }); }

  // Consumer only: hands every item there now to take(T&&), oldest first.
  // Returns how many there were.
  template <class Take>
  std::size_t Drain(Take&& take) {
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    const std::size_t tail = m_tail.load(std::memory_order_acquire);
    for (std::size_t at = head; at != tail; ++at) {
      if constexpr (std::is_trivially_destructible_v<T>) {
        // Taken in place: the producer writes the slot again only after m_head passes it.
        take(std::move(m_slots[at & m_mask]));
      } else {
        T item = std::move(m_slots[at & m_mask]);
        m_slots[at & m_mask] = T();
        take(std::move(item));
      }
    }
    // Sequentially consistent, with Resync(): a producer that asks to be
    // woken and then resyncs either sees this room or is seen asking.
    if (tail != head) m_head.store(tail, std::memory_order_seq_cst);
    return tail - head;
  }

  // Producer only: reads the consumer's index afresh.
  void Resync() { m_producerHead = m_head.load(std::memory_order_seq_cst); }

  // Producer only: true when the next `slots` TryPush calls will succeed
  // (only the consumer changes the ring meanwhile, and it only makes room).
  bool HasRoom(std::size_t slots = 1) {
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    if (tail - m_producerHead + slots > capacity()) {
      m_producerHead = m_head.load(std::memory_order_acquire);
      if (tail - m_producerHead + slots > capacity()) return false;
    }
    return true;
  }

 private:
  template <class Fill>
  bool Put(Fill&& fill) {
    if (!HasRoom()) return false;
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    fill(m_slots[tail & m_mask]);
    m_tail.store(tail + 1, std::memory_order_release);
    return true;
  }

  static constexpr std::size_t kLine = 64;  // a cache line on the machines this runs on
  std::unique_ptr<T[]> m_slots;
  std::size_t m_mask = 0;
  alignas(kLine) std::atomic<std::size_t> m_head{0};  // written by the consumer
  alignas(kLine) std::atomic<std::size_t> m_tail{0};  // written by the producer
  alignas(kLine) std::size_t m_producerHead = 0;      // the producer's copy of m_head
};

}  // namespace ens_server
