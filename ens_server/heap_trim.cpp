#include "ens_server/heap_trim.h"

#include <malloc.h>

#include <cstddef>

#include "ens_server/process_stats.h"

namespace ens_server {
namespace {

// Resident memory not in use, grown by this much since the last trim, is
// given back; so is what the queues freed once they shrank by as much from
// their peak.
constexpr std::size_t kTrimAbove = 4 * 1024 * 1024;

// The resident size less the heap's blocks in use (mmapped ones too); it
// may be below zero, as not every page of a block in use is resident.
// Without /proc it stays at zero: then only the queues' shrinking trims.
std::int64_t ResidentNotInUse() {
  const auto resident = ReadResidentBytes();
  if (!resident) return 0;
  const struct mallinfo2 heap = ::mallinfo2();
  return static_cast<std::int64_t>(*resident) - static_cast<std::int64_t>(heap.uordblks + heap.hblkhd);
}

}  // namespace

void HeapTrim::Tick() {
  // The free bytes do not tell: blocks once trimmed stay counted as free,
  // and a second flood makes them resident again and frees them with the
  // count unchanged. What is resident beyond what is in use tells; what is
  // not heap (code, stacks) is in it too, and cancels out from one trim to
  // the next.
  const std::int64_t idle = ResidentNotInUse();
  const bool queuesShrank = m_budget.Peak() >= m_budget.Used() + kTrimAbove;
  if (idle > m_idleAfterTrim + static_cast<std::int64_t>(kTrimAbove) || queuesShrank) {
    ::malloc_trim(0);
    m_idleAfterTrim = ResidentNotInUse();
    m_budget.ResetPeak();
  } else if (idle < m_idleAfterTrim) {
    m_idleAfterTrim = idle;
  }
}

}  // namespace ens_server
