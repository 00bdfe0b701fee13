// Why connections end or are turned away, and the server's running counts:
// the one place a metrics endpoint reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

struct ServerStats {
  std::uint64_t accepted = 0;
  std::uint64_t recordsIn = 0;        // whole records read from clients
  std::uint64_t updatesQueued = 0;    // updates handed to subscribers' queues
  std::uint64_t recordsSent = 0;      // whole records written to sockets
  std::uint64_t updatesMerged = 0;    // replaced by a newer one while conflated
  std::uint64_t conflationsStarted = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(CloseReason::kCount)> closed{};
  std::array<std::uint64_t, static_cast<std::size_t>(RefuseReason::kCount)> refused{};

  void Count(CloseReason reason) { ++closed[static_cast<std::size_t>(reason)]; }
  void Count(RefuseReason reason) { ++refused[static_cast<std::size_t>(reason)]; }
};

}  // namespace ens_server
