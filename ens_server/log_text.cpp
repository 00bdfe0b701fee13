#include "ens_server/log_text.h"

#include <arpa/inet.h>

#include "common/printable.h"

namespace ens_server {

std::string FormatIp(in_addr ip) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ip, text, sizeof text);
  return text;
}

std::string FormatAddress(const sockaddr_in& address) {
  return FormatIp(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string Printable(const std::string& text) { return common::Printable(text, "\""); }

}  // namespace ens_server
