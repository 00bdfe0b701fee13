// The federation key file (--federation-key): 32 random bytes as one line of
// 64 hexadecimal digits, as `openssl rand -hex 32` writes them, in a file
// only its owner may read or change.
#pragma once

#include <string>

#include "ens_server/federation_wire.h"

namespace ens_server {

// Reads the key into `secret`. Returns an empty text, or what is wrong with
// the file (never any of its contents).
std::string LoadFederationKey(const std::string& path, FederationSecret& secret);

}  // namespace ens_server
