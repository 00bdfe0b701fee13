// Why connections end or are turned away, and the server's running counts:
// the one place a metrics endpoint reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ens_server/access_rules.h"

namespace ens_server {

enum class CloseReason {
  PeerClosed,
  PeerClosedWithinRecord,
  ReceiveFailed,
  SendFailed,
  MalformedRecord,
  TooManyNames,
  PartialRecordTimeout,
  kCount
};

enum class RefuseReason { PerAddressLimit, ConnectionLimit, OutOfDescriptors, kCount };

// A count that one thread writes and any thread may read while it runs:
// a relaxed load and a relaxed store, no read-modify-write. On x86-64 both
// are plain moves, so the delivery path pays nothing over a plain integer
// (no locked instruction, no fence), and a reader never sees a torn value;
// it may see one a moment old.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter& other) : m_value(other.get()) {}
  Counter& operator=(const Counter& other) {
    Set(other.get());
    return *this;
  }
  Counter& operator++() { return *this += 1; }
  Counter& operator--() {
    Set(get() - 1);
    return *this;
  }
  Counter& operator+=(std::uint64_t n) {
    Set(get() + n);
    return *this;
  }
  // For a gauge: what its one writer holds now.
  void Set(std::uint64_t value) { m_value.store(value, std::memory_order_relaxed); }
  std::uint64_t get() const { return m_value.load(std::memory_order_relaxed); }
  operator std::uint64_t() const { return get(); }

 private:
  std::atomic<std::uint64_t> m_value{0};
};

// Each event-loop thread keeps its own and alone writes them.
struct ServerStats {
  Counter accepted;
  Counter recordsIn;        // whole records read from clients
  Counter updatesQueued;    // updates handed to subscribers' queues
  Counter recordsSent;      // whole records written to sockets
  Counter sendCalls;        // sendmsg calls: records per call = recordsSent / sendCalls
  Counter updatesMerged;    // replaced by a newer one while conflated
  Counter conflationsStarted;
  Counter holdsForReaders;  // times updates began to wait for readers' room in the budget
  Counter conflating;  // a gauge: subscribers whose queue is conflated now
  std::array<Counter, static_cast<std::size_t>(CloseReason::kCount)> closed{};
  std::array<Counter, static_cast<std::size_t>(RefuseReason::kCount)> refused{};
  std::array<Counter, static_cast<std::size_t>(AccessKind::kCount)> accessRefused{};  // records the rules refused

  void Count(CloseReason reason) { ++closed[static_cast<std::size_t>(reason)]; }
  void Count(RefuseReason reason) { ++refused[static_cast<std::size_t>(reason)]; }
  void Count(AccessKind kind) { ++accessRefused[static_cast<std::size_t>(kind)]; }

  // Several threads' counts together.
  ServerStats& operator+=(const ServerStats& other) {
    accepted += other.accepted;
    recordsIn += other.recordsIn;
    updatesQueued += other.updatesQueued;
    recordsSent += other.recordsSent;
    sendCalls += other.sendCalls;
    updatesMerged += other.updatesMerged;
    conflationsStarted += other.conflationsStarted;
    holdsForReaders += other.holdsForReaders;
    conflating += other.conflating;
    for (std::size_t i = 0; i < closed.size(); ++i) closed[i] += other.closed[i];
    for (std::size_t i = 0; i < refused.size(); ++i) refused[i] += other.refused[i];
    for (std::size_t i = 0; i < accessRefused.size(); ++i) accessRefused[i] += other.accessRefused[i];
    return *this;
  }
};

}  // namespace ens_server
