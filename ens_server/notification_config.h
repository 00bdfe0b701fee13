// What one ENS server is told: where it listens, its limits, and the access
// rules it enforces. The defaults here are the command line's.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ens_server/access_policy.h"
#include "ens_server/queue_budget.h"

namespace ens_server {

struct NotificationConfig {
  in_addr bindAddress{INADDR_ANY};
  std::uint16_t port = 4000;         // 0: any free port
  std::size_t queueLimit = kDefaultQueueLimit;  // records waiting for one subscriber before it is conflated
  std::size_t queueBudget = kDefaultQueueBudgetMiB << 20;  // bytes for all queues together
  std::size_t nameLimit = 1024;      // names one connection may follow
  std::size_t perAddressLimit = 64;  // connections from one peer address
  std::size_t connectionLimit = 0;   // in all; 0: the descriptor limit less a reserve
  std::chrono::milliseconds partialRecordTimeout{std::chrono::seconds(10)};
  // The kernel's send buffer per connection: what sits there is delivered
  // as it is, stale or not, so it stays small (the kernel doubles it).
  int sendBuffer = 32 * 1024;
  bool verbose = false;
  // Who may publish and subscribe; shared by every thread, allows all unless --acl.
  std::shared_ptr<AccessPolicy> access = std::make_shared<AccessPolicy>();
};

}  // namespace ens_server
