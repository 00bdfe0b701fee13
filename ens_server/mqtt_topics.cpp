/*
 * Translates between ENS names and values and MQTT topics and payloads, in both directions. Topic
 * and ReadIncoming build and take apart the same PREFIX/NAME form, and the prefix is the only
 * state they share. A refusal is an enum value, which two functions turn into a metrics label or
 * log words. The discovery functions describe a name as a sensor that reads the topic its updates
 * go to.
 */
#include "ens_server/mqtt_topics.h"

#include <mosquitto.h>

#include <cstdlib>
#include <cstring>

#include "ens_server/json_text.h"
#include "notification_core/wire_records.h"

namespace ens_server {
namespace {

// The longest text an ENS field holds, its NUL aside.
constexpr std::size_t kLongestText = ens::kTextFieldSize - 1;

bool IsUtf8(std::string_view text) {
  return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

// strtod's whole-text reading, in the C locale the server runs in.
bool IsNumber(std::string_view value) {
  // strtod reads nothing from an empty text and stops at its start, which is also its end, so ""
  // would pass the test below.
  if (value.empty() || value.size() > kLongestText) return false;
  // strtod needs a NUL at the end, which a string_view does not promise.
  const std::string text(value);
  char* end = nullptr;
  // It must stop exactly at the end: "21.5" passes, while "21.5 C" stops after four bytes and
  // fails.
  std::strtod(text.c_str(), &end);
  // Not "inf", "nan" or hex: Home Assistant wants decimal numbers.
  return end == text.c_str() + text.size() && text.find_first_of("xXiInN") == std::string::npos;
}

}  // namespace

const char* RefusalLabel(MqttRefusal reason) {
  switch (reason) {
    case MqttRefusal::kNameReserved: return "name_reserved";
    case MqttRefusal::kNameNotUtf8: return "name_not_utf8";
    case MqttRefusal::kNameTooLong: return "name_too_long";
    case MqttRefusal::kValueTooLong: return "value_too_long";
    case MqttRefusal::kValueHasNul: return "value_has_nul";
    case MqttRefusal::kTopicLevels: return "topic_levels";
    case MqttRefusal::kTopicNotUtf8: return "topic_not_utf8";
    case MqttRefusal::kNone:
    case MqttRefusal::kCount: break;
  }
  return "none";
}

const char* RefusalWords(MqttRefusal reason) {
  switch (reason) {
    case MqttRefusal::kNameReserved: return "its name has '/', '+' or '#'";
    case MqttRefusal::kNameNotUtf8: return "its name is not UTF-8";
    case MqttRefusal::kNameTooLong: return "its name is over 49 bytes";
    case MqttRefusal::kValueTooLong: return "its payload is over 49 bytes";
    case MqttRefusal::kValueHasNul: return "its payload has a NUL";
    case MqttRefusal::kTopicLevels: return "its topic is not PREFIX/NAME with one level for NAME";
    case MqttRefusal::kTopicNotUtf8: return "its topic is not UTF-8";
    case MqttRefusal::kNone:
    case MqttRefusal::kCount: break;
  }
  return "";
}

MqttTopics::MqttTopics(std::string prefix) : m_prefix(std::move(prefix)) {}

MqttRefusal MqttTopics::CheckOutgoing(std::string_view name) {
  if (name.find_first_of("/+#") != std::string_view::npos) return MqttRefusal::kNameReserved;
  if (!IsUtf8(name)) return MqttRefusal::kNameNotUtf8;
  return MqttRefusal::kNone;
}

MqttRefusal MqttTopics::ReadIncoming(std::string_view topic, std::string_view payload, Incoming& out) const {
  if (topic.find('\0') != std::string_view::npos || !IsUtf8(topic)) return MqttRefusal::kTopicNotUtf8;
  // The length test comes first, so that indexing the separator stays in range and NAME is not
  // empty. With prefix "ens", "ens/" and "ensx/a" are refused and "ens/a" goes on.
  if (topic.size() <= m_prefix.size() + 1 || topic.substr(0, m_prefix.size()) != m_prefix ||
      topic[m_prefix.size()] != '/')
    return MqttRefusal::kTopicLevels;
  const std::string_view name = topic.substr(m_prefix.size() + 1);
  // The filter's '#' matches deeper levels too, so "ens/a/b" does arrive and is refused here.
  if (name.find('/') != std::string_view::npos) return MqttRefusal::kTopicLevels;
  if (name.size() > kLongestText) return MqttRefusal::kNameTooLong;
  if (payload.size() > kLongestText) return MqttRefusal::kValueTooLong;
  if (payload.find('\0') != std::string_view::npos) return MqttRefusal::kValueHasNul;
  // Written only after the last check: a refusal leaves `out` as it was.
  out.name.assign(name);
  out.value.assign(payload);
  return MqttRefusal::kNone;
}

// The name's own '_' is escaped as well, as _5f. So "a b" becomes "a_20b" and "a_20b" becomes
// "a_5f20b", and the two stay apart. The client id goes in unescaped.
std::string DiscoveryObjectId(std::string_view clientId, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(clientId);
  id += '_';
  for (const char c : name) {
    // Unsigned, or a byte over 127 could give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-') {
      id += c;
    } else {
      id += '_';
      id += kHex[byte >> 4];
      id += kHex[byte & 15];
    }
  }
  return id;
}

std::string MqttTopics::DiscoveryTopic(std::string_view clientId, std::string_view name) {
  return "homeassistant/sensor/" + DiscoveryObjectId(clientId, name) + "/config";
}

std::string MqttTopics::DiscoveryConfig(std::string_view clientId, std::string_view name,
                                        std::string_view value) const {
  std::string json = "{\"name\":";
  AppendJsonString(json, name);
  json += ",\"unique_id\":";
  AppendJsonString(json, DiscoveryObjectId(clientId, name));
  json += ",\"state_topic\":";
  AppendJsonString(json, Topic(name));
  // Judged by this one value: "21.5" makes the name a measurement, "on" leaves it a plain sensor.
  if (IsNumber(value)) json += ",\"state_class\":\"measurement\",\"value_template\":\"{{ value | float }}\"";
  json += ",\"device\":{\"identifiers\":[";
  // The same identifier for each name groups a client's sensors under one device.
  AppendJsonString(json, clientId);
  json += "],\"name\":\"ENS server\"}}";
  return json;
}

}  // namespace ens_server
