/*
 * Turns updates, requests for a name and the answers to them into messages for the cluster, and
 * checks those that come in. FederationWire picks subjects and sequence numbers, while one
 * WireFormat, chosen in the constructor by whether there is a key, lays out the bytes, plain or
 * sealed. Going out, the subject is settled before the format runs, because a sealed message is
 * bound to it. Coming in, the format yields an Opened, and Admit decides on it: first the record,
 * then its subject, then the replay guard.
 */
#include "ens_server/federation_wire.h"

#include <sodium.h>

#include <cstring>
#include <memory>

namespace ens_server {
namespace {

constexpr std::uint8_t kMagic[4] = {'E', 'N', 'S', 'F'};
// 1 and 2 were the same without a number per name.
constexpr std::uint8_t kPlainVersion = 5;
constexpr std::uint8_t kSealedVersion = 6;
// Updates and answers, plain or sealed, each have a version byte of their own, and a parser
// accepts just the one it expects, so an answer cannot pass for an update. A request travels under
// the update's version.
constexpr std::uint8_t kPlainAnswerVersion = 3;
constexpr std::uint8_t kSealedAnswerVersion = 4;
constexpr char kRequestToken[] = ".retained";
constexpr char kHex[] = "0123456789abcdef";
// Subkeys of the federation key, one per use.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "ENSfeder";
// Sealing and subject hashing each get their own key from the one secret. Servers must agree on
// both numbers and on the context, or they neither meet on the same subjects nor open each other's
// messages.
constexpr std::uint64_t kSealKeyId = 1;
constexpr std::uint64_t kSubjectKeyId = 2;
// A subject's keyed hash: 128 bits, 32 hex digits.
constexpr std::size_t kSubjectHashSize = 16;
// Everything ahead of the ciphertext: it travels readable, but the tag covers it. The same offset
// is used for SealedAnswer, so its header must be as long as SealedUpdate's.
constexpr std::size_t kHeaderSize = offsetof(SealedUpdate, sealed);
constexpr std::size_t kStampSize = 8;

static_assert(sizeof(SealedUpdate::nonce) == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
// The 24 bytes of nonce are a random prefix of 16 and a count of 8. The count has the width of a
// sequence number but is not one.
static_assert(sizeof(SealedUpdate::nonce) == kNoncePrefixSize + sizeof(SealedUpdate::sequence));
static_assert(kAuthTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(sizeof(FederationSecret) == crypto_kdf_KEYBYTES);
// m_sealKey and m_subjectKey are arrays of 32 bytes, and the cipher reads its key without being
// told a length.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32 && crypto_generichash_KEYBYTES_MAX >= 32);
static_assert(kSubjectHashSize >= crypto_generichash_BYTES_MIN && kSubjectHashSize <= crypto_generichash_BYTES_MAX);

// Lowercase only, as Hex writes it: if 'A' were accepted too, several subjects would stand for one
// name. Returns -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Gives the same bytes on hosts of either byte order: 258 becomes six zero bytes, then 1 and 2.
// GetBigEndian undoes it.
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
  // The header's length is fixed, so the subject can follow without a separator and still be told
  // apart from it. Sender and receiver must build this string byte for byte alike, or the tag does
  // not match.
  std::string data(reinterpret_cast<const char*>(&message), kHeaderSize);
  data += subject;
  return data;
}

// The parts of an update that travel, rebuilt; nothing for a record that is
// not a well-formed Update.
std::optional<ens::EnsMessage> CleanUpdate(const ens::EnsMessage& update) {
  if (update.messageType != static_cast<std::uint8_t>(ens::EnsMessageType::Update)) return std::nullopt;
  // Both text fields must end within their arrays before they are handled as C strings, and a
  // record from the cluster gives no such promise by itself. An empty name is refused here too.
  if (!ens::HasTerminator(update.eventName) || update.eventName[0] == '\0') return std::nullopt;
  if (!ens::HasTerminator(update.eventValue)) return std::nullopt;
  return ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
}

}  // namespace

// Two lowercase digits per byte, the high half first: 0x4F gives "4f".
std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

// There is no default case, so that a compiler can warn when a new Refusal gets no name here.
// None, kCount and values outside the enumeration all end as "none".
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
    case Refusal::OutOfOrder:
      return "out_of_order";
  }
  return "none";
}

