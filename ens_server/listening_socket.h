// The server's TCP listeners (ENS and HTTP) set up one way.
#pragma once

#include <netinet/in.h>

#include "common/unique_fd.h"

namespace ens_server {

// Puts into `listener` a non-blocking socket listening at `at` (port 0: the
// kernel picks) and writes where it is bound into `bound`; 0 or the errno of
// the step that failed.
int OpenListener(const sockaddr_in& at, int backlog, common::UniqueFd& listener, sockaddr_in& bound);

}  // namespace ens_server
