#include "ens_server/mqtt_config.h"

#include <mosquitto.h>

#include <charconv>

#include "ens_server/federation_config.h"

namespace ens_server {

// By hand: libmosquitto takes a host and a port, not a URL.
std::optional<MqttEndpoint> ParseMqttUrl(std::string_view url) {
  MqttEndpoint endpoint;
  std::string_view rest;
  if (url.substr(0, 7) == "mqtt://") {
    rest = url.substr(7);
    endpoint.port = 1883;
  } else if (url.substr(0, 8) == "mqtts://") {
    rest = url.substr(8);
    endpoint.tls = true;
    endpoint.port = 8883;
  } else {
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (!IsPortText(port)) return std::nullopt;
    std::from_chars(port.data(), port.data() + port.size(), endpoint.port);
  }
  if (!IsHostName(host)) return std::nullopt;
  endpoint.host = std::string(host);
  return endpoint;
}

bool IsMqttPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '$' || prefix.front() == '-' || prefix.front() == '/' ||
      prefix.back() == '/' || prefix.find("//") != std::string_view::npos)
    return false;
  // The library's checks of a topic one may publish to: no wildcards, and
  // UTF-8 (which pub_topic_check2 does not look at in 2.0.11).
  const std::string text(prefix);
  return text.find('\0') == std::string::npos &&
         mosquitto_pub_topic_check2(text.data(), text.size()) == MOSQ_ERR_SUCCESS &&
         mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace ens_server
