// What one ENS server is told: where it listens, its limits, and the access
// rules it enforces. The defaults here are the command line's.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ens_server {

class AccessPolicy;

// A policy that lets every client publish and subscribe: the one without --acl.
std::shared_ptr<AccessPolicy> AllowEveryone();

struct NotificationConfig {
  in_addr bindAddress{INADDR_ANY};
  std::uint16_t port = 4000;          // 0: any free port
  std::size_t queueLimit = 65536;     // records waiting for one subscriber before it is conflated
  std::size_t queueBudget = std::size_t{32} << 20;  // bytes for all queues together, whole MiB
  std::size_t nameLimit = 1024;       // names one connection may follow
  std::size_t perAddressLimit = 64;   // connections from one peer address
  std::size_t connectionLimit = 0;    // in all; 0: the descriptor limit less a reserve
  std::chrono::milliseconds partialRecordTimeout{std::chrono::seconds(10)};
  // The kernel's send buffer per connection: what sits there is delivered
  // as it is, stale or not, so it stays small (the kernel doubles it).
  int sendBuffer = 32 * 1024;
  bool verbose = false;
  // Who may publish and subscribe; shared by every thread.
  std::shared_ptr<AccessPolicy> access = AllowEveryone();
};

}  // namespace ens_server
