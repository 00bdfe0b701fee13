#include "ens_server/replay_guard.h"

#include <algorithm>

namespace ens_server {
namespace {

constexpr auto kFreshMs = static_cast<std::uint64_t>(kFreshness.count());

}  // namespace

ReplayGuard::ReplayGuard(ReplayMemory* memory) : m_memory(memory) {
  if (m_memory == nullptr) return;
  for (const OriginSequence& kept : m_memory->Recall()) {
    if (m_seen.size() >= kMaxOrigins) break;
    m_seen[kept.origin] = Seen{kept.sequence, kept.heardAtMs};
  }
}

ReplayGuard::Verdict ReplayGuard::Admit(const ServerId& origin, std::uint64_t sequence, std::uint64_t sentAtMs,
                                        std::uint64_t nowMs) {
  const std::uint64_t skew = sentAtMs > nowMs ? sentAtMs - nowMs : nowMs - sentAtMs;
  if (skew > kFreshMs) return Verdict::Stale;
  Prune(nowMs);
  auto found = m_seen.find(origin);
  if (found == m_seen.end()) {
    if (m_seen.size() >= kMaxOrigins) {
      m_seen.erase(std::min_element(m_seen.begin(), m_seen.end(), [](const auto& a, const auto& b) {
        return a.second.heardAtMs < b.second.heardAtMs;
      }));
    }
    found = m_seen.emplace(origin, Seen{0, nowMs}).first;
  }
  Seen& seen = found->second;
  if (sequence <= seen.sequence) return Verdict::Replayed;
  seen.sequence = sequence;
  seen.heardAtMs = std::max(seen.heardAtMs, nowMs);
  if (m_memory != nullptr) m_memory->Remember({origin, sequence, seen.heardAtMs});
  return Verdict::New;
}

void ReplayGuard::Prune(std::uint64_t nowMs) {
  // Each message taken from an origin was sent before its last hearing plus
  // kFreshness; twice that after the hearing, any of them is stale anyway.
  if (nowMs < m_prunedAtMs + kFreshMs) return;
  m_prunedAtMs = nowMs;
  std::erase_if(m_seen, [nowMs](const auto& entry) { return nowMs > entry.second.heardAtMs + 2 * kFreshMs; });
}

}  // namespace ens_server
