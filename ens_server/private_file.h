// A file of secrets (the federation key, the broker's password): a regular
// file that only its owner may read or change.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace ens_server {

// Opens it for reading into `fd`. Returns an empty text, or what is wrong
// with the file (never any of its contents).
std::string OpenPrivateFile(const std::string& path, common::UniqueFd& fd);

}  // namespace ens_server
