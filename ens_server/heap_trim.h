// Gives the heap's freed memory back to the system once a second, on the
// first loop. Many small blocks freed (clients that followed thousands of
// names, long queues) stay in the heap, resident, unless it is trimmed;
// the queues' records are most of them, so the queue budget's peak tells
// one time to trim. The heap is the process's, not a thread's: one trimmer
// for all (mallinfo2 is not safe on every thread under the sanitizers'
// allocator).
#pragma once

#include <cstdint>

#include "ens_server/queue_budget.h"

namespace ens_server {

class HeapTrim {
 public:
  explicit HeapTrim(QueueBudget& budget) : m_budget(budget) {}

  // Once a second.
  void Tick();

 private:
  QueueBudget& m_budget;
  std::int64_t m_idleAfterTrim = 0;  // resident bytes not in use after the last trim
};

}  // namespace ens_server
