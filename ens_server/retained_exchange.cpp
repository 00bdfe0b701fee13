/*
 * Gathers answers to each name's ask until a fixed deadline, which no answer shortens. Due hands
 * out and removes the asks that have run out, answered or not, and UntilNext tells the caller how
 * long it may sleep before calling Due again.
 */
#include "ens_server/retained_exchange.h"

#include <algorithm>

namespace ens_server {

void RetainedAsks::Open(const std::string& name, Clock::time_point now) {
  // For a name already open, emplace changes nothing: its deadline and best answer stand.
  m_asked.emplace(name, Asked{now + m_wait, std::nullopt, 0});
}

void RetainedAsks::Answer(const ens::EnsMessage& update, std::uint64_t keptAtMs) {
  const auto asked = m_asked.find(ens::ReadText(update.eventName));
  if (asked == m_asked.end()) return;  // late: its time is up
  if (!asked->second.newest || keptAtMs > asked->second.keptAtMs) {
    asked->second.newest = update;
    asked->second.keptAtMs = keptAtMs;
  }
}

std::vector<RetainedAsks::Closed> RetainedAsks::Due(Clock::time_point now) {
  std::vector<Closed> answered;
  for (auto asked = m_asked.begin(); asked != m_asked.end();) {
    if (asked->second.deadline > now) {
      ++asked;
      continue;
    }
    answered.push_back(Closed{asked->first, asked->second.newest, asked->second.keptAtMs});
    asked = m_asked.erase(asked);
  }
  return answered;
}

std::chrono::milliseconds RetainedAsks::UntilNext(Clock::time_point now, std::chrono::milliseconds longest) const {
  std::chrono::milliseconds wait = longest;
  for (const auto& [name, asked] : m_asked) {
    // Rounded up: 0.4 ms left becomes 1, where 0 would wake the caller before the deadline to find
    // nothing due. An overdue ask comes out negative and is raised to 0 below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(asked.deadline - now);
    wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  return wait;
}

}  // namespace ens_server