FederatedUpdate MakeFederatedUpdate(const ServerId& origin, std::uint64_t sequence, const ens::EnsMessage& update) {
  // Zeroed first, so that bytes the assignments below do not reach travel as zeros and not as
  // leftovers of the stack.
  FederatedUpdate message{};
  std::memcpy(message.magic, kMagic, sizeof kMagic);
  message.version = kPlainVersion;
  std::memcpy(message.origin, origin.data(), sizeof message.origin);
  // Callers must number from 1, since ParseFederatedUpdate refuses 0.
  PutBigEndian(message.sequence, sequence);
  message.update = ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
  return message;
}

std::optional<FederatedUpdate> ParseFederatedUpdate(const void* bytes, std::size_t length) {
  // The exact length makes the copy below fit. Copying, instead of casting the pointer, lets the
  // received bytes lie at any alignment.
  if (length != sizeof(FederatedUpdate)) return std::nullopt;
  FederatedUpdate message;
  std::memcpy(&message, bytes, sizeof message);
  if (std::memcmp(message.magic, kMagic, sizeof kMagic) != 0 || message.version != kPlainVersion ||
      GetBigEndian(message.sequence) == 0)
    return std::nullopt;
  const auto update = CleanUpdate(message.update);
  if (!update) return std::nullopt;
  message.update = *update;
  return message;
}

// Hex keeps a name's dots, spaces and wildcards from being read as part of the subject's
// structure: prefix "ens" and name "a.b" give "ens.612e62".
std::string SubjectFor(std::string_view prefix, std::string_view name) {
  std::string subject(prefix);
  subject += '.';
  subject += Hex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  return subject;
}

// Undoes SubjectFor: under prefix "ens", "ens.6162" gives "ab", while "ens.616" (odd length),
// "ens.6A" (uppercase) and "ens." (no name) give nothing. It serves plain subjects only, since a
// keyed token is a hash.
std::optional<std::string> NameForSubject(std::string_view prefix, std::string_view subject) {
  if (subject.size() <= prefix.size() + 1 || subject.substr(0, prefix.size()) != prefix ||
      subject[prefix.size()] != '.')
    return std::nullopt;
  const std::string_view hex = subject.substr(prefix.size() + 1);
  // The name needs one byte of its field for the NUL, so a length equal to kTextFieldSize is
  // already too long.
  if (hex.size() % 2 != 0 || hex.size() / 2 >= ens::kTextFieldSize) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    // A 00 pair would put a NUL inside the name, which would then end early when read as text and
    // pass for a shorter one.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
  }
  return name;
}

bool IsValidPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 64) return false;
  // Starts true so that a leading dot meets an empty token. "ens.eu-1" passes; ".ens" and
  // "ens..eu" fail in the loop, and "ens." fails at the final return.
  bool tokenEmpty = true;
  for (const char c : prefix) {
    if (c == '.') {
      if (tokenEmpty) return false;
      tokenEmpty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      tokenEmpty = false;
    } else {
      // This keeps out '*' and '>', which NATS takes as wildcards in a subscription, and white
      // space.
      return false;
    }
  }
  return !tokenEmpty;
}

// What a format makes of a message from the cluster: an update (or a
// request's name) as it came, not yet checked as a record.
struct Opened {
  Refusal refusal = Refusal::None;
  ServerId origin{};
  ens::EnsMessage update{};
  std::uint64_t keptAtMs = 0;  // an answer's
  std::uint64_t sequence = 0;  // 0: a plain answer, which has none
  std::optional<std::uint64_t> sentAtMs;  // the origin's clock, where the format has it
};

