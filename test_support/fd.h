// One owned descriptor of the tests' own side, closed once with plain
// close(2): the tests' peers never go through the client's socket layer.
// ens-server's owner is exactly that, so the tests use it too.
#pragma once

#include "ens_server/unique_fd.h"

namespace test_support {

using Fd = ens_server::UniqueFd;

}  // namespace test_support
