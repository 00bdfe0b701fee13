#include "ens_server/federation_wire.h"

#include <sodium.h>

#include <cstring>

namespace ens_server {
namespace {

constexpr std::uint8_t kMagic[4] = {'E', 'N', 'S', 'F'};
constexpr std::uint8_t kPlainVersion = 1;
constexpr std::uint8_t kSealedVersion = 2;
constexpr std::uint8_t kPlainAnswerVersion = 3;
constexpr std::uint8_t kSealedAnswerVersion = 4;
constexpr char kRequestToken[] = ".retained";
constexpr char kHex[] = "0123456789abcdef";
// Subkeys of the federation key, one per use.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "ENSfeder";
constexpr std::uint64_t kSealKeyId = 1;
constexpr std::uint64_t kSubjectKeyId = 2;
// A subject's keyed hash: 128 bits, 32 hex digits.
constexpr std::size_t kSubjectHashSize = 16;
constexpr std::size_t kHeaderSize = offsetof(SealedUpdate, sealed);
constexpr std::size_t kStampSize = 8;

static_assert(sizeof(SealedUpdate::nonce) == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(sizeof(SealedUpdate::nonce) == kNoncePrefixSize + sizeof(SealedUpdate::sequence));
static_assert(kAuthTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(sizeof(FederationSecret) == crypto_kdf_KEYBYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32 && crypto_generichash_KEYBYTES_MAX >= 32);
static_assert(kSubjectHashSize >= crypto_generichash_BYTES_MIN && kSubjectHashSize <= crypto_generichash_BYTES_MAX);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void PutBigEndian(std::uint8_t (&field)[8], std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) field[i] = static_cast<std::uint8_t>(value);
}

std::uint64_t GetBigEndian(const std::uint8_t (&field)[8]) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : field) value = value << 8 | byte;
  return value;
}

// What the tag covers besides the update: the header and the subject, so a
// message moved to another subject or prefix fails as one altered.
template <typename Sealed>
std::string AdditionalData(const Sealed& message, std::string_view subject) {
  std::string data(reinterpret_cast<const char*>(&message), kHeaderSize);
  data += subject;
  return data;
}

// The parts of an update that travel, rebuilt; nothing for a record that is
// not a well-formed Update.
std::optional<ens::EnsMessage> CleanUpdate(const ens::EnsMessage& update) {
  if (update.messageType != static_cast<std::uint8_t>(ens::EnsMessageType::Update)) return std::nullopt;
  if (!ens::HasTerminator(update.eventName) || update.eventName[0] == '\0') return std::nullopt;
  if (!ens::HasTerminator(update.eventValue)) return std::nullopt;
  return ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
}

}  // namespace

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

const char* RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::None:
    case Refusal::kCount:
      break;
    case Refusal::Malformed:
      return "malformed";
    case Refusal::Unauthentic:
      return "unauthentic";
    case Refusal::Replayed:
      return "replayed";
    case Refusal::Stale:
      return "stale";
  }
  return "none";
}

FederatedUpdate MakeFederatedUpdate(const ServerId& origin, const ens::EnsMessage& update) {
  FederatedUpdate message{};
  std::memcpy(message.magic, kMagic, sizeof kMagic);
  message.version = kPlainVersion;
  std::memcpy(message.origin, origin.data(), sizeof message.origin);
  message.update = ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
  return message;
}

std::optional<FederatedUpdate> ParseFederatedUpdate(const void* bytes, std::size_t length) {
  if (length != sizeof(FederatedUpdate)) return std::nullopt;
  FederatedUpdate message;
  std::memcpy(&message, bytes, sizeof message);
  if (std::memcmp(message.magic, kMagic, sizeof kMagic) != 0 || message.version != kPlainVersion) return std::nullopt;
  const auto update = CleanUpdate(message.update);
  if (!update) return std::nullopt;
  message.update = *update;
  return message;
}

std::string SubjectFor(std::string_view prefix, std::string_view name) {
  std::string subject(prefix);
  subject += '.';
  subject += Hex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  return subject;
}