// The byte layout behind FederationWire, which works through this interface alone. The Encode
// methods write a whole message to out and are not told its size, so the buffer must hold the
// largest one. The Open methods need not judge the record or whether it fits its subject, because
// Admit does that for both formats.
class WireFormat {
 public:
  virtual ~WireFormat() = default;
  virtual bool keyed() const = 0;
  // The subject's token for the name, after the prefix.
  virtual std::string Token(std::string_view name) const = 0;
  // An update, or a request (an update with only its name), on subject;
  // returns its length in out.
  virtual std::size_t Encode(const ens::EnsMessage& update, std::uint64_t sequence, std::string_view subject,
                             std::uint64_t nowMs, std::uint8_t* out) = 0;
  virtual std::size_t EncodeAnswer(const ens::EnsMessage& update, std::uint64_t keptAtMs, std::uint64_t sequence,
                                   std::string_view inbox, std::uint64_t nowMs, std::uint8_t* out) = 0;
  virtual Opened Open(std::string_view subject, const void* bytes, std::size_t length) const = 0;
  virtual Opened OpenAnswer(std::string_view inbox, const void* bytes, std::size_t length) const = 0;
};

namespace {

Opened Refused(Refusal refusal) {
  Opened opened;
  opened.refusal = refusal;
  return opened;
}

// Anyone on the cluster reads and writes these.
class PlainFormat final : public WireFormat {
 public:
  explicit PlainFormat(const ServerId& origin) : m_origin(origin) {}

  bool keyed() const override { return false; }

  std::string Token(std::string_view name) const override {
    return Hex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  }

  // Subject and time go unused, as a plain message has no field for either.
  std::size_t Encode(const ens::EnsMessage& update, std::uint64_t sequence, std::string_view, std::uint64_t,
                     std::uint8_t* out) override {
    const FederatedUpdate message = MakeFederatedUpdate(m_origin, sequence, update);
    std::memcpy(out, &message, sizeof message);
    return sizeof message;
  }

  // The plain answer has no field for the sequence, so it is dropped; OpenAnswer leaves it 0, and
  // Admit then does not consult the replay guard.
  std::size_t EncodeAnswer(const ens::EnsMessage& update, std::uint64_t keptAtMs, std::uint64_t, std::string_view,
                           std::uint64_t, std::uint8_t* out) override {
    FederatedAnswer answer{};
    std::memcpy(answer.magic, kMagic, sizeof kMagic);
    answer.version = kPlainAnswerVersion;
    std::memcpy(answer.origin, m_origin.data(), sizeof answer.origin);
    PutBigEndian(answer.keptAtMs, keptAtMs);
    answer.update = ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
    std::memcpy(out, &answer, sizeof answer);
    return sizeof answer;
  }

  Opened Open(std::string_view, const void* bytes, std::size_t length) const override {
    const auto parsed = ParseFederatedUpdate(bytes, length);
    if (!parsed) return Refused(Refusal::Malformed);
    Opened opened;
    std::memcpy(opened.origin.data(), parsed->origin, opened.origin.size());
    opened.sequence = GetBigEndian(parsed->sequence);
    opened.update = parsed->update;
    return opened;
  }

  Opened OpenAnswer(std::string_view, const void* bytes, std::size_t length) const override {
    FederatedAnswer answer;
    if (length != sizeof answer) return Refused(Refusal::Malformed);
    std::memcpy(&answer, bytes, sizeof answer);
    if (std::memcmp(answer.magic, kMagic, sizeof kMagic) != 0 || answer.version != kPlainAnswerVersion)
      return Refused(Refusal::Malformed);
    Opened opened;
    std::memcpy(opened.origin.data(), answer.origin, opened.origin.size());
    opened.keptAtMs = GetBigEndian(answer.keptAtMs);
    // Taken as it came, with its terminators unchecked: Admit puts it through CleanUpdate before
    // its text is read.
    opened.update = answer.update;
    return opened;
  }

