// What one connection still has to be sent. Updates are shared by all the
// queues of their thread that they are in (RecordRef). Up to the bound, every update waits in order. Past
// it the queue is conflated: it keeps only the newest update of each event
// name, in the order the names were first queued, so a subscriber that
// reads again reaches the current values, and the queue is never longer
// than the number of names it follows (plus the one record on the wire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ens_server/record_pool.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class OutboundQueue {
 public:
  static constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);

  // True when this push started the conflation.
  bool Push(const RecordRef& record, std::size_t bound);

  // Copies what waits, the first record from where sending stopped, as
  // many records as fit in `capacity` bytes; returns the bytes copied.
  // One flat buffer: the kernel copies it far faster than a gather list
  // of 120-byte pieces.
  std::size_t CopyOut(char* into, std::size_t capacity) const;
  // The record `index` places from the front.
  const ens::EnsMessage& operator[](std::size_t index) const { return *m_records[m_head + index]; }

  // Drops what `bytes` more sent. True when that emptied a conflated queue,
  // which so ends its conflation (merged() then says by how much).
  bool Consume(std::size_t bytes);

  std::size_t size() const { return m_records.size() - m_head; }
  bool empty() const { return size() == 0; }
  bool conflating() const { return m_conflating; }
  // Updates replaced by a newer one of their name in this conflation.
  std::uint64_t merged() const { return m_merged; }

 private:
  void StartConflating();
  void Release();

  // Waiting from m_head on; a vector, as an empty one holds no memory.
  std::vector<RecordRef> m_records;
  std::size_t m_head = 0;
  std::size_t m_firstSent = 0;  // bytes of the front record already sent
  std::uint64_t m_popped = 0;   // records ever taken off the front
  bool m_conflating = false;
  std::uint64_t m_merged = 0;
  // While conflating: name -> sequence number (m_popped + position) of its record.
  std::unordered_map<std::string, std::uint64_t> m_latest;
};

}  // namespace ens_server
