/*
 * Turns texts, ports and socket addresses into fixed-size byte records and back. The Make
 * functions start from a zeroed record and fill it through CopyText and WriteSocketAddress, so
 * bytes they leave alone, such as the reserved ones, stay zero. Readers take texts out through
 * ReadText, which tolerates a field with no NUL. The functions share no mutable state.
 */
#include "notification_core/wire_records.h"

#include <cstring>

namespace ens {

bool CopyText(char (&field)[kTextFieldSize], const char* text) {
  std::memset(field, 0, sizeof field);
  // The scan stops at 50 bytes, so a length of 50 means "too long". A 49-character text is copied
  // whole and gives true; a 60-character one measures 50, is cut to 49 and gives false. The last
  // byte thus stays NUL.
  const std::size_t length = ::strnlen(text, kTextFieldSize);
  const std::size_t copied = length < kTextFieldSize ? length : kTextFieldSize - 1;
  std::memcpy(field, text, copied);
  return copied == length;
}

std::string ReadText(const char (&field)[kTextFieldSize]) {
  return std::string(field, ::strnlen(field, kTextFieldSize));
}

bool HasTerminator(const char (&field)[kTextFieldSize]) {
  return std::memchr(field, '\0', kTextFieldSize) != nullptr;
}

void WriteSocketAddress(std::uint8_t (&out)[kSocketAddressSize], const sockaddr_in& address) {
  std::memset(out, 0, sizeof out);
  const auto family = static_cast<std::uint16_t>(address.sin_family);
  // Splitting by shifts puts the low byte first on any host: family 2 becomes 02 00.
  out[0] = static_cast<std::uint8_t>(family & 0xFF);
  out[1] = static_cast<std::uint8_t>(family >> 8);
  std::memcpy(out + 2, &address.sin_port, 2);         // already network order
  std::memcpy(out + 4, &address.sin_addr.s_addr, 4);  // already network order
}

sockaddr_in ReadSocketAddress(const std::uint8_t (&in)[kSocketAddressSize]) {
  sockaddr_in address{};
  address.sin_family = static_cast<sa_family_t>(in[0] | (in[1] << 8));
  std::memcpy(&address.sin_port, in + 2, 2);
  std::memcpy(&address.sin_addr.s_addr, in + 4, 4);
  return address;
}

ResolveRequest MakeResolveRequest() {
  ResolveRequest request{};
  std::string text = std::string(kResolveVerb) + kServiceName;
  CopyText(request.requestText, text.c_str());
  return request;
}

bool IsResolveRequest(const ResolveRequest& request) {
  const std::string expected = std::string(kResolveVerb) + kServiceName;
  return HasTerminator(request.requestText) && ReadText(request.requestText) == expected;
}

ResolveReply MakeResolveReply(in_addr serverIp, std::uint32_t serverPort) {
  ResolveReply reply{};
  std::memcpy(reply.serverIp, &serverIp.s_addr, 4);
  for (int i = 0; i < 4; ++i) {
    // Port 5000 (0x1388) is stored as 88 13 00 00.
    reply.serverPort[i] = static_cast<std::uint8_t>(serverPort >> (8 * i));
  }
  return reply;
}

std::uint32_t ServerPort(const ResolveReply& reply) {
  // Each byte is widened before shifting; otherwise it would promote to signed int, and a top byte
  // of 0x80 or more would reach the sign bit.
  return static_cast<std::uint32_t>(reply.serverPort[0]) |
         static_cast<std::uint32_t>(reply.serverPort[1]) << 8 |
         static_cast<std::uint32_t>(reply.serverPort[2]) << 16 |
         static_cast<std::uint32_t>(reply.serverPort[3]) << 24;
}

EnsMessage MakeEnsMessage(EnsMessageType type, const char* eventName, const char* eventValue,
                          const sockaddr_in& sender) {
  EnsMessage message{};
  message.messageType = static_cast<std::uint8_t>(type);
  // The result is ignored, so an overlong name or value is silently cut to 49 characters.
  CopyText(message.eventName, eventName);
  CopyText(message.eventValue, eventValue);
  WriteSocketAddress(message.senderAddress, sender);
  return message;
}

EnsMessage MakeUpdate(const char* eventName, const char* eventValue, const sockaddr_in& sender) {
  return MakeEnsMessage(EnsMessageType::Update, eventName, eventValue, sender);
}

EnsMessage MakeUpdate(const char* eventName, const char* eventValue,
                      const std::uint8_t (&sender)[kSocketAddressSize]) {
  EnsMessage update = MakeEnsMessage(EnsMessageType::Update, eventName, eventValue, sockaddr_in{});
  // Replaces the placeholder address with all 16 given bytes verbatim, including the last eight,
  // which WriteSocketAddress would have zeroed.
  std::memcpy(update.senderAddress, sender, sizeof update.senderAddress);
  return update;
}

std::optional<EventUpdate> ReadUpdate(const EnsMessage& record) {
  // Comparing raw bytes also turns away values that match no enumerator.
  if (record.messageType != static_cast<std::uint8_t>(EnsMessageType::Update)) return std::nullopt;
  return EventUpdate{ReadText(record.eventName), ReadText(record.eventValue)};
}

}  // namespace ens
