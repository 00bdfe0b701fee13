// What the Directory Service is told: its port and the address it names.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

namespace ens_server {

struct DirectoryConfig {
  std::uint16_t port = 8008;
  // The address every reply names; none: the ENS server's own when it is
  // bound to one, else the local address each request arrived on.
  std::optional<in_addr> advertiseAddress;
};

}  // namespace ens_server
