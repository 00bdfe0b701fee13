// What the MQTT bridge is told (--mqtt and its options), and the form of a
// broker URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ens_server {

struct MqttConfig {
  std::string url;              // mqtt://host[:port] or mqtts://host[:port]; empty: no bridge
  std::string prefix = "ens";   // of every topic: PREFIX/NAME
  std::string credentialsFile;  // a user name line and a password line; empty: none
  std::string tlsCaFile;        // empty: the system's CAs (mqtts:// only)
  bool discovery = false;       // announce each name to Home Assistant
  std::size_t queueLimit = 65536;  // updates waiting in each direction
};

// A broker's address as a URL names it.
struct MqttEndpoint {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
};

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883), HOST a name or an
// IPv4 address. Nothing when it is not one.
std::optional<MqttEndpoint> ParseMqttUrl(std::string_view url);

// A topic prefix: one or more levels of UTF-8 without '+', '#' or NUL,
// none of them empty, not beginning with '$' (the broker's own topics) or
// '-' (most likely an option where the prefix was forgotten).
bool IsMqttPrefix(std::string_view prefix);

}  // namespace ens_server