 private:
  const ServerId m_origin;
};

// Only holders of the key read or make these: anything else, an unsealed
// message of the right form included, is refused as unauthentic.
class SealedFormat final : public WireFormat {
 public:
  SealedFormat(const FederationSecret& secret, const ServerId& origin) : m_origin(origin) {
    // Once per process, whoever comes first; Start() has told if it failed.
    [[maybe_unused]] const int ready = sodium_init();
    // Drawn anew for each object because m_sealed starts at 0 again. Without it, a restart under
    // the same key would repeat nonces, which breaks both the secrecy and the tags of this cipher.
    randombytes_buf(m_noncePrefix.data(), m_noncePrefix.size());
    crypto_kdf_derive_from_key(m_sealKey.data(), m_sealKey.size(), kSealKeyId, kKdfContext, secret.data());
    crypto_kdf_derive_from_key(m_subjectKey.data(), m_subjectKey.size(), kSubjectKeyId, kKdfContext, secret.data());
  }

  ~SealedFormat() override {
    // A plain memset of arrays about to die could be optimised away; sodium_memzero is not.
    sodium_memzero(m_sealKey.data(), m_sealKey.size());
    sodium_memzero(m_subjectKey.data(), m_subjectKey.size());
  }

  bool keyed() const override { return true; }

  // NATS has to see the subject in the clear, so it carries a keyed hash and not the name itself.
  // The same key and name give the same 32 digits on each server, so publisher and subscriber meet
  // without agreeing on anything more.
  std::string Token(std::string_view name) const override {
    std::uint8_t hash[kSubjectHashSize];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                       m_subjectKey.data(), m_subjectKey.size());
    return Hex(hash, sizeof hash);
  }

  std::size_t Encode(const ens::EnsMessage& update, std::uint64_t sequence, std::string_view subject,
                     std::uint64_t nowMs, std::uint8_t* out) override {
    const ens::EnsMessage clean = ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
    SealedUpdate message{};
    // Start must come before Seal: the tag covers the header and the cipher uses its nonce, so
    // both have to be final. A header field changed after sealing would make receivers refuse the
    // message.
    Start(message, kSealedVersion, sequence, nowMs);
    Seal(message, subject, &clean, sizeof clean);
    std::memcpy(out, &message, sizeof message);
    return sizeof message;
  }

  std::size_t EncodeAnswer(const ens::EnsMessage& update, std::uint64_t keptAtMs, std::uint64_t sequence,
                           std::string_view inbox, std::uint64_t nowMs, std::uint8_t* out) override {
    SealedAnswer message{};
    Start(message, kSealedAnswerVersion, sequence, nowMs);
    std::uint8_t content[kStampSize + sizeof(ens::EnsMessage)];
    std::uint8_t stamp[kStampSize];
    PutBigEndian(stamp, keptAtMs);
    // The kept time is sealed along with the record: bytes 0 to 7 hold it in big-endian order, and
    // the update begins at byte 8. OpenAnswer splits the content at the same place.
    std::memcpy(content, stamp, kStampSize);
    const ens::EnsMessage clean = ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
    std::memcpy(content + kStampSize, &clean, sizeof clean);
    Seal(message, inbox, content, sizeof content);
    std::memcpy(out, &message, sizeof message);
    return sizeof message;
  }

  Opened Open(std::string_view subject, const void* bytes, std::size_t length) const override {
    SealedUpdate message;
    ens::EnsMessage update;
    // A wrong length, version, key or subject all come out as Unauthentic, with no word of which
    // it was. The two locals are uninitialised until Unseal fills them, so they are read only
    // after it succeeds.
    if (!Unseal(message, kSealedVersion, subject, bytes, length, &update)) return Refused(Refusal::Unauthentic);
    Opened opened = Header(message);
    opened.update = update;
    return opened;
  }

  Opened OpenAnswer(std::string_view inbox, const void* bytes, std::size_t length) const override {
    SealedAnswer message;
    std::uint8_t content[kStampSize + sizeof(ens::EnsMessage)];
    if (!Unseal(message, kSealedAnswerVersion, inbox, bytes, length, content)) return Refused(Refusal::Unauthentic);
    Opened opened = Header(message);
    std::uint8_t stamp[kStampSize];
    std::memcpy(stamp, content, kStampSize);
    opened.keptAtMs = GetBigEndian(stamp);
    std::memcpy(&opened.update, content + kStampSize, sizeof opened.update);
    return opened;
  }

