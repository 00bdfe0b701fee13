// Lets a test make one chosen call of the clients' socket layer fail with a
// chosen Windows Sockets code, and see which sockets were closed. Linking this
// library installs it; the programs never do.
#pragma once

#include <functional>
#include <vector>

#include "platform/winsock.h"

namespace ws::fault {

using Call = hooks::Call;

// The next `times` calls (default: every call until Clear) of `call` fail with
// `code` without reaching the system. A fault with `skip` lets the first
// `skip` calls through (to fail the second socket of a pair).
void Arm(Call call, int code, int times = -1, int skip = 0);
// Runs `watcher` each time `call` is made, before it goes on or fails as
// armed: the test sees its own state at the moment of the call.
void Watch(Call call, std::function<void()> watcher);
// Runs `watcher` with each handle passed to closesocket, before it is closed.
void WatchClose(std::function<void(SOCKET)> watcher);
// Takes out every fault and watcher and forgets the closed sockets.
void Clear();
// Handles passed to closesocket, in order, since the last Clear.
const std::vector<SOCKET>& ClosedSockets();

}  // namespace ws::fault
