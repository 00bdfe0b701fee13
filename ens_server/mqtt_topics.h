// The MQTT bridge's topics and payloads, built and checked in one place: an
// ENS update of NAME with VALUE is the message PREFIX/NAME with VALUE (its
// text up to the NUL) as the payload, and a message is an update only when
// it fits a record whole. What does not fit is refused, never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ens_server {

enum class MqttRefusal : std::uint8_t {
  kNone,
  // Not bridged out.
  kNameReserved,  // '/', '+' or '#', which MQTT reads as levels or wildcards
  kNameNotUtf8,   // MQTT topics are UTF-8
  // Not bridged in.
  kNameTooLong,    // over 49 bytes
  kValueTooLong,   // over 49 bytes
  kValueHasNul,    // an ENS value ends at its first NUL
  kTopicLevels,    // not PREFIX/NAME with NAME one non-empty level
  kTopicNotUtf8,   // or holding a NUL
  kCount
};

// The metrics label ("name_reserved") and the log's words ("its name has
// '/', '+' or '#'").
const char* RefusalLabel(MqttRefusal reason);
const char* RefusalWords(MqttRefusal reason);

class MqttTopics {
 public:
  // The prefix as IsMqttPrefix accepts it.
  explicit MqttTopics(std::string prefix);

  const std::string& prefix() const { return m_prefix; }
  // What the bridge subscribes to: every name under the prefix.
  std::string Filter() const { return m_prefix + "/#"; }
  // The same, shared: the broker hands each message to one member of the
  // group (a name with no '/', '+' or '#').
  std::string SharedFilter(std::string_view group) const { return "$share/" + std::string(group) + "/" + Filter(); }

  // Whether an ENS name may go out as a topic.
  static MqttRefusal CheckOutgoing(std::string_view name);
  std::string Topic(std::string_view name) const { return m_prefix + "/" + std::string(name); }

  // A message from the broker: the name and value it carries, or why not.
  struct Incoming {
    std::string name;
    std::string value;
  };
  MqttRefusal ReadIncoming(std::string_view topic, std::string_view payload, Incoming& out) const;

  // Home Assistant's discovery: where a name's config goes, and the config,
  // a sensor whose state is PREFIX/NAME. A value that reads as a number
  // makes it a measurement, which Home Assistant keeps and charts as one.
  static std::string DiscoveryTopic(std::string_view clientId, std::string_view name);
  std::string DiscoveryConfig(std::string_view clientId, std::string_view name, std::string_view value) const;

 private:
  std::string m_prefix;
};

// The object id Home Assistant takes: the client id and the name, every
// byte that is not a letter, digit, '_' or '-' written as _XX in hex, so
// two names never meet in one id.
std::string DiscoveryObjectId(std::string_view clientId, std::string_view name);

}  // namespace ens_server
