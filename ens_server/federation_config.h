// What the federation is told, and the form its cluster URLs must have.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ens_server {

struct FederationConfig {
  std::vector<std::string> urls;  // nats://host:port or tls://host:port
  std::string prefix = "ens";     // of every subject
  std::string credentialsFile;    // empty: none
  std::string tlsCaFile;          // empty: no TLS unless a URL asks for it
  std::size_t queueLimit = 65536;  // updates waiting in each direction
  std::string keyFile;             // empty: messages unsealed
  // What the NATS library may hold for a name's subscription before it
  // drops (a slow consumer); the server gives its queue budget. Bytes.
  std::size_t pendingBytes = std::size_t{64} << 20;  // the library's own
};

// SCHEME://[USER[:PASSWORD]@]HOST[:PORT], SCHEME nats or tls, HOST a name,
// an IPv4 address or a bracketed IPv6 one, PORT 1 to 65535. Whether the
// host resolves or answers is the link's business, not the command line's.
bool IsClusterUrl(std::string_view url);

// The parts of such a URL, which the MQTT bridge's URLs share: a host name
// or IPv4 address (letters, digits, '-', '_', single dots between), and a
// port 1 to 65535 in decimal.
bool IsHostName(std::string_view host);
bool IsPortText(std::string_view text);

// The URL without any user:password@ part, for the log.
std::string RedactUrl(std::string_view url);

}  // namespace ens_server
