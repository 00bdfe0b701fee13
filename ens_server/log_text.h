// How addresses and client texts appear in log lines.
#pragma once

#include <netinet/in.h>

#include <string>

namespace ens_server {

// "127.0.0.3:41234"
std::string FormatAddress(const sockaddr_in& address);
std::string FormatIp(in_addr ip);

// A client's text made safe for one quoted log field: printable ASCII as
// is, '\' as "\\", and '"' and every other byte (line feeds, terminal
// escapes, non-ASCII) as \xHH.
std::string Printable(const std::string& text);

}  // namespace ens_server
