// A message as the MQTT bridge reads it from the broker: any topic, any
// payload (the first byte says where the topic ends). What is taken is a
// name and a value that fit a record whole, and that make an Update which
// reads back as the same name and value and would go out to the same topic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ens_server/mqtt_topics.h"
#include "fuzz/fuzz_support.h"
#include "notification_core/wire_records.h"

namespace {

using ens_fuzz::Check;
using ens_server::MqttRefusal;
using ens_server::MqttTopics;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const MqttTopics topics("ens");
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], bytes.size());
  const std::string_view topic = bytes.substr(0, split), payload = bytes.substr(split);
  MqttTopics::Incoming in;
  const MqttRefusal reason = topics.ReadIncoming(topic, payload, in);
  Check(reason < MqttRefusal::kCount, "a known reason");
  if (reason != MqttRefusal::kNone) return 0;
  Check(!in.name.empty() && in.name.size() < ens::kTextFieldSize && in.value.size() < ens::kTextFieldSize,
        "a taken message fits a record");
  Check(in.name.find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
            in.value.find('\0') == std::string::npos,
        "no level and no NUL in what is taken");
  const ens::EnsMessage update = ens::MakeUpdate(in.name.c_str(), in.value.c_str(), sockaddr_in{});
  Check(ens::ReadText(update.eventName) == in.name && ens::ReadText(update.eventValue) == in.value,
        "the Update carries the message whole");
  Check(topics.Topic(in.name) == topic, "it would go out to the topic it came on");
  return 0;
}