 private:
  // The header, with the next nonce.
  template <typename Sealed>
  void Start(Sealed& message, std::uint8_t version, std::uint64_t sequence, std::uint64_t nowMs) {
    std::memcpy(message.magic, kMagic, sizeof kMagic);
    message.version = version;
    std::memcpy(message.origin, m_origin.data(), sizeof message.origin);
    PutBigEndian(message.sequence, sequence);
    PutBigEndian(message.sentAtMs, nowMs);
    // Unique under the key without a system call per message: this start's
    // random prefix, then a count of every message sealed. Not the sequence
    // number, which each name has its own of, and which a message the
    // cluster refused gives to the next.
    std::uint8_t count[8];
    // Raised before use, so the first message has count 1. Updates, requests and answers draw on
    // this one counter because they are all sealed with m_sealKey, under which no nonce may come
    // twice.
    PutBigEndian(count, ++m_sealed);
    std::memcpy(message.nonce, m_noncePrefix.data(), m_noncePrefix.size());
    std::memcpy(message.nonce + m_noncePrefix.size(), count, sizeof count);
  }

  template <typename Sealed>
  void Seal(Sealed& message, std::string_view subject, const void* content, std::size_t length) const {
    static_assert(sizeof message.sealed >= kAuthTagSize);
    const std::string data = AdditionalData(message, subject);
    // Writes the ciphertext and, right behind it, the tag. The length must therefore be the size
    // of the sealed field less the tag, as Unseal opens the field as a whole.
    crypto_aead_xchacha20poly1305_ietf_encrypt(message.sealed, nullptr, static_cast<const unsigned char*>(content),
                                               length, reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size(), nullptr, message.nonce, m_sealKey.data());
  }

  // The message's content into `content` (sizeof sealed - tag), if it is a
  // sealed message of the version under our key and subject.
  template <typename Sealed>
  bool Unseal(Sealed& message, std::uint8_t version, std::string_view subject, const void* bytes, std::size_t length,
              void* content) const {
    if (length != sizeof message) return false;
    std::memcpy(&message, bytes, sizeof message);
    const std::string data = AdditionalData(message, subject);
    // The cheap comparisons come first, and when one fails nothing is decrypted. Until decryption
    // succeeds, the header copied into message is only what the sender claims.
    return std::memcmp(message.magic, kMagic, sizeof kMagic) == 0 && message.version == version &&
           crypto_aead_xchacha20poly1305_ietf_decrypt(static_cast<unsigned char*>(content), nullptr, nullptr,
                                                      message.sealed, sizeof message.sealed,
                                                      reinterpret_cast<const unsigned char*>(data.data()),
                                                      data.size(), message.nonce, m_sealKey.data()) == 0;
  }

  // For use after Unseal has returned true, when the tag has vouched for these fields.
  template <typename Sealed>
  static Opened Header(const Sealed& message) {
    Opened opened;
    std::memcpy(opened.origin.data(), message.origin, opened.origin.size());
    opened.sequence = GetBigEndian(message.sequence);
    opened.sentAtMs = GetBigEndian(message.sentAtMs);
    return opened;
  }

  const ServerId m_origin;
  std::array<std::uint8_t, 32> m_sealKey{};
  std::array<std::uint8_t, 32> m_subjectKey{};
  std::array<std::uint8_t, kNoncePrefixSize> m_noncePrefix{};
  // A plain integer, so calls that seal through one object must not overlap: two threads that got
  // the same count would use one nonce twice.
  std::uint64_t m_sealed = 0;
};

// The only place where the key's presence matters: FederationWire runs the same steps with either
// format.
std::unique_ptr<WireFormat> MakeFormat(const std::optional<FederationSecret>& secret, const ServerId& origin) {
  if (secret) return std::make_unique<SealedFormat>(*secret, origin);
  return std::make_unique<PlainFormat>(origin);
}

}  // namespace

