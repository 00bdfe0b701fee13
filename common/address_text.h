// How an IPv4 address appears in log lines and messages: "127.0.0.3" and
// "127.0.0.3:41234". The server's log and the command-line tools both write
// them so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace common {

inline std::string FormatIp(in_addr ip) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ip, text, sizeof text);
  return text;
}

inline std::string FormatAddress(const sockaddr_in& address) {
  return FormatIp(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace common
