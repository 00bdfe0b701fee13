// The wall clock in milliseconds since 1970: what retained updates and
// federation messages are stamped with, what outlasts a restart in the
// store, and the live view's times.
#pragma once

#include <chrono>
#include <cstdint>

namespace ens_server {

inline std::uint64_t WallClockMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace ens_server
