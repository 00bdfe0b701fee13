// The Updates one event-loop thread holds in its connections' queues. Every
// thread builds its own copy of each Update it delivers (from a publish it
// read, or from the bytes another thread handed it), so the count of queues
// holding a record is a plain integer no other core ever touches, and a
// record goes back to the free list of the thread that took it from there:
// no atomic count bounces between cores, nothing is freed on another
// thread than the one that allocated it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "notification_core/wire_records.h"

namespace ens_server {

class RecordPool;

struct PooledRecord {
  ens::EnsMessage message;
  // The event name and its hash, worked out once: a conflated queue looks
  // the name up on every push, and a record may be pushed to thousands.
  std::string_view name;
  std::size_t nameHash = 0;
  std::uint32_t holders = 0;
  RecordPool* pool = nullptr;
  PooledRecord* nextFree = nullptr;
};

// A holder of one pooled record; copies share it. Used by its pool's thread only.
class RecordRef {
 public:
  RecordRef() = default;
  RecordRef(const RecordRef& other) : m_record(other.m_record) {
    if (m_record) ++m_record->holders;
  }
  RecordRef(RecordRef&& other) noexcept : m_record(std::exchange(other.m_record, nullptr)) {}
  RecordRef& operator=(RecordRef other) noexcept {
    std::swap(m_record, other.m_record);
    return *this;
  }
  ~RecordRef() { reset(); }

  inline void reset();
  const ens::EnsMessage& operator*() const { return m_record->message; }
  const ens::EnsMessage* operator->() const { return &m_record->message; }
  const ens::EnsMessage* get() const { return m_record ? &m_record->message : nullptr; }
  std::string_view name() const { return m_record->name; }
  std::size_t nameHash() const { return m_record->nameHash; }
  explicit operator bool() const { return m_record != nullptr; }

 private:
  friend class RecordPool;
  explicit RecordRef(PooledRecord* record) : m_record(record) {}
  PooledRecord* m_record = nullptr;
};

// Owns its records; outlives every RecordRef it made.
class RecordPool {
 public:
  // Free records kept for reuse; past that they go back to the heap, so a
  // burst leaves no more than this behind (about 600 KiB), and
  // ReleaseUnused gives back what the next ones did not take.
  static constexpr std::size_t kKeepFree = 4096;

  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool() {
    while (m_free != nullptr) delete std::exchange(m_free, m_free->nextFree);
  }

  RecordRef Make(const ens::EnsMessage& message) {
    PooledRecord* record = m_free;
    if (record != nullptr) {
      m_free = record->nextFree;
      --m_freeCount;
      m_fewestFree = std::min(m_fewestFree, m_freeCount);
    } else {
      record = new PooledRecord;
      record->pool = this;
    }
    record->message = message;
    const char* name = record->message.eventName;
    record->name = std::string_view(name, ::strnlen(name, sizeof record->message.eventName));
    record->nameHash = std::hash<std::string_view>{}(record->name);
    record->holders = 1;
    ++m_live;
    return RecordRef(record);
  }
  // Records some queue still holds.
  std::size_t live() const { return m_live; }

  // Called now and then (each second): the free records no Make took since
  // the last call (the fewest the list held meanwhile) go back to the heap.
  // Kept, each thread's would stay resident after a burst for good.
  void ReleaseUnused() {
    for (; m_fewestFree > 0; --m_fewestFree, --m_freeCount) delete std::exchange(m_free, m_free->nextFree);
    m_fewestFree = m_freeCount;
  }

 private:
  friend class RecordRef;
  void Give(PooledRecord* record) {
    --m_live;
    if (m_freeCount >= kKeepFree) {
      delete record;
      return;
    }
    record->nextFree = m_free;
    m_free = record;
    ++m_freeCount;
  }

  PooledRecord* m_free = nullptr;
  std::size_t m_freeCount = 0;
  std::size_t m_fewestFree = 0;  // since the last ReleaseUnused
  std::size_t m_live = 0;
};

void RecordRef::reset() {
  PooledRecord* record = std::exchange(m_record, nullptr);
  if (record != nullptr && --record->holders == 0) record->pool->Give(record);
}

}  // namespace ens_server
