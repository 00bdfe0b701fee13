// What one connection still has to be sent. Updates are shared by all the
// queues of their thread that they are in (RecordRef). Every update waits in
// order until the queue is conflated: past the bound, or when its owner is
// told the subscriber has stopped draining (DrainWatch). Conflated, it keeps
// only the newest update of each event name, in the order the names were
// first queued, so a subscriber that reads again reaches the current
// values, and the queue is never longer than the number of names it
// follows (plus the one record on the wire). It stays so until told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ens_server/record_pool.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class OutboundQueue {
 public:
  static constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);

  // True when this push started the conflation, the queue being at the bound.
  bool Push(const RecordRef& record, std::size_t bound);
  // From now on the newest update of each name; what waits is merged at once.
  void StartConflating();
  // Every update in order again; returns how many were merged meanwhile.
  std::uint64_t StopConflating();

  // Copies what waits, the first record from where sending stopped, as
  // many records as fit in `capacity` bytes; returns the bytes copied.
  // One flat buffer: the kernel copies it far faster than a gather list
  // of 120-byte pieces.
  std::size_t CopyOut(char* into, std::size_t capacity) const;
  // The record `index` places from the front.
  const ens::EnsMessage& operator[](std::size_t index) const { return *m_records[m_head + index]; }

  // Drops what `bytes` more sent.
  void Consume(std::size_t bytes);

  std::size_t size() const { return m_records.size() - m_head; }
  // What waits, in bytes: the front record only for its unsent part.
  std::size_t bytes() const { return size() * kRecordSize - m_firstSent; }
  bool empty() const { return size() == 0; }
  bool conflating() const { return m_conflating; }
  // Updates replaced by a newer one of their name in this conflation.
  std::uint64_t merged() const { return m_merged; }

 private:
  void Release();

  // Waiting from m_head on; a vector, as an empty one holds no memory.
  std::vector<RecordRef> m_records;
  std::size_t m_head = 0;
  std::size_t m_firstSent = 0;  // bytes of the front record already sent
  std::uint64_t m_popped = 0;   // records ever taken off the front
  bool m_conflating = false;
  std::uint64_t m_merged = 0;
  // A record's name with the hash its pool worked out, so that a lookup
  // neither hashes nor builds a string; the map's own keys hash as names do.
  struct NameOf {
    std::string_view name;
    std::size_t hash;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(const NameOf& key) const { return key.hash; }
    std::size_t operator()(const std::string& name) const { return std::hash<std::string_view>{}(name); }
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const NameOf& a, const std::string& b) const { return a.name == b; }
    bool operator()(const std::string& a, const NameOf& b) const { return a == b.name; }
  };
  using Latest = std::unordered_map<std::string, std::uint64_t, NameHash, NameEqual>;
  // The record's name's entry, added with `sequence` when the name is new.
  std::pair<Latest::value_type*, bool> Find(const RecordRef& record, std::uint64_t sequence);

  // While conflating: name -> sequence number (m_popped + position) of its record.
  Latest m_latest;
  // The entry the last push found: a flood of one name finds it again
  // without a look in the map. Entries keep their address through a rehash.
  Latest::value_type* m_last = nullptr;
};

}  // namespace ens_server
