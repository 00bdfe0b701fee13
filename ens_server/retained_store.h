// --retain: the newest Update of each event name published here or by
// another server, shared by every event-loop thread. A publish on one
// thread is kept for a subscriber that comes on any other, so the store is
// one, behind locks: a lock per shard of names, held for one lookup and a
// 120-byte copy. At most maxNames names; past it new names are refused (the
// ones kept stay), counted and logged at a bounded rate.
//
// Each Keep takes a sequence number from one counter, under its name's
// lock: for one name, a higher number is a later Keep. The threads carry it
// with the update so that a subscriber given a kept update is not given it,
// or an older one, again when it arrives through the mesh (Retention).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ens_server/log.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class RetainedStore {
 public:
  explicit RetainedStore(std::size_t maxNames);
  RetainedStore(const RetainedStore&) = delete;
  RetainedStore& operator=(const RetainedStore&) = delete;

  // Any thread. Keeps the update as its name's newest and returns its
  // sequence number; 0 when the name is new and the store is full.
  std::uint64_t Keep(const std::string& name, const ens::EnsMessage& update);
  // The same only while the name has nothing kept, or only a copy this
  // server stopped hearing (0 otherwise): for an answer from another
  // server, older than anything that came meanwhile.
  std::uint64_t KeepAnswer(const std::string& name, const ens::EnsMessage& update);
  // The server stopped following the name, so it hears no more of it: the
  // copy kept may go stale, and a new subscriber is not given it as
  // current (Find's heard) until an update or answer comes.
  void Unheard(const std::string& name);
  // Any thread. The name's newest update, its sequence number, when it was
  // kept (ms since 1970) and whether it is heard; false when none is kept.
  bool Find(const std::string& name, ens::EnsMessage* update, std::uint64_t* sequence,
            std::uint64_t* keptAtMs = nullptr, bool* heard = nullptr) const;

  // --state-dir, before the threads start: an update kept before this
  // start, with the time it was first kept; false when the store is full.
  bool Restore(const std::string& name, const ens::EnsMessage& update, std::uint64_t keptAtMs);
  // From now on each name kept is noted until TakeChanged() takes it.
  void TrackChanges();
  struct Changed {
    std::string name;
    ens::EnsMessage update;
    std::uint64_t keptAtMs;
  };
  // Any thread: the names kept since the last call, each with its newest
  // update (one per name however often it changed).
  std::vector<Changed> TakeChanged();

  std::size_t names() const { return m_names.load(std::memory_order_relaxed); }
  std::size_t maxNames() const { return m_maxNames; }
  std::uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

 private:
  struct Kept {
    ens::EnsMessage update;
    std::uint64_t sequence;
    std::uint64_t keptAtMs;
    bool heard;
  };
  using Entry = std::pair<const std::string, Kept>;
  struct Shard {
    mutable std::mutex lock;
    std::unordered_map<std::string, Kept> kept;
    // TrackChanges(): the entries changed since TakeChanged(), each once.
    // Entries never leave the map, and a rehash moves none, so a pointer
    // stays good; one array, rather than a node per name noted, leaves no
    // holes between the kept names' blocks once it is emptied. An entry is
    // in it already when its sequence number is above the counter's value
    // at the last take: the number says when it changed last.
    std::vector<Entry*> changed;
    std::uint64_t takenUpTo = 0;
  };
  static constexpr std::size_t kShards = 64;

  Shard& ShardOf(const std::string& name) const;
  std::uint64_t Put(const std::string& name, const ens::EnsMessage& update, bool replace, std::uint64_t keptAtMs);
  void Refuse(const std::string& name);

  const std::size_t m_maxNames;
  bool m_tracking = false;  // set before the threads start
  mutable std::array<Shard, kShards> m_shards;
  std::atomic<std::size_t> m_names{0};
  std::atomic<std::uint64_t> m_sequence{0};
  std::atomic<std::uint64_t> m_refused{0};
  std::mutex m_logLock;  // the rate limit is used from every thread
  RateLimit m_refusedLog{"not retained"};
};

}  // namespace ens_server
