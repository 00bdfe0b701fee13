// The wire records read from any bytes and built again: what a reader takes
// from a record, the builder puts back in the same places, and every byte it
// does not carry comes out zero.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "notification_core/wire_records.h"

namespace {

using ens_fuzz::Check;

// The input as `size` wire bytes: cut or padded with zeros.
template <typename Record>
Record RecordOf(const std::uint8_t* data, std::size_t size) {
  Record record{};
  std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
  return record;
}

// A text field as a reader sees it, and as the builder wrote it back.
void CheckTextField(const char (&in)[ens::kTextFieldSize], const char (&out)[ens::kTextFieldSize]) {
  const std::string text = ens::ReadText(in);
  const std::size_t nul = std::string(in, sizeof in).find('\0');
  Check(ens::HasTerminator(in) == (nul != std::string::npos), "HasTerminator sees the NUL");
  Check(text.size() == (nul == std::string::npos ? sizeof in : nul), "ReadText stops at the NUL");
  // Built again: the text whole when it had its NUL, else its first 49
  // characters; then zeros to the end of the field.
  const std::size_t kept = text.size() < sizeof in ? text.size() : sizeof in - 1;
  Check(std::memcmp(out, in, kept) == 0, "the text comes back in place");
  for (std::size_t i = kept; i < sizeof out; ++i) Check(out[i] == 0, "the field ends in zeros");
  Check(ens::HasTerminator(out), "a built field always has its NUL");
}

void CheckEnsMessage(const std::uint8_t* data, std::size_t size) {
  const ens::EnsMessage in = RecordOf<ens::EnsMessage>(data, size);
  const std::string name = ens::ReadText(in.eventName);
  const std::string value = ens::ReadText(in.eventValue);
  const sockaddr_in sender = ens::ReadSocketAddress(in.senderAddress);
  Check(sender.sin_family == (in.senderAddress[0] | in.senderAddress[1] << 8),
        "family is little-endian");

  const ens::EnsMessage out = ens::MakeEnsMessage(
      static_cast<ens::EnsMessageType>(in.messageType), name.c_str(), value.c_str(), sender);
  Check(out.messageType == in.messageType, "type comes back");
  CheckTextField(in.eventName, out.eventName);
  CheckTextField(in.eventValue, out.eventValue);
  for (std::uint8_t byte : out.reserved) Check(byte == 0, "reserved bytes are zero");
  Check(std::memcmp(out.senderAddress, in.senderAddress, 8) == 0, "family, port, address back");
  for (std::size_t i = 8; i < sizeof out.senderAddress; ++i) {
    Check(out.senderAddress[i] == 0, "the address ends in eight zeros");
  }
  // A record that came whole and well-formed is rebuilt byte for byte.
  if (ens::HasTerminator(in.eventName) && ens::HasTerminator(in.eventValue)) {
    const ens::EnsMessage again = ens::MakeEnsMessage(
        static_cast<ens::EnsMessageType>(out.messageType), ens::ReadText(out.eventName).c_str(),
        ens::ReadText(out.eventValue).c_str(), ens::ReadSocketAddress(out.senderAddress));
    Check(std::memcmp(&again, &out, sizeof out) == 0, "a built record builds to itself");
  }
}

// What a subscriber takes from a record: an update for type 3 only, its
// texts plain (no NUL inside, at most a field long), as sent when they fit.
void CheckUpdate(const std::uint8_t* data, std::size_t size) {
  const ens::EnsMessage in = RecordOf<ens::EnsMessage>(data, size);
  const std::optional<ens::EventUpdate> update = ens::ReadUpdate(in);
  Check(update.has_value() == (in.messageType == 3), "only type 3 is an update");
  if (!update) return;
  for (const std::string* text : {&update->eventName, &update->eventValue}) {
    Check(text->find('\0') == std::string::npos && text->size() <= ens::kTextFieldSize,
          "an update's texts are plain and within their field");
  }
  const ens::EnsMessage sent = ens::MakeEnsMessage(
      ens::EnsMessageType::Update, update->eventName.c_str(), update->eventValue.c_str(), {});
  const std::optional<ens::EventUpdate> again = ens::ReadUpdate(sent);
  Check(again && again->eventName == update->eventName.substr(0, ens::kTextFieldSize - 1) &&
            again->eventValue == update->eventValue.substr(0, ens::kTextFieldSize - 1),
        "an update sent again reads the same");
}

void CheckResolveReply(const std::uint8_t* data, std::size_t size) {
  const ens::ResolveReply in = RecordOf<ens::ResolveReply>(data, size);
  const std::uint32_t port = ens::ServerPort(in);
  Check((port & 0xFF) == in.serverPort[0] && (port >> 24) == in.serverPort[3],
        "the port is little-endian");
  in_addr ip{};
  std::memcpy(&ip.s_addr, in.serverIp, 4);
  const ens::ResolveReply out = ens::MakeResolveReply(ip, port);
  Check(std::memcmp(&out, &in, sizeof in) == 0, "a reply rebuilds byte for byte");
}

void CheckResolveRequest(const std::uint8_t* data, std::size_t size) {
  const ens::ResolveRequest in = RecordOf<ens::ResolveRequest>(data, size);
  static const char kRequest[] = "RESOLVE:Event_NS";  // with its NUL: 17 bytes
  const bool expected = std::memcmp(in.requestText, kRequest, sizeof kRequest) == 0;
  Check(ens::IsResolveRequest(in) == expected, "only RESOLVE:Event_NS and its NUL is a request");
  const ens::ResolveRequest built = ens::MakeResolveRequest();
  Check(ens::IsResolveRequest(built), "the built request is one");
}

void CheckCopyText(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char field[ens::kTextFieldSize];
  std::memset(field, 0x55, sizeof field);
  const bool whole = ens::CopyText(field, text.c_str());
  const std::string cString = text.c_str();
  Check(whole == (cString.size() < sizeof field), "CopyText says whether it all fitted");
  Check(ens::ReadText(field) == cString.substr(0, sizeof field - 1), "the text reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckEnsMessage(data, size);
  CheckUpdate(data, size);
  CheckResolveReply(data, size);
  CheckResolveRequest(data, size);
  CheckCopyText(data, size);
  return 0;
}
