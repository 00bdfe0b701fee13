// The ENS server's state as those beside it read it (the metrics, the live
// view): the core offers it as an interface, so a reader needs nothing
// else of the core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ens_server/server_stats.h"

namespace ens_server {

struct EnsSnapshot {
  ServerStats stats;  // every thread's counts summed
  std::size_t threads = 0;
  std::size_t connections = 0;
  std::size_t connectionLimit = 0;
  std::size_t subscriptions = 0;
  std::size_t names = 0;  // distinct over all threads
  std::size_t retainedNames = 0;
  std::uint64_t retainedRefused = 0;  // new names the full store did not take
};

class EnsState {
 public:
  // On the first loop, while the other threads run.
  virtual EnsSnapshot TakeSnapshot() = 0;

 protected:
  ~EnsState() = default;
};

}  // namespace ens_server
