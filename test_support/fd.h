// One owned descriptor of the tests' own side, closed once with plain
// close(2): the tests' peers never go through the client's socket layer.
#pragma once

#include "common/unique_fd.h"

namespace test_support {

using Fd = common::UniqueFd;

}  // namespace test_support