std::optional<std::string> NameForSubject(std::string_view prefix, std::string_view subject) {
  if (subject.size() <= prefix.size() + 1 || subject.substr(0, prefix.size()) != prefix ||
      subject[prefix.size()] != '.')
    return std::nullopt;
  const std::string_view hex = subject.substr(prefix.size() + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 >= ens::kTextFieldSize) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
  }
  return name;
}

bool IsValidPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 64) return false;
  bool tokenEmpty = true;
  for (const char c : prefix) {
    if (c == '.') {
      if (tokenEmpty) return false;
      tokenEmpty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      tokenEmpty = false;
    } else {
      return false;
    }
  }
  return !tokenEmpty;
}

FederationWire::FederationWire(std::string prefix, const std::optional<FederationSecret>& secret,
                               const ServerId& origin, ReplayMemory* memory)
    : m_prefix(std::move(prefix)), m_origin(origin), m_keyed(secret.has_value()), m_guard(memory) {
  if (!secret) return;
  // Once per process, whoever comes first; Start() has told if it failed.
  [[maybe_unused]] const int ready = sodium_init();
  randombytes_buf(m_noncePrefix.data(), m_noncePrefix.size());
  crypto_kdf_derive_from_key(m_sealKey.data(), m_sealKey.size(), kSealKeyId, kKdfContext, secret->data());
  crypto_kdf_derive_from_key(m_subjectKey.data(), m_subjectKey.size(), kSubjectKeyId, kKdfContext, secret->data());
}

FederationWire::~FederationWire() {
  sodium_memzero(m_sealKey.data(), m_sealKey.size());
  sodium_memzero(m_subjectKey.data(), m_subjectKey.size());
}

std::string FederationWire::Subject(std::string_view name) const {
  if (!m_keyed) return SubjectFor(m_prefix, name);
  std::uint8_t hash[kSubjectHashSize];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                     m_subjectKey.data(), m_subjectKey.size());
  return m_prefix + "." + Hex(hash, sizeof hash);
}

std::string FederationWire::SubjectOn(Channel channel, std::string_view name) const {
  const std::string subject = Subject(name);
  if (channel == Channel::Update) return subject;
  // The name's token after "<prefix>.retained", one token more than any update's.
  return m_prefix + kRequestToken + subject.substr(m_prefix.size());
}

std::string FederationWire::RequestSubject(std::string_view name) const { return SubjectOn(Channel::Request, name); }

std::string FederationWire::RequestSubjects() const { return m_prefix + kRequestToken + ".*"; }

FederationWire::Outgoing FederationWire::Encode(const ens::EnsMessage& update, std::uint64_t nowMs) {
  return EncodeOn(Channel::Update, update, nowMs);
}

FederationWire::Outgoing FederationWire::EncodeRequest(std::string_view name, std::uint64_t nowMs) {
  // A name alone: no value, no sender.
  const ens::EnsMessage ask = ens::MakeUpdate(std::string(name).c_str(), "", sockaddr_in{});
  return EncodeOn(Channel::Request, ask, nowMs);
}

template <typename Sealed>
void FederationWire::StartSealed(Sealed& message, std::uint8_t version, std::uint64_t nowMs) {
  std::memcpy(message.magic, kMagic, sizeof kMagic);
  message.version = version;
  std::memcpy(message.origin, m_origin.data(), sizeof message.origin);
  PutBigEndian(message.sequence, ++m_sequence);
  PutBigEndian(message.sentAtMs, nowMs);
  // Unique under the key without a system call per message: this start's
  // random prefix, then the sequence number.
  std::memcpy(message.nonce, m_noncePrefix.data(), m_noncePrefix.size());
  std::memcpy(message.nonce + m_noncePrefix.size(), message.sequence, sizeof message.sequence);
}

