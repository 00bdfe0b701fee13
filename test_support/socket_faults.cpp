/*
 * Keeps one armed fault and one watcher for each kind of socket call, and installs two hooks that
 * consult them. Fail decides whether a call is to fail and with which code; Closed records the
 * handles being closed.
 */
#include "test_support/socket_faults.h"

#include <array>
#include <cstddef>
#include <utility>

namespace ws::fault {

namespace {

struct ArmedFault {
  bool armed = false;
  int code = 0;
  int times = -1;  // -1: until cleared
  int skip = 0;
};

// Both tables are indexed by the value of Call, so Recv has to remain the highest one.
constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::Recv) + 1;
std::array<ArmedFault, kCallCount> g_faults;
std::array<std::function<void()>, kCallCount> g_watchers;
std::function<void(SOCKET)> g_closeWatcher;
std::vector<SOCKET> g_closed;

bool Fail(Call call, int& code) {
  // The watcher runs before the fault is looked at, so a fault it arms already applies to this
  // call.
  if (const auto& watcher = g_watchers[static_cast<std::size_t>(call)]) watcher();
  ArmedFault& f = g_faults[static_cast<std::size_t>(call)];
  if (!f.armed) return false;
  // Skipped calls do not use up times: with skip 1 and times 1, the first call passes, the second
  // fails and the third passes again.
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  if (f.times == 0) return false;
  if (f.times > 0) --f.times;
  code = f.code;
  return true;
}

void Closed(SOCKET s) {
  if (g_closeWatcher) g_closeWatcher(s);
  g_closed.push_back(s);
}

constexpr hooks::Hooks kHooks{&Fail, &Closed};

// From the start of a test binary that links this library, so the record of
// closed sockets misses none.
const bool g_installed = (hooks::Install(&kHooks), true);

}  // namespace

void Arm(Call call, int code, int times, int skip) {
  // Replaces the whole entry, so arming again starts both counts afresh.
  g_faults[static_cast<std::size_t>(call)] = ArmedFault{true, code, times, skip};
}

void Watch(Call call, std::function<void()> watcher) {
  g_watchers[static_cast<std::size_t>(call)] = std::move(watcher);
}

void WatchClose(std::function<void(SOCKET)> watcher) { g_closeWatcher = std::move(watcher); }

void Clear() {
  g_faults = {};
  g_watchers = {};
  g_closeWatcher = nullptr;
  g_closed.clear();
}

const std::vector<SOCKET>& ClosedSockets() { return g_closed; }

}  // namespace ws::fault
