// What the federation puts on the NATS cluster and reads from it: the
// records, the subjects, and with a federation key their sealing. The one
// place these bytes are built and checked.
//
// Without a key a message is a FederatedUpdate on "<prefix>.<hex of the
// name>": anyone on the cluster reads it and can write one. With a key it is
// a SealedUpdate on "<prefix>.<hex of a keyed hash of the name>": the update
// is encrypted, and the header and the subject are authenticated with it
// (XChaCha20-Poly1305), so only holders of the key read or make one.
//
// Either way each update carries its origin and a sequence number: the
// origin numbers its updates of each name from 1 (and its requests, on
// their own), so that a receiver, which hears only the names it follows,
// refuses one that comes twice or after a later one, and counts the numbers
// it never got as lost. Sealed, the header's clock also lets it refuse a
// replay captured long ago.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ens_server/replay_guard.h"
#include "notification_core/wire_records.h"

namespace ens_server {

// The update as the publisher's server built it (name, value, the
// publisher's address), the server it came from and its number there.
struct FederatedUpdate {
  std::uint8_t magic[4];  // "ENSF"
  std::uint8_t version;   // 5
  std::uint8_t reserved[3];
  std::uint8_t origin[8];
  std::uint8_t sequence[8];  // big-endian; 1 for the origin's first of the name
  ens::EnsMessage update;
};
static_assert(sizeof(FederatedUpdate) == 144);
static_assert(offsetof(FederatedUpdate, origin) == 8);
static_assert(offsetof(FederatedUpdate, sequence) == 16);
static_assert(offsetof(FederatedUpdate, update) == 24);

inline constexpr std::size_t kAuthTagSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kNoncePrefixSize = 16;  // random per start; the sequence number follows

// The same update sealed with the federation key. Everything before
// `sealed` travels in the clear and is authenticated, with the subject.
struct SealedUpdate {
  std::uint8_t magic[4];  // "ENSF"
  std::uint8_t version;   // 6
  std::uint8_t reserved[3];
  std::uint8_t origin[8];
  std::uint8_t sequence[8];  // as FederatedUpdate's
  std::uint8_t sentAtMs[8];  // the origin's clock, ms since 1970, big-endian
  std::uint8_t nonce[kNonceSize];  // never twice under one key: a random prefix per start, then a count
  std::uint8_t sealed[sizeof(ens::EnsMessage) + kAuthTagSize];  // the update, then the tag
};
static_assert(sizeof(SealedUpdate) == 192);
static_assert(offsetof(SealedUpdate, origin) == 8);
static_assert(offsetof(SealedUpdate, sequence) == 16);
static_assert(offsetof(SealedUpdate, sentAtMs) == 24);
static_assert(offsetof(SealedUpdate, nonce) == 32);
static_assert(offsetof(SealedUpdate, sealed) == 56);
// The header both forms share, up to the sequence number.
static_assert(offsetof(SealedUpdate, sequence) == offsetof(FederatedUpdate, sequence));

// The answer to a request for a name's retained update (--retain): the
// update as the answering server keeps it and when that server kept it, so
// that of several answers the newest counts. A request is a message of the
// form above whose update carries only the name, on "<prefix>.retained.<the
// token of the name's subject>"; the answer goes to the asker's inbox.
struct FederatedAnswer {
  std::uint8_t magic[4];  // "ENSF"
  std::uint8_t version;   // 3
  std::uint8_t reserved[3];
  std::uint8_t origin[8];
  std::uint8_t keptAtMs[8];  // the answering server's clock, ms since 1970, big-endian
  ens::EnsMessage update;
};
static_assert(sizeof(FederatedAnswer) == 144);
static_assert(offsetof(FederatedAnswer, update) == 24);

// The same answer sealed with the federation key; the header is
// SealedUpdate's, and the inbox it is sent to is authenticated with it.
struct SealedAnswer {
  std::uint8_t magic[4];  // "ENSF"
  std::uint8_t version;   // 4
  std::uint8_t reserved[3];
  std::uint8_t origin[8];
  std::uint8_t sequence[8];  // of the origin's answers, whoever asked
  std::uint8_t sentAtMs[8];
  std::uint8_t nonce[kNonceSize];
  std::uint8_t sealed[8 + sizeof(ens::EnsMessage) + kAuthTagSize];  // keptAtMs, the update, then the tag
};
static_assert(sizeof(SealedAnswer) == 200);
static_assert(offsetof(SealedAnswer, sealed) == offsetof(SealedUpdate, sealed));

inline constexpr std::size_t kMaxFederationMessage = sizeof(SealedAnswer);

// The 32 bytes of --federation-key.
using FederationSecret = std::array<std::uint8_t, 32>;

FederatedUpdate MakeFederatedUpdate(const ServerId& origin, std::uint64_t sequence, const ens::EnsMessage& update);
// The update a well-formed message carries, its origin and number; nothing
// for anything else (wrong size, magic or version, sequence 0, a name or
// value without NUL, an empty name, a record that is not an Update).
std::optional<FederatedUpdate> ParseFederatedUpdate(const void* bytes, std::size_t length);

// "<prefix>.<hex of the name>": hex digits are never wildcards nor dots, and
// the mapping is one to one, so no name reaches another name's subscribers.
// Lower-case hexadecimal, two digits a byte (subjects, server ids in logs).
std::string Hex(const std::uint8_t* bytes, std::size_t length);

std::string SubjectFor(std::string_view prefix, std::string_view name);
// The name a subject stands for, or nothing if it is not one of the prefix's.
std::optional<std::string> NameForSubject(std::string_view prefix, std::string_view subject);
// Dot-separated tokens of letters, digits, '-' and '_'.
bool IsValidPrefix(std::string_view prefix);

// Why a message from the cluster went no further.
enum class Refusal {
  None,
  Malformed,    // not a message of this federation's form
  Unauthentic,  // fails the key: forged, altered, another key, or unsealed
  Replayed,     // its origin's sequence number taken already: a duplicate
  Stale,        // sent more than kFreshness from this server's clock
  OutOfOrder,   // older than one taken from its origin already
  kCount
};
// "malformed", "unauthentic", "replayed", "stale", "out_of_order": a label for each.
const char* RefusalName(Refusal refusal);

// The message as a format builds it and takes it apart, before the
// checks every format shares.
struct Opened;
// One of the two forms on the wire: plain, or sealed with the key
// (federation_wire.cpp).
class WireFormat;

// One server's view of the wire: its subjects, and its messages out and in.
// Encode is for one thread (the federation's worker), Read for one other
// (the library's delivery thread).
class FederationWire {
 public:
  // Without a secret: plain records and subjects that show the name. The
  // memory, if any, keeps the replay guard's numbers across restarts.
  FederationWire(std::string prefix, const std::optional<FederationSecret>& secret, const ServerId& origin,
                 ReplayMemory* memory = nullptr);
  ~FederationWire();
  FederationWire(const FederationWire&) = delete;
  FederationWire& operator=(const FederationWire&) = delete;