FederationWire::Outgoing FederationWire::EncodeOn(Channel channel, const ens::EnsMessage& update,
                                                  std::uint64_t nowMs) {
  const FederatedUpdate plain = MakeFederatedUpdate(m_origin, update);
  // Of the name as it travels: at most 49 bytes, up to its NUL.
  Outgoing out{SubjectOn(channel, ens::ReadText(plain.update.eventName)), {}, 0};
  if (!m_keyed) {
    std::memcpy(out.bytes.data(), &plain, sizeof plain);
    out.length = sizeof plain;
    return out;
  }
  SealedUpdate message{};
  StartSealed(message, kSealedVersion, nowMs);
  const std::string data = AdditionalData(message, out.subject);
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      message.sealed, nullptr, reinterpret_cast<const unsigned char*>(&plain.update), sizeof plain.update,
      reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, message.nonce, m_sealKey.data());
  std::memcpy(out.bytes.data(), &message, sizeof message);
  out.length = sizeof message;
  return out;
}

FederationWire::Incoming FederationWire::Open(Channel channel, std::string_view subject, const void* bytes,
                                              std::size_t length, std::uint64_t& sequence,
                                              std::uint64_t& sentAtMs) const {
  Incoming in;
  if (!m_keyed) {
    const auto parsed = ParseFederatedUpdate(bytes, length);
    const auto name =
        NameForSubject(channel == Channel::Update ? m_prefix : m_prefix + kRequestToken, subject);
    if (!parsed || !name || ens::ReadText(parsed->update.eventName) != *name) {
      in.refusal = Refusal::Malformed;
      return in;
    }
    std::memcpy(in.origin.data(), parsed->origin, in.origin.size());
    in.update = parsed->update;
    return in;
  }
  // Anything that is not a sealed message of our size, an unsealed one
  // included, is one nobody with the key made.
  SealedUpdate message;
  if (length != sizeof message) {
    in.refusal = Refusal::Unauthentic;
    return in;
  }
  std::memcpy(&message, bytes, sizeof message);
  ens::EnsMessage update;
  const std::string data = AdditionalData(message, subject);
  if (std::memcmp(message.magic, kMagic, sizeof kMagic) != 0 || message.version != kSealedVersion ||
      crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(&update), nullptr, nullptr,
                                                 message.sealed, sizeof message.sealed,
                                                 reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                                 message.nonce, m_sealKey.data()) != 0) {
    in.refusal = Refusal::Unauthentic;
    return in;
  }
  // Made with the key, so by one of us; checked all the same.
  const auto clean = CleanUpdate(update);
  if (!clean || SubjectOn(channel, ens::ReadText(clean->eventName)) != subject) {
    in.refusal = Refusal::Malformed;
    return in;
  }
  std::memcpy(in.origin.data(), message.origin, in.origin.size());
  in.update = *clean;
  sequence = GetBigEndian(message.sequence);
  sentAtMs = GetBigEndian(message.sentAtMs);
  return in;
}

FederationWire::Incoming FederationWire::Read(std::string_view subject, const void* bytes, std::size_t length,
                                              std::uint64_t nowMs) {
  return ReadOn(Channel::Update, subject, bytes, length, nowMs);
}

FederationWire::Incoming FederationWire::ReadRequest(std::string_view subject, const void* bytes, std::size_t length,
                                                     std::uint64_t nowMs) {
  return ReadOn(Channel::Request, subject, bytes, length, nowMs);
}

FederationWire::Incoming FederationWire::ReadOn(Channel channel, std::string_view subject, const void* bytes,
                                                std::size_t length, std::uint64_t nowMs) {
  std::uint64_t sequence = 0, sentAtMs = 0;
  Incoming in = Open(channel, subject, bytes, length, sequence, sentAtMs);
  Admit(in, sequence, sentAtMs, nowMs);
  return in;
}