FederationWire::FederationWire(std::string prefix, const std::optional<FederationSecret>& secret,
                               const ServerId& origin, ReplayMemory* memory)
    : m_prefix(std::move(prefix)), m_origin(origin), m_format(MakeFormat(secret, origin)), m_guard(memory) {}

// Defaulted here, where WireFormat is a complete type, since deleting the format through its
// pointer needs the whole definition.
FederationWire::~FederationWire() = default;

bool FederationWire::keyed() const { return m_format->keyed(); }

std::string FederationWire::Subject(std::string_view name) const { return m_prefix + "." + m_format->Token(name); }

std::string FederationWire::SubjectOn(Channel channel, std::string_view name) const {
  // A request's: the name's token after "<prefix>.retained", one token more
  // than any update's.
  return m_prefix + (channel == Channel::Update ? "" : kRequestToken) + "." + m_format->Token(name);
}

std::string FederationWire::RequestSubject(std::string_view name) const { return SubjectOn(Channel::Request, name); }

// '*' matches exactly one token: with prefix "ens" this takes in "ens.retained.6162", but not the
// update subject "ens.6162".
std::string FederationWire::RequestSubjects() const { return m_prefix + kRequestToken + ".*"; }

FederationWire::Outgoing FederationWire::Encode(const ens::EnsMessage& update, std::uint64_t nowMs) {
  return EncodeOn(Channel::Update, update, nowMs);
}

FederationWire::Outgoing FederationWire::EncodeRequest(std::string_view name, std::uint64_t nowMs) {
  // A name alone: no value, no sender.
  const ens::EnsMessage ask = ens::MakeUpdate(std::string(name).c_str(), "", sockaddr_in{});
  return EncodeOn(Channel::Request, ask, nowMs);
}

FederationWire::Outgoing FederationWire::EncodeOn(Channel channel, const ens::EnsMessage& update,
                                                  std::uint64_t nowMs) {
  // Of the name as it travels: at most 49 bytes, up to its NUL.
  const ens::EnsMessage clean = ens::MakeUpdate(update.eventName, update.eventValue, update.senderAddress);
  // The name is read back from the rebuilt record, so an overlong one is counted, hashed and sent
  // in the same shortened form. Admit derives the subject from the name it receives and would
  // refuse the message if the two differed.
  const std::string name = ens::ReadText(clean.eventName);
  Outgoing out;
  std::uint64_t sequence = 0;
  if (channel == Channel::Update) {
    // Each name has its own count, so a server that follows a few names sees no gaps caused by the
    // others. The entry is made on first use with number 1, and it keeps the subject so that the
    // token is not computed again for each update.
    Sending& sending = m_sequences[name];
    if (sending.subject.empty()) sending.subject = SubjectOn(channel, name);
    out.subject = sending.subject;
    sequence = ++sending.sequence;
  } else {
    out.subject = SubjectOn(channel, name);
    // One count for the requests of all names, matching the single "r" stream that Admit checks
    // them in.
    sequence = ++m_requestSequence;
  }
  out.length = m_format->Encode(clean, sequence, out.subject, nowMs, out.bytes.data());
  return out;
}

FederationWire::Outgoing FederationWire::EncodeAnswer(std::string_view inbox, const ens::EnsMessage& update,
                                                      std::uint64_t keptAtMs, std::uint64_t nowMs) {
  Outgoing out{std::string(inbox), {}, 0};
  // The inbox stands where the subject does in the tag, so a sealed answer opens only under the
  // inbox it was made for.
  out.length = m_format->EncodeAnswer(update, keptAtMs, ++m_answerSequence, inbox, nowMs, out.bytes.data());
  return out;
}

FederationWire::Incoming FederationWire::Read(std::string_view subject, const void* bytes, std::size_t length,
                                              std::uint64_t nowMs, std::uint64_t since) {
  return ReadOn(Channel::Update, subject, bytes, length, nowMs, since);
}

