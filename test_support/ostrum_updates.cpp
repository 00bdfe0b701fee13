#include "test_support/ostrum_updates.h"

#include <arpa/inet.h>

namespace ostrum_test {

ens::EnsMessage MakeRecordOfType(std::uint8_t type, const std::string& eventName,
                                 const std::string& eventValue) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ens::EnsMessage message = ens::MakeEnsMessage(ens::EnsMessageType::Update, eventName.c_str(),
                                                eventValue.c_str(), server);
  // Set after the record is built as an Update, so a test can pass a type byte that EnsMessageType
  // does not name.
  message.messageType = type;
  return message;
}

ens::EnsMessage MakeUpdate(const std::string& eventName, const std::string& eventValue) {
  return MakeRecordOfType(static_cast<std::uint8_t>(ens::EnsMessageType::Update), eventName,
                          eventValue);
}

std::string UpdateLine(const std::string& eventName, const std::string& eventValue) {
  return "Update received   Event:" + eventName + "   Value:" + eventValue;
}

}  // namespace ostrum_test
