// The one wait: a test waits for what it can observe (a file's contents, a
// counter on /metrics, a socket's state, a count kept by a peer) by looking
// again until it holds. A child's output and log are waited on through
// ChildProcess::WaitForLog and its kin, woken as each line comes; a Qt test
// uses QTest::qWaitFor, the same wait with the event loop run between looks.
// A sleep is only for where time itself is measured or paced.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// True once done() holds, looked at every `every`; false when the time is up.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace test_support
