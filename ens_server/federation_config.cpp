#include "ens_server/federation_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace ens_server {

// Letters, digits, '-', '_' and dots between them: what a resolver may be
// asked (an IPv4 address is such a name too).
bool IsHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    if (!plain && !(c == '.' && host[i + 1] != '.')) return false;
  }
  return true;
}

bool IsPortText(std::string_view text) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// Written here because the NATS library's own parser is not public, and it
// takes a bare word for a host on the default port, so that a typing error
// would only show as a link that never comes up.
bool IsClusterUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  if (const std::string_view name = url.substr(0, scheme); name != "nats" && name != "tls") return false;
  std::string_view rest = url.substr(scheme + 3);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    if (rest.substr(0, at).find('/') != std::string_view::npos) return false;
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !IsPortText(port = after.substr(1)))) return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
  }
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    if (!IsPortText(rest.substr(colon + 1))) return false;
  }
  return IsHostName(host);
}

std::string RedactUrl(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = url.find('@', start);
  const auto slash = url.find('/', start);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(at + 1));
}

}  // namespace ens_server
