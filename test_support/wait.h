// The one wait for what a test can only see by looking again: a file's
// contents, a counter on /metrics. Streams it reads have waits of their own
// (ChildProcess::WaitForLog).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// True once done() holds, looked at every 10 ms; false when the time is up.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