  bool keyed() const;
  std::string Subject(std::string_view name) const;

  struct Outgoing {
    std::string subject;
    std::array<std::uint8_t, kMaxFederationMessage> bytes;
    std::size_t length;
  };
  // The message for a local update, with the name's next sequence number.
  Outgoing Encode(const ens::EnsMessage& update, std::uint64_t nowMs);

  struct Incoming {
    Refusal refusal = Refusal::None;
    ServerId origin{};
    ens::EnsMessage update{};  // rebuilt: nothing after a text's NUL
    std::uint64_t keptAtMs = 0;  // an answer's
    std::uint64_t lost = 0;      // taken: its origin's numbers of the name skipped before it
  };
  // Checks one message from the cluster against its subject and against
  // what came from its origin before (this server's own messages are never
  // recorded). `since`: as ReplayGuard's, one more for each subscription.
  Incoming Read(std::string_view subject, const void* bytes, std::size_t length, std::uint64_t nowMs,
                std::uint64_t since = 0);
  // A subscription to one name's updates, whose messages Read checks
  // against the name instead of working its subject out again.
  struct Subscribed {
    std::string name;
    std::string subject;  // Subject(name)
    std::uint64_t since;
  };
  Incoming Read(const Subscribed& subscribed, std::string_view subject, const void* bytes, std::size_t length,
                std::uint64_t nowMs);

  // Requests for retained updates: the subject they come on for a name, and
  // the one that takes every name's.
  std::string RequestSubject(std::string_view name) const;
  std::string RequestSubjects() const;
  Outgoing EncodeRequest(std::string_view name, std::uint64_t nowMs);
  // Read's checks, for a request; its update carries the name.
  Incoming ReadRequest(std::string_view subject, const void* bytes, std::size_t length, std::uint64_t nowMs);
  // The answer to a request, for the asker's inbox.
  Outgoing EncodeAnswer(std::string_view inbox, const ens::EnsMessage& update, std::uint64_t keptAtMs,
                        std::uint64_t nowMs);
  Incoming ReadAnswer(std::string_view inbox, const void* bytes, std::size_t length, std::uint64_t nowMs);

 private:
  enum class Channel { Update, Request };
  std::string SubjectOn(Channel channel, std::string_view name) const;
  Outgoing EncodeOn(Channel channel, const ens::EnsMessage& update, std::uint64_t nowMs);
  Incoming ReadOn(Channel channel, std::string_view subject, const void* bytes, std::size_t length,
                  std::uint64_t nowMs, std::uint64_t since);
  // The checks every format shares: a well-formed update, on its subject
  // (updates and requests), new from its origin.
  // known: the subscription's, whose subject is known to match its name.
  Incoming Admit(Opened opened, std::optional<Channel> channel, std::string_view subject, std::uint64_t nowMs,
                 std::uint64_t since, const Subscribed* known = nullptr);

  const std::string m_prefix;
  const ServerId m_origin;
  const std::unique_ptr<WireFormat> m_format;
  // Encode's: the last number of each name's updates and its subject
  // (worked out once: keyed, a hash), of requests, of answers.
  struct Sending {
    std::uint64_t sequence = 0;
    std::string subject;
  };
  std::unordered_map<std::string, Sending> m_sequences;
  std::uint64_t m_requestSequence = 0;
  std::uint64_t m_answerSequence = 0;
  ReplayGuard m_guard;  // Read's
};

}  // namespace ens_server