FederationWire::Incoming FederationWire::Read(const Subscribed& subscribed, std::string_view subject,
                                              const void* bytes, std::size_t length, std::uint64_t nowMs) {
  // With the subscription at hand, Admit compares the name and subject stored in it and need not
  // derive the token for every message.
  return Admit(m_format->Open(subject, bytes, length), Channel::Update, subject, nowMs, subscribed.since, &subscribed);
}

FederationWire::Incoming FederationWire::ReadRequest(std::string_view subject, const void* bytes, std::size_t length,
                                                     std::uint64_t nowMs) {
  return ReadOn(Channel::Request, subject, bytes, length, nowMs, 0);
}

FederationWire::Incoming FederationWire::ReadOn(Channel channel, std::string_view subject, const void* bytes,
                                                std::size_t length, std::uint64_t nowMs, std::uint64_t since) {
  return Admit(m_format->Open(subject, bytes, length), channel, subject, nowMs, since);
}

FederationWire::Incoming FederationWire::ReadAnswer(std::string_view inbox, const void* bytes, std::size_t length,
                                                    std::uint64_t nowMs) {
  // There is no channel to pass: an inbox does not tell the name, so Admit has no subject to
  // compare it with.
  return Admit(m_format->OpenAnswer(inbox, bytes, length), std::nullopt, inbox, nowMs, 0);
}

// The last step of every read. Only a message with a well-formed record on the right subject
// reaches m_guard, so one refused earlier cannot move the guard's numbers. Refusals made before
// that leave origin and update unset, whereas Replayed, OutOfOrder and Stale come back with both
// filled in.
FederationWire::Incoming FederationWire::Admit(Opened opened, std::optional<Channel> channel,
                                               std::string_view subject, std::uint64_t nowMs, std::uint64_t since,
                                               const Subscribed* known) {
  Incoming in;
  in.refusal = opened.refusal;
  if (in.refusal != Refusal::None) return in;
  // Made with the key, so by one of us; checked all the same.
  const auto clean = CleanUpdate(opened.update);
  const auto onItsSubject = [&] {
    if (known) return subject == known->subject && ens::ReadText(clean->eventName) == known->name;
    return !channel || SubjectOn(*channel, ens::ReadText(clean->eventName)) == subject;
  };
  // The order matters: onItsSubject reads through clean, so it may run only once clean is known to
  // hold a record.
  if (!clean || !onItsSubject()) {
    in.refusal = Refusal::Malformed;
    return in;
  }
  in.origin = opened.origin;
  in.update = *clean;
  in.keptAtMs = opened.keptAtMs;
  // Our own messages return here with no refusal and their origin set, by which a caller can tell
  // them. Neither they nor the unnumbered plain answers touch the guard.
  if (opened.sequence == 0 || in.origin == m_origin) return in;
  // A stream per name for updates; requests and answers are numbered apart.
  // The first letter keeps a name from ever being taken for either.
  const std::string stream = channel == Channel::Update ? "u" + ens::ReadText(in.update.eventName)
                             : channel                  ? std::string("r")
                                                        : std::string("a");
  // A plain update has no sending time, so nowMs stands in and its age comes out as zero. Requests
  // and answers come with since 0.
  const auto admission =
      m_guard.Admit(in.origin, stream, opened.sequence, opened.sentAtMs.value_or(nowMs), nowMs, since);
  switch (admission.verdict) {
    case ReplayGuard::Verdict::New:
      // Set for an accepted message alone; the other verdicts leave it at its default.
      in.lost = admission.lost;
      break;
    case ReplayGuard::Verdict::Replayed:
      in.refusal = Refusal::Replayed;
      break;
    case ReplayGuard::Verdict::OutOfOrder:
      in.refusal = Refusal::OutOfOrder;
      break;
    case ReplayGuard::Verdict::Stale:
      in.refusal = Refusal::Stale;
      break;
  }
  return in;
}

}  // namespace ens_server
