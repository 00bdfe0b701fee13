// The federation's messages as a server reads them from the cluster, from
// any bytes on any subject. Without a key: what is taken is a well-formed
// Update of the subject's name that builds back to itself, taken once. With a key:
// nothing the fuzzer makes up is taken, and what a keyed server sealed
// comes out at another the same, once, and not at all with any bit changed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ens_server/federation_wire.h"
#include "fuzz/fuzz_support.h"

namespace {

using ens_fuzz::Check;
using ens_server::FederationWire;
using ens_server::Refusal;

constexpr ens_server::ServerId kSender{1, 1, 1, 1, 1, 1, 1, 1};
constexpr ens_server::ServerId kReceiver{2, 2, 2, 2, 2, 2, 2, 2};
constexpr std::uint64_t kNowMs = 1'800'000'000'000;

ens_server::FederationSecret Secret() {
  ens_server::FederationSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0x40 + i);
  return secret;
}

// Takes what it reads as the text a sender would put back: up to the NUL,
// at most 49 bytes.
std::string Kept(const char (&field)[ens::kTextFieldSize]) {
  const std::string text = ens::ReadText(field);
  return text.substr(0, ens::kTextFieldSize - 1);
}

// A request or an answer that is taken holds a well-formed Update.
void CheckTaken(const FederationWire::Incoming& in) {
  if (in.refusal != Refusal::None) return;
  Check(!ens::ReadText(in.update.eventName).empty() && ens::HasTerminator(in.update.eventName) &&
            ens::HasTerminator(in.update.eventValue),
        "a taken request or answer has a name and both NULs");
}

void Plain(const std::string& subject, const std::string& payload) {
  FederationWire wire("ens", std::nullopt, kReceiver);
  const auto request = wire.ReadRequest(subject, payload.data(), payload.size(), kNowMs);
  CheckTaken(request);
  if (request.refusal == Refusal::None) {
    Check(wire.RequestSubject(ens::ReadText(request.update.eventName)) == subject, "a request came on its subject");
  }
  CheckTaken(wire.ReadAnswer(subject, payload.data(), payload.size(), kNowMs));
  const auto in = wire.Read(subject, payload.data(), payload.size(), kNowMs);
  if (in.refusal != Refusal::None) {
    Check(in.refusal == Refusal::Malformed, "without a key, only malformed messages are refused");
    return;
  }
  const std::string name = ens::ReadText(in.update.eventName);
  Check(!name.empty() && ens::HasTerminator(in.update.eventName) && ens::HasTerminator(in.update.eventValue),
        "a taken update has a name and both NULs");
  Check(in.update.messageType == static_cast<std::uint8_t>(ens::EnsMessageType::Update), "a taken record is an Update");
  Check(ens_server::SubjectFor("ens", name) == subject, "it came on its name's subject");
  Check(in.lost == 0, "the first heard of its origin counts nothing lost");
  // This server's own messages are its own to drop, and never recorded.
  Check(in.origin == kReceiver ||
            wire.Read(subject, payload.data(), payload.size(), kNowMs).refusal == Refusal::Replayed,
        "the same again is refused");
  // Sent again by a server without a key, it reads the same.
  FederationWire sender("ens", std::nullopt, kSender), fresh("ens", std::nullopt, kReceiver);
  const auto out = sender.Encode(in.update, kNowMs);
  Check(out.subject == subject, "the same subject again");
  const auto again = fresh.Read(out.subject, out.bytes.data(), out.length, kNowMs);
  Check(again.refusal == Refusal::None && std::memcmp(&again.update, &in.update, sizeof in.update) == 0,
        "it builds back to itself");
}

void MadeUp(const std::string& subject, const std::string& payload) {
  FederationWire wire("ens", Secret(), kReceiver);
  const auto in = wire.Read(subject, payload.data(), payload.size(), kNowMs);
  Check(in.refusal == Refusal::Unauthentic, "nothing made without the key is taken");
  Check(wire.ReadRequest(subject, payload.data(), payload.size(), kNowMs).refusal == Refusal::Unauthentic,
        "no request made without the key is taken");
  Check(wire.ReadAnswer(subject, payload.data(), payload.size(), kNowMs).refusal == Refusal::Unauthentic,
        "no answer made without the key is taken");
}

