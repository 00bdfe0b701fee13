// The process's own figures, as every Prometheus client library exports
// them (process_cpu_seconds_total and the rest), read from /proc/self.
// Reading the descriptor list costs time with thousands of connections:
// not for the event loop.
#pragma once

#include <cstdint>
#include <optional>

namespace ens_server {

struct ProcessStats {
  double cpuSeconds = 0;        // user and system
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;     // the soft limit
  double startTimeSeconds = 0;  // since the Unix epoch
};

// Nothing when /proc cannot be read (not mounted).
std::optional<ProcessStats> ReadProcessStats();
// The resident size alone, cheap enough for the event loop once a second.
std::optional<std::uint64_t> ReadResidentBytes();

}  // namespace ens_server
