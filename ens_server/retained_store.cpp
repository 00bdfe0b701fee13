/*
 * Names are spread by hash over shards, each with its own lock, while the name count and the
 * sequence numbers are shared by all shards. Keep, KeepAnswer and Restore all end in Put,
 * differing in whether they may replace a heard copy and in the time they record. Once
 * TrackChanges has run, Put also lists each changed entry in its shard, and TakeChanged empties
 * those lists.
 */
#include "ens_server/retained_store.h"

#include <functional>

#include "ens_server/log_text.h"
#include "ens_server/wall_clock.h"

namespace ens_server {

RetainedStore::RetainedStore(std::size_t maxNames) : m_maxNames(maxNames) {}

RetainedStore::Shard& RetainedStore::ShardOf(const std::string& name) const {
  return m_shards[std::hash<std::string>{}(name) % kShards];
}

std::uint64_t RetainedStore::Keep(const std::string& name, const ens::EnsMessage& update) {
  // Outside the lock: what other servers compare answers by.
  return Put(name, update, true, WallClockMs());
}

std::uint64_t RetainedStore::KeepAnswer(const std::string& name, const ens::EnsMessage& update) {
  return Put(name, update, false, WallClockMs());
}

void RetainedStore::Unheard(const std::string& name) {
  Shard& shard = ShardOf(name);
  std::lock_guard<std::mutex> hold(shard.lock);
  const auto found = shard.kept.find(name);
  // The update itself stays for Find to return; the cleared mark also lets a later KeepAnswer
  // replace it.
  if (found != shard.kept.end()) found->second.heard = false;
}
bool RetainedStore::Restore(const std::string& name, const ens::EnsMessage& update, std::uint64_t keptAtMs) {
  // Numbers given out start at 1, so 0 can only mean refused.
  return Put(name, update, true, keptAtMs) != 0;
}

void RetainedStore::TrackChanges() {
  m_tracking = true;
  // What was there before (restored) is not a change.
  for (Shard& shard : m_shards) {
    std::lock_guard<std::mutex> hold(shard.lock);
    // Put takes a number above takenUpTo to mean already listed. Left at 0, a restored entry
    // numbered 5 would pass for listed and its later changes would never be taken.
    shard.takenUpTo = m_sequence.load(std::memory_order_relaxed);
  }
}

std::vector<RetainedStore::Changed> RetainedStore::TakeChanged() {
  std::vector<Changed> changed;
  // Holds one shard's lock at a time, so publishes to the others go on meanwhile. The entries are
  // copied under it because Put overwrites them in place.
  for (Shard& shard : m_shards) {
    std::lock_guard<std::mutex> hold(shard.lock);
    for (const Entry* entry : shard.changed) {
      changed.push_back({entry->first, entry->second.update, entry->second.keptAtMs});
    }
    shard.changed.clear();
    // Each later Keep here, under this lock, takes a higher number.
    shard.takenUpTo = m_sequence.load(std::memory_order_relaxed);
  }
  return changed;
}

std::uint64_t RetainedStore::Put(const std::string& name, const ens::EnsMessage& update, bool replace,
                                 std::uint64_t keptAtMs) {
  Shard& shard = ShardOf(name);
  std::unique_lock<std::mutex> hold(shard.lock);
  auto found = shard.kept.find(name);
  // An answer never displaces a copy that is still heard.
  if (found != shard.kept.end() && found->second.heard && !replace) return 0;
  if (found == shard.kept.end()) {
    // Counted in before it is taken, so threads racing for the last places
    // never pass the bound together.
    if (m_names.fetch_add(1, std::memory_order_relaxed) >= m_maxNames) {
      // With a bound of 2 and 2 names kept, fetch_add returns 2 and the place is given back.
      m_names.fetch_sub(1, std::memory_order_relaxed);
      // Released first, so that logging does not hold up the shard's other names.
      hold.unlock();
      Refuse(name);
      return 0;
    }
    found = shard.kept.emplace(name, Kept{}).first;
  }
  // A new entry's number is 0: never noted.
  const bool noted = found->second.sequence > shard.takenUpTo;
  found->second.update = update;
  // Replaces the old number, so whether the entry was listed had to be settled before this. The
  // plus one keeps 0 free for refusals.
  found->second.sequence = m_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  found->second.keptAtMs = keptAtMs;
  found->second.heard = true;
  // With takenUpTo at 10, an entry numbered 8 is listed when kept as 11; kept again as 12 it is
  // not, since 11 is above 10.
  if (m_tracking && !noted) shard.changed.push_back(&*found);
  return found->second.sequence;
}

bool RetainedStore::Find(const std::string& name, ens::EnsMessage* update, std::uint64_t* sequence,
                         std::uint64_t* keptAtMs, bool* heard) const {
  const Shard& shard = ShardOf(name);
  std::lock_guard<std::mutex> hold(shard.lock);
  const auto found = shard.kept.find(name);
  // The output arguments are left untouched when nothing is kept.
  if (found == shard.kept.end()) return false;
  *update = found->second.update;
  *sequence = found->second.sequence;
  if (keptAtMs != nullptr) *keptAtMs = found->second.keptAtMs;
  if (heard != nullptr) *heard = found->second.heard;
  return true;
}

void RetainedStore::Refuse(const std::string& name) {
  m_refused.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(m_logLock);
  Log(m_refusedLog, Priority::Warning, "not retaining \"%s\": %zu names retained already (--max-retained)",
      Printable(name).c_str(), m_maxNames);
}

}  // namespace ens_server
