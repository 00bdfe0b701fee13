// How addresses and client texts appear in log lines.
#pragma once

#include <netinet/in.h>

#include <string>

#include "common/address_text.h"

namespace ens_server {

// "127.0.0.3:41234" and "127.0.0.3".
using common::FormatAddress;
using common::FormatIp;

// A client's text made safe for one quoted log field: printable ASCII as
// is, '\' as "\\", and '"' and every other byte (line feeds, terminal
// escapes, non-ASCII) as \xHH.
std::string Printable(const std::string& text);

}  // namespace ens_server
