// Waiting for what a dialog does on the test's own thread: the event loop
// has to run meanwhile.
#pragma once

#include <QTest>
#include <chrono>

namespace test_support {

// Spins the event loop until pred holds or the time is up.
template <class Pred>
bool SpinUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QTest::qWait(10);
  }
  return true;
}

}  // namespace test_support
