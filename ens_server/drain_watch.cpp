/*
 * Compares each judgement's byte positions with the marks left by the one before, so both counts
 * must come from the same stream.
 */
#include "ens_server/drain_watch.h"

namespace ens_server {

DrainWatch::Verdict DrainWatch::Judge(std::uint64_t left, std::uint64_t waitingEnd) {
  const bool keptUp = !m_marked || left >= m_mark;
  const bool nothingWaits = left >= waitingEnd;
  const std::uint64_t waiting = nothingWaits ? 0 : waitingEnd - left;
  const bool shrank = waiting < m_waiting;
  m_marked = !nothingWaits;
  m_mark = waitingEnd;
  m_waiting = waiting;
  // If 600 bytes waited and not all have left, 800 waiting now raises m_behind to 1; 1000 at the
  // next judgement raises it to 2 and stalls.
  if (!keptUp) {
    m_keptUp = 0;
    m_behind = shrank ? 0 : m_behind + 1;
    if (m_behind < kStallWindows) return Verdict::Unchanged;
    return Stall() ? Verdict::Stalled : Verdict::Unchanged;
  }
  m_behind = 0;
  if (!m_stalled) return nothingWaits ? Verdict::Idle : Verdict::Unchanged;
  if (++m_keptUp < kKeepUpWindows) return Verdict::Unchanged;
  m_stalled = false;
  m_keptUp = 0;
  return Verdict::Recovered;
}

bool DrainWatch::Stall() {
  m_keptUp = 0;
  m_behind = 0;
  if (m_stalled) return false;
  m_stalled = true;
  return true;
}

}  // namespace ens_server