void Sealed(const std::string& payload, std::size_t flip) {
  ens::EnsMessage update{};
  std::memcpy(&update, payload.data(), std::min(payload.size(), sizeof update));
  FederationWire sender("ens", Secret(), kSender), receiver("ens", Secret(), kReceiver);
  const auto out = sender.Encode(update, kNowMs);

  auto altered = out.bytes;
  altered[flip % out.length] ^= static_cast<std::uint8_t>(1u << (flip / out.length % 8));
  Check(receiver.Read(out.subject, altered.data(), out.length, kNowMs).refusal == Refusal::Unauthentic,
        "one bit changed and it is refused");

  const auto in = receiver.Read(out.subject, out.bytes.data(), out.length, kNowMs);
  if (Kept(update.eventName).empty()) {
    Check(in.refusal == Refusal::Malformed, "an update without a name is refused");
    return;
  }
  Check(in.refusal == Refusal::None, "what a keyed server sealed is taken");
  Check(in.origin == kSender, "from its sender");
  Check(ens::ReadText(in.update.eventName) == Kept(update.eventName), "the name comes through");
  Check(ens::ReadText(in.update.eventValue) == Kept(update.eventValue), "the value comes through");
  Check(std::memcmp(in.update.senderAddress, update.senderAddress, sizeof update.senderAddress) == 0,
        "the publisher's address comes through");
  Check(receiver.Read(out.subject, out.bytes.data(), out.length, kNowMs).refusal == Refusal::Replayed,
        "and only once");
  // The sender's next but one of the name: one lost between.
  sender.Encode(update, kNowMs);
  const auto third = sender.Encode(update, kNowMs);
  const auto after = receiver.Read(third.subject, third.bytes.data(), third.length, kNowMs);
  Check(after.refusal == Refusal::None && after.lost == 1, "a number skipped is one lost");
  Check(receiver.Read(out.subject, out.bytes.data(), out.length, kNowMs).refusal == Refusal::OutOfOrder,
        "an older one is out of order");

  // The answer to a request: only at the inbox it was sealed for, with its time.
  const auto answer = sender.EncodeAnswer("_INBOX.a", update, flip, kNowMs);
  Check(receiver.ReadAnswer("_INBOX.b", answer.bytes.data(), answer.length, kNowMs).refusal == Refusal::Unauthentic,
        "an answer moved to another inbox is refused");
  const auto taken = receiver.ReadAnswer("_INBOX.a", answer.bytes.data(), answer.length, kNowMs);
  Check(taken.refusal == Refusal::None && taken.keptAtMs == flip, "an answer comes through with its time");
  Check(ens::ReadText(taken.update.eventValue) == Kept(update.eventValue), "and its value");
  // A request is not an update, nor the other way round.
  const auto request = sender.EncodeRequest(Kept(update.eventName), kNowMs);
  Check(receiver.Read(request.subject, request.bytes.data(), request.length, kNowMs).refusal != Refusal::None,
        "a request is no update");
  Check(receiver.ReadRequest(out.subject, out.bytes.data(), out.length, kNowMs).refusal != Refusal::None,
        "an update is no request");
}

}  // namespace

// The first byte picks the case and the second the subject's length; the
// subject and then the payload follow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t subjectLength = std::min<std::size_t>(data[1], size - 2);
  const std::string subject(reinterpret_cast<const char*>(data + 2), subjectLength);
  const std::string payload(reinterpret_cast<const char*>(data + 2 + subjectLength), size - 2 - subjectLength);
  switch (mode % 3) {
    case 0:
      Plain(subject, payload);
      break;
    case 1:
      MadeUp(subject, payload);
      break;
    default:
      Sealed(payload, static_cast<std::size_t>(mode) * 251 + subjectLength);
      break;
  }
  return 0;
}
