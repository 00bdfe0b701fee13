#include "ens_server/log.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace ens_server {

void Log(const char* format, ...) {
  char line[1024];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::size_t length = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ ens-server: ", &utc);

  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(line + length, sizeof line - length - 1, format, args);
  va_end(args);
  if (written > 0) {
    length += static_cast<std::size_t>(written) < sizeof line - length - 1
                  ? static_cast<std::size_t>(written)
                  : sizeof line - length - 2;
  }
  line[length++] = '\n';

  // One write per line, so lines never interleave; a lost log line must not
  // stop the server.
  const int saved = errno;
  const ssize_t ignored = ::write(STDERR_FILENO, line, length);
  (void)ignored;
  errno = saved;
}

std::string FormatIp(in_addr ip) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ip, text, sizeof text);
  return text;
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

std::string FormatAddress(const sockaddr_in& address) {
  return FormatIp(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace ens_server
