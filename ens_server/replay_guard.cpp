/*
 * Admit turns away messages by the clock first, then compares the number with the last one taken
 * from that stream in m_seen; only a new message advances the entry and is passed to the
 * ReplayMemory. Old entries are swept from within Admit, so no timer is needed. Nothing here
 * locks, so calls must not overlap.
 */
#include "ens_server/replay_guard.h"

#include <algorithm>

namespace ens_server {
namespace {

constexpr auto kFreshMs = static_cast<std::uint64_t>(kFreshness.count());
constexpr auto kStreamMemoryMs = static_cast<std::uint64_t>(kStreamMemory.count());

}  // namespace

ReplayGuard::ReplayGuard(ReplayMemory* memory) : m_memory(memory) {
  if (m_memory == nullptr) return;
  // Heard before this start: no subscription of this one has heard them.
  for (OriginSequence& kept : m_memory->Recall()) {
    if (m_seen.size() >= kMaxStreams) break;
    // With since 0, the first message under a higher since reports no loss for the time this
    // server was down.
    m_seen[{kept.origin, std::move(kept.stream)}] = Seen{kept.sequence, kept.heardAtMs, 0};
  }
}

ReplayGuard::Admission ReplayGuard::Admit(const ServerId& origin, std::string_view stream, std::uint64_t sequence,
                                          std::uint64_t sentAtMs, std::uint64_t nowMs, std::uint64_t since) {
  // Subtracts the smaller from the larger, as an unsigned difference below zero would wrap.
  const std::uint64_t skew = sentAtMs > nowMs ? sentAtMs - nowMs : nowMs - sentAtMs;
  if (skew > kFreshMs) return {Verdict::Stale};
  Prune(nowMs);
  auto key = std::make_pair(origin, std::string(stream));
  auto found = m_seen.find(key);
  if (found == m_seen.end()) {
    if (m_seen.size() >= kMaxStreams) {
      m_seen.erase(std::min_element(m_seen.begin(), m_seen.end(), [](const auto& a, const auto& b) {
        return a.second.heardAtMs < b.second.heardAtMs;
      }));
    }
    // Its first heard here: what came before is nobody's loss.
    found = m_seen.emplace(std::move(key), Seen{sequence > 0 ? sequence - 1 : 0, nowMs, since}).first;
  }
  Seen& seen = found->second;
  if (sequence == seen.sequence) return {Verdict::Replayed};
  if (sequence < seen.sequence) return {Verdict::OutOfOrder};
  // Last taken 5, now 8: 8 - 5 - 1 = 2 lost. A stream first heard at 7 was entered as 6, which
  // gives 0.
  const std::uint64_t lost = seen.since == since ? sequence - seen.sequence - 1 : 0;
  seen.sequence = sequence;
  seen.since = since;
  // If our clock steps back, the later hearing stands, so the stream is not forgotten early.
  seen.heardAtMs = std::max(seen.heardAtMs, nowMs);
  if (m_memory != nullptr) m_memory->Remember({origin, std::string(stream), sequence, seen.heardAtMs});
  return {Verdict::New, lost};
}

void ReplayGuard::Prune(std::uint64_t nowMs) {
  // Walks the whole map at most once per kFreshMs, not on each message.
  if (nowMs < m_prunedAtMs + kFreshMs) return;
  m_prunedAtMs = nowMs;
  std::erase_if(m_seen, [nowMs](const auto& entry) { return nowMs > entry.second.heardAtMs + kStreamMemoryMs; });
}

}  // namespace ens_server
