// Sole owner of one socket of the socket layer: common::UniqueHandle, closed
// through closesocket so that the layer sees the close.
#pragma once

#include "common/unique_fd.h"
#include "platform/winsock.h"

namespace ws {

static_assert(INVALID_SOCKET == -1, "the owner holds -1 when it holds no socket");
using SocketHandle = common::UniqueHandle<closesocket>;

}  // namespace ws
