#include "ens_server/log_text.h"

#include <arpa/inet.h>

namespace ens_server {

std::string FormatIp(in_addr ip) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ip, text, sizeof text);
  return text;
}

std::string FormatAddress(const sockaddr_in& address) {
  return FormatIp(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string safe;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      safe += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F && byte != '"') {
      safe += c;
    } else {
      safe += "\\x";
      safe += kHex[byte >> 4];
      safe += kHex[byte & 0xF];
    }
  }
  return safe;
}

}  // namespace ens_server