FederationWire::Outgoing FederationWire::EncodeAnswer(std::string_view inbox, const ens::EnsMessage& update,
                                                      std::uint64_t keptAtMs, std::uint64_t nowMs) {
  const FederatedUpdate plain = MakeFederatedUpdate(m_origin, update);
  Outgoing out{std::string(inbox), {}, 0};
  if (!m_keyed) {
    FederatedAnswer answer{};
    std::memcpy(answer.magic, kMagic, sizeof kMagic);
    answer.version = kPlainAnswerVersion;
    std::memcpy(answer.origin, m_origin.data(), sizeof answer.origin);
    PutBigEndian(answer.keptAtMs, keptAtMs);
    answer.update = plain.update;
    std::memcpy(out.bytes.data(), &answer, sizeof answer);
    out.length = sizeof answer;
    return out;
  }
  SealedAnswer message{};
  StartSealed(message, kSealedAnswerVersion, nowMs);
  std::uint8_t content[kStampSize + sizeof(ens::EnsMessage)];
  std::uint8_t stamp[kStampSize];
  PutBigEndian(stamp, keptAtMs);
  std::memcpy(content, stamp, kStampSize);
  std::memcpy(content + kStampSize, &plain.update, sizeof plain.update);
  const std::string data = AdditionalData(message, out.subject);
  crypto_aead_xchacha20poly1305_ietf_encrypt(message.sealed, nullptr, content, sizeof content,
                                             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                             nullptr, message.nonce, m_sealKey.data());
  std::memcpy(out.bytes.data(), &message, sizeof message);
  out.length = sizeof message;
  return out;
}

FederationWire::Incoming FederationWire::OpenAnswer(std::string_view inbox, const void* bytes, std::size_t length,
                                                    std::uint64_t& sequence, std::uint64_t& sentAtMs) const {
  Incoming in;
  ens::EnsMessage update;
  std::uint8_t stamp[kStampSize];
  if (!m_keyed) {
    FederatedAnswer answer;
    if (length != sizeof answer) {
      in.refusal = Refusal::Malformed;
      return in;
    }
    std::memcpy(&answer, bytes, sizeof answer);
    if (std::memcmp(answer.magic, kMagic, sizeof kMagic) != 0 || answer.version != kPlainAnswerVersion) {
      in.refusal = Refusal::Malformed;
      return in;
    }
    std::memcpy(in.origin.data(), answer.origin, in.origin.size());
    std::memcpy(stamp, answer.keptAtMs, kStampSize);
    update = answer.update;
  } else {
    SealedAnswer message;
    if (length != sizeof message) {
      in.refusal = Refusal::Unauthentic;
      return in;
    }
    std::memcpy(&message, bytes, sizeof message);
    std::uint8_t content[kStampSize + sizeof(ens::EnsMessage)];
    const std::string data = AdditionalData(message, inbox);
    if (std::memcmp(message.magic, kMagic, sizeof kMagic) != 0 || message.version != kSealedAnswerVersion ||
        crypto_aead_xchacha20poly1305_ietf_decrypt(content, nullptr, nullptr, message.sealed, sizeof message.sealed,
                                                   reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                                   message.nonce, m_sealKey.data()) != 0) {
      in.refusal = Refusal::Unauthentic;
      return in;
    }
    std::memcpy(in.origin.data(), message.origin, in.origin.size());
    std::memcpy(stamp, content, kStampSize);
    std::memcpy(&update, content + kStampSize, sizeof update);
    sequence = GetBigEndian(message.sequence);
    sentAtMs = GetBigEndian(message.sentAtMs);
  }
  const auto clean = CleanUpdate(update);
  if (!clean) {
    in.refusal = Refusal::Malformed;
    return in;
  }
  in.update = *clean;
  in.keptAtMs = GetBigEndian(stamp);
  return in;
}

FederationWire::Incoming FederationWire::ReadAnswer(std::string_view inbox, const void* bytes, std::size_t length,
                                                    std::uint64_t nowMs) {
  std::uint64_t sequence = 0, sentAtMs = 0;
  Incoming in = OpenAnswer(inbox, bytes, length, sequence, sentAtMs);
  Admit(in, sequence, sentAtMs, nowMs);
  return in;
}

void FederationWire::Admit(Incoming& in, std::uint64_t sequence, std::uint64_t sentAtMs, std::uint64_t nowMs) {
  if (in.refusal != Refusal::None || !m_keyed || in.origin == m_origin) return;
  switch (m_guard.Admit(in.origin, sequence, sentAtMs, nowMs)) {
    case ReplayGuard::Verdict::New:
      break;
    case ReplayGuard::Verdict::Replayed:
      in.refusal = Refusal::Replayed;
      break;
    case ReplayGuard::Verdict::Stale:
      in.refusal = Refusal::Stale;
      break;
  }
}

}  // namespace ens_server
