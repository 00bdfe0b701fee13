// Wakes whoever waits on an eventfd: its counter goes up by one.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace ens_server {

inline void WakeEventFd(int fd) {
  const std::uint64_t one = 1;
  // Fails only when the counter is about to overflow, and then it is
  // readable already.
  const ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

}  // namespace ens_server
