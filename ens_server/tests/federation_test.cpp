// The federation's subject mapping and message records, sealed and not, the
// key file and the replay guard, and Federation objects joined through a
// real three-node NATS cluster.
#include "ens_server/federation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ens_server/federation_key.h"
#include "ens_server/log_text.h"
#include "ens_server/tests/server_process.h"
#include "test_support/nats_cluster_test.h"
#include "test_support/nats_text_client.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"
#include "test_support/wait.h"

namespace ens_server {
namespace {

using namespace std::chrono_literals;

struct NameAndSubject {
  const char* row;
  std::string name;
  const char* subject;
};

void PrintTo(const NameAndSubject& c, std::ostream* os) { *os << c.row; }

class FederationSubject : public ::testing::TestWithParam<NameAndSubject> {};

TEST_P(FederationSubject, IsTheNameInHexAndBack) {
  EXPECT_EQ(SubjectFor("ens", GetParam().name), GetParam().subject);
  EXPECT_EQ(NameForSubject("ens", GetParam().subject), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FederationSubject,
    ::testing::Values(NameAndSubject{"Letter", "a", "ens.61"}, NameAndSubject{"Dot", "a.b", "ens.612e62"},
                      NameAndSubject{"Star", "*", "ens.2a"}, NameAndSubject{"Greater", ">", "ens.3e"},
                      NameAndSubject{"Blank", "a b", "ens.612062"},
                      NameAndSubject{"ControlAndHighBytes", "\x01\x7f\xff", "ens.017fff"},
                      NameAndSubject{"Temperature", "TemperatureChange", "ens.54656d70657261747572654368616e6765"}),
    [](const auto& info) { return std::string(info.param.row); });

TEST(FederationSubjects, TheLongestNameRoundTripsUnderAnyPrefix) {
  const std::string longest(49, 'x');
  EXPECT_EQ(NameForSubject("site.ens", SubjectFor("site.ens", longest)), longest);
  EXPECT_EQ(SubjectFor("site.ens", "a"), "site.ens.61");
}

TEST(FederationSubjects, RefusesSubjectsNoNameMapsTo) {
  const std::string tooLong = "ens." + std::string(100, '6');
  for (const char* subject : {"ens", "ens.", "ens.6", "ens.zz", "ens.6A", "ens.00", "ens.6100", "other.61", "ens.61.62",
                              "ens.*", "ens.>", "ensx61", tooLong.c_str()}) {
    EXPECT_FALSE(NameForSubject("ens", subject)) << subject;
  }
}

TEST(FederationSubjects, PrefixesAreLiteralTokens) {
  for (const char* good : {"ens", "site-1.ens", "A_b.c9"}) EXPECT_TRUE(IsValidPrefix(good)) << good;
  for (const char* bad : {"", ".", "a..b", ".a", "a.", "a.*", "a>", "a b", "a\tb", "ä"}) {
    EXPECT_FALSE(IsValidPrefix(bad)) << bad;
  }
}

TEST(FederationSubjects, UrlsLoseTheirCredentialsForTheLog) {
  EXPECT_EQ(RedactUrl("nats://alice:secret@10.0.0.5:4222"), "nats://***@10.0.0.5:4222");
  EXPECT_EQ(RedactUrl("tls://token@host:4222"), "tls://***@host:4222");
  EXPECT_EQ(RedactUrl("nats://10.0.0.5:4222"), "nats://10.0.0.5:4222");
  EXPECT_EQ(RedactUrl("10.0.0.5:4222"), "10.0.0.5:4222");
}

ens::EnsMessage Update(const std::string& name, const std::string& value) {
  return ens::MakeEnsMessage(ens::EnsMessageType::Update, name.c_str(), value.c_str(),
                             test_support::Address("127.0.0.3", 8002));
}

// 00 01 02 ... 1f, or another key.
FederationSecret Secret(std::uint8_t first = 0) {
  FederationSecret secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(first + i);
  return secret;
}

constexpr ServerId kOriginA{0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa};
constexpr ServerId kOriginB{0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb};
constexpr std::uint64_t kNowMs = 1'800'000'000'000;  // a moment in 2027

std::string Bytes(const FederationWire::Outgoing& message) {
  return std::string(reinterpret_cast<const char*>(message.bytes.data()), message.length);
}

Refusal ReadBytes(FederationWire& wire, const std::string& subject, const std::string& bytes,
                  std::uint64_t nowMs = kNowMs) {
  return wire.Read(subject, bytes.data(), bytes.size(), nowMs).refusal;
}

TEST(SealedFederation, SubjectsAreAKeyedHashOfTheName) {
  // BLAKE2b-128 of the name under the key's second subkey (crypto_kdf,
  // context "ENSfeder"), as Python's hashlib computes it.
  FederationWire wire("ens", Secret(), kOriginA);
  EXPECT_EQ(wire.Subject("TemperatureChange"), "ens.024c60c948a5ffee92a2c0469f49d0c9");
  EXPECT_EQ(wire.Subject("x"), "ens.136b8d84a71fc264638421b59bbe1f92");
  EXPECT_EQ(FederationWire("site.ens", Secret(), kOriginB).Subject("x"), "site.ens.136b8d84a71fc264638421b59bbe1f92");
  EXPECT_NE(FederationWire("ens", Secret(1), kOriginA).Subject("x"), wire.Subject("x"));
  // Without a key the subject shows the name.
  EXPECT_EQ(FederationWire("ens", std::nullopt, kOriginA).Subject("TemperatureChange"),
            "ens.54656d70657261747572654368616e6765");
}

TEST(SealedFederation, AnUpdateCrossesAndAnyOtherBytesAreRefused) {
  FederationWire a("ens", Secret(), kOriginA), b("ens", Secret(), kOriginB);
  const auto sealed = a.Encode(Update("TemperatureChange", "value-31415926"), kNowMs);
  EXPECT_EQ(sealed.length, 192u);
  const std::string bytes = Bytes(sealed);
  EXPECT_EQ(bytes.find("TemperatureChange"), std::string::npos);
  EXPECT_EQ(bytes.find("31415926"), std::string::npos);

  // Every single bit of the message matters, header included.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string altered = bytes;
      altered[i] = static_cast<char>(altered[i] ^ (1 << bit));
      ASSERT_EQ(ReadBytes(b, sealed.subject, altered), Refusal::Unauthentic) << "byte " << i << " bit " << bit;
    }
  }
  const FederatedUpdate unsealed = MakeFederatedUpdate(kOriginA, 1, Update("TemperatureChange", "forged"));
  const std::string random(192, '\x5a');
  struct Case {
    const char* what;
    std::string subject;
    std::string bytes;
    Refusal refusal;
  };
  const Case cases[] = {
      {"on another name's subject", a.Subject("x"), bytes, Refusal::Unauthentic},
      {"under another prefix", "site.ens.024c60c948a5ffee92a2c0469f49d0c9", bytes, Refusal::Unauthentic},
      {"cut short", sealed.subject, bytes.substr(0, 191), Refusal::Unauthentic},
      {"one byte more", sealed.subject, bytes + "x", Refusal::Unauthentic},
      {"unsealed, well-formed", sealed.subject,
       std::string(reinterpret_cast<const char*>(&unsealed), sizeof unsealed), Refusal::Unauthentic},
      {"random", sealed.subject, random, Refusal::Unauthentic},
      {"empty", sealed.subject, "", Refusal::Unauthentic},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadBytes(b, c.subject, c.bytes), c.refusal) << c.what;
  FederationWire otherKey("ens", Secret(1), kOriginB);
  EXPECT_EQ(ReadBytes(otherKey, sealed.subject, bytes), Refusal::Unauthentic);
  FederationWire unkeyed("ens", std::nullopt, kOriginB);
  EXPECT_EQ(ReadBytes(unkeyed, SubjectFor("ens", "TemperatureChange"), bytes), Refusal::Malformed);

  // After all that, the message itself is still taken, whole.
  const auto in = b.Read(sealed.subject, sealed.bytes.data(), sealed.length, kNowMs);
  ASSERT_EQ(in.refusal, Refusal::None);
  EXPECT_EQ(in.origin, kOriginA);
  EXPECT_EQ(ens::ReadText(in.update.eventName), "TemperatureChange");
  EXPECT_EQ(ens::ReadText(in.update.eventValue), "value-31415926");
  EXPECT_EQ(in.update.messageType, 3);
  EXPECT_EQ(FormatAddress(ens::ReadSocketAddress(in.update.senderAddress)), "127.0.0.3:8002");
}

TEST(SealedFederation, EachMessageIsTakenOnceAndANewStartIsNew) {
  FederationWire a("ens", Secret(), kOriginA), b("ens", Secret(), kOriginB);
  std::vector<FederationWire::Outgoing> sent;
  for (int i = 1; i <= 3; ++i) sent.push_back(a.Encode(Update("x", std::to_string(i)), kNowMs + i));
  auto read = [&](FederationWire& wire, std::size_t i) { return ReadBytes(wire, sent[i].subject, Bytes(sent[i])); };
  EXPECT_EQ(read(b, 1), Refusal::None);
  EXPECT_EQ(read(b, 1), Refusal::Replayed);
  EXPECT_EQ(read(b, 0), Refusal::OutOfOrder) << "older than one taken";
  EXPECT_EQ(read(b, 2), Refusal::None);
  EXPECT_EQ(read(b, 2), Refusal::Replayed);
  // A's own messages coming back are its own to drop, and never recorded.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read(a, 0), Refusal::None);
  // Started again, A is a new origin numbering from 1.
  FederationWire restarted("ens", Secret(), ServerId{0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xc});
  const auto first = restarted.Encode(Update("x", "again"), kNowMs);
  EXPECT_EQ(ReadBytes(b, first.subject, Bytes(first)), Refusal::None);
  // Replayed or not, a message more than five minutes from our clock is stale.
  const auto old = restarted.Encode(Update("x", "old"), kNowMs - 300'001);
  EXPECT_EQ(ReadBytes(b, old.subject, Bytes(old)), Refusal::Stale);

  // Without a key the numbers count the same, and no clock is looked at.
  FederationWire plainA("ens", std::nullopt, kOriginA), plainB("ens", std::nullopt, kOriginB);
  const auto plain = plainA.Encode(Update("x", "1"), kNowMs);
  EXPECT_EQ(plain.length, 144u);
  EXPECT_EQ(ReadBytes(plainB, plain.subject, Bytes(plain), kNowMs + 600'000), Refusal::None);
  EXPECT_EQ(ReadBytes(plainB, plain.subject, Bytes(plain)), Refusal::Replayed);
}

// Each name has its own numbers, so a server that follows only some names
// sees no gap for the others; what it misses of one it follows is lost,
// counted exactly, and a subscription made again starts afresh.
TEST(FederationSequences, ANameOwnNumbersCountWhatNeverCame) {
  for (const bool keyed : {false, true}) {
    const std::optional<FederationSecret> secret = keyed ? std::optional(Secret()) : std::nullopt;
    FederationWire a("ens", secret, kOriginA), b("ens", secret, kOriginB);
    std::vector<FederationWire::Outgoing> x;
    for (int i = 1; i <= 10; ++i) {
      x.push_back(a.Encode(Update("x", std::to_string(i)), kNowMs));
      a.Encode(Update("y", std::to_string(i)), kNowMs);  // nobody follows y
    }
    auto read = [&](std::size_t i, std::uint64_t since = 1) {
      return b.Read(x[i].subject, x[i].bytes.data(), x[i].length, kNowMs, since);
    };
    struct Step {
      std::size_t message;
      std::uint64_t since;
      Refusal refusal;
      std::uint64_t lost;
    };
    const Step steps[] = {
        {1, 1, Refusal::None, 0},        // the first heard: nothing before it counts
        {2, 1, Refusal::None, 0},
        {5, 1, Refusal::None, 2},        // 4 and 5 never came
        {5, 1, Refusal::Replayed, 0},
        {3, 1, Refusal::OutOfOrder, 0},  // counted lost already
        {6, 1, Refusal::None, 0},
        {9, 2, Refusal::None, 0},        // subscribed again: 8 and 9 were not for it
        {8, 2, Refusal::OutOfOrder, 0},  // and the old numbers stay refused
    };
    for (const Step& step : steps) {
      const auto in = read(step.message, step.since);
      EXPECT_EQ(in.refusal, step.refusal) << keyed << " message " << step.message + 1;
      EXPECT_EQ(in.lost, step.lost) << keyed << " message " << step.message + 1;
    }
  }
}

// On a name's subscription the name is checked as such, not hashed again:
// another name's message, or a message of the name on another subject,
// is refused all the same.
TEST(FederationSequences, ASubscriptionTakesItsOwnNameOnly) {
  for (const bool keyed : {false, true}) {
    const std::optional<FederationSecret> secret = keyed ? std::optional(Secret()) : std::nullopt;
    FederationWire a("ens", secret, kOriginA), b("ens", secret, kOriginB);
    const FederationWire::Subscribed x{"x", b.Subject("x"), 1};
    const auto ofX = a.Encode(Update("x", "1"), kNowMs), ofY = a.Encode(Update("y", "1"), kNowMs);
    EXPECT_EQ(b.Read(x, ofY.subject, ofY.bytes.data(), ofY.length, kNowMs).refusal, Refusal::Malformed) << keyed;
    const FederatedUpdate forged = MakeFederatedUpdate(kOriginA, 1, Update("y", "forged"));
    EXPECT_NE(b.Read(x, x.subject, &forged, sizeof forged, kNowMs).refusal, Refusal::None) << keyed;
    const auto in = b.Read(x, ofX.subject, ofX.bytes.data(), ofX.length, kNowMs);
    EXPECT_EQ(in.refusal, Refusal::None) << keyed;
    EXPECT_EQ(ens::ReadText(in.update.eventValue), "1");
  }
}

TEST(ReplayGuardClock, FreshWithinFiveMinutesAndForgetsOnlyWhatIsStaleAnyway) {
  using Verdict = ReplayGuard::Verdict;
  struct Case {
    std::int64_t sentOffsetMs;
    Verdict verdict;
  };
  for (const Case& c : {Case{-300'001, Verdict::Stale}, Case{300'001, Verdict::Stale}, Case{-300'000, Verdict::New},
                        Case{300'000, Verdict::New}, Case{0, Verdict::New}}) {
    ReplayGuard guard;
    EXPECT_EQ(guard.Admit(kOriginA, "", 1, kNowMs + c.sentOffsetMs, kNowMs).verdict, c.verdict) << c.sentOffsetMs;
  }

  ReplayGuard guard;
  EXPECT_EQ(guard.Admit(kOriginA, "", 7, kNowMs, kNowMs).verdict, Verdict::New);
  EXPECT_EQ(guard.Admit(kOriginA, "", 7, kNowMs, kNowMs + 1).verdict, Verdict::Replayed);
  EXPECT_EQ(guard.Admit(kOriginA, "x", 7, kNowMs, kNowMs).verdict, Verdict::New) << "another stream";
  // Ten minutes of quiet and a look: A is forgotten, and its old message is
  // stale by then.
  const std::uint64_t later = kNowMs + 600'001;
  EXPECT_EQ(guard.Admit(kOriginB, "", 1, later, later).verdict, Verdict::New);
  EXPECT_EQ(guard.streams(), 1u);
  EXPECT_EQ(guard.Admit(kOriginA, "", 7, kNowMs, later).verdict, Verdict::Stale);

  // Full: the longest quiet origin makes room.
  ReplayGuard full;
  for (std::uint32_t i = 0; i < 65536; ++i) {
    ServerId id{};
    std::memcpy(id.data(), &i, sizeof i);
    ASSERT_EQ(full.Admit(id, "", 1, kNowMs, kNowMs + (i == 0 ? 0 : 1)).verdict, Verdict::New);
  }
  EXPECT_EQ(full.Admit(kOriginA, "", 1, kNowMs, kNowMs + 1).verdict, Verdict::New);
  EXPECT_EQ(full.streams(), 65536u);
  EXPECT_EQ(full.Admit(ServerId{}, "", 1, kNowMs, kNowMs + 1).verdict, Verdict::New) << "forgotten";
  EXPECT_EQ(full.Admit(kOriginA, "", 1, kNowMs, kNowMs + 1).verdict, Verdict::Replayed);
}

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(FederationKeyFile, TakesOneLineOf64HexDigitsOnlyItsOwnerMayRead) {
  for (const std::string& good : {std::string(kKeyHex) + "\n", std::string(kKeyHex),
                                  std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n")}) {
    FederationSecret secret{};
    const testing::TempFile file(good, 0400);
    EXPECT_EQ(LoadFederationKey(file.path(), secret), "") << good;
    EXPECT_EQ(secret, Secret()) << good;
  }

  FederationSecret secret{};
  EXPECT_EQ(LoadFederationKey("/nonexistent/federation.key", secret), "cannot open it: No such file or directory");
  EXPECT_EQ(LoadFederationKey("/tmp", secret), "it is not a regular file");
}

struct BadKey {
  const char* name;
  std::string contents;
  mode_t mode;
  std::string error;
};

void PrintTo(const BadKey& c, std::ostream* os) { *os << c.name; }

class KeyFileRefused : public ::testing::TestWithParam<BadKey> {};

TEST_P(KeyFileRefused, WithItsReason) {
  FederationSecret secret{};
  const testing::TempFile file(GetParam().contents, GetParam().mode);
  EXPECT_EQ(LoadFederationKey(file.path(), secret), GetParam().error);
}

const std::string kKey = kKeyHex;
const std::string kForm = " (it should be one line of 64 hexadecimal digits, as 'openssl rand -hex 32' writes)";

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileRefused,
    ::testing::Values(
        BadKey{"GroupAndOthersMayRead", kKey + "\n", 0644,
               "others than its owner may read or change it (mode 0644); chmod 600 it"},
        BadKey{"GroupMayRead", kKey + "\n", 0640, "others than its owner may read or change it (mode 0640); chmod 600 it"},
        BadKey{"OthersMayWrite", kKey + "\n", 0602, "others than its owner may read or change it (mode 0602); chmod 600 it"},
        BadKey{"Empty", "", 0600, "it is empty" + kForm},
        BadKey{"TooShort", kKey.substr(0, 63) + "\n", 0600, "it holds fewer than 64 hexadecimal digits" + kForm},
        BadKey{"TooLong", kKey + "0\n", 0600, "it holds more than 64 hexadecimal digits" + kForm},
        BadKey{"SecondLine", kKey + "\n\n", 0600, "something follows its line of 64 hexadecimal digits" + kForm},
        BadKey{"CarriageReturn", kKey + "\r\n", 0600, "something follows its line of 64 hexadecimal digits" + kForm},
        BadKey{"HexPrefix", "0x" + kKey.substr(2), 0600, "byte 2 is not a hexadecimal digit" + kForm},
        BadKey{"Blank", kKey.substr(0, 40) + " " + kKey.substr(41), 0600, "byte 41 is not a hexadecimal digit" + kForm}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FederatedUpdateRecord, RoundTripsAndRefusesMalformedOnes) {
  const ServerId origin{1, 2, 3, 4, 5, 6, 7, 8};
  const FederatedUpdate message = MakeFederatedUpdate(origin, 7, Update("a.b", "21"));
  const auto parsed = ParseFederatedUpdate(&message, sizeof message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::memcmp(parsed->origin, origin.data(), 8), 0);
  EXPECT_EQ(ens::ReadText(parsed->update.eventName), "a.b");
  EXPECT_EQ(ens::ReadText(parsed->update.eventValue), "21");
  EXPECT_EQ(test_support::Dotted(ens::ReadSocketAddress(parsed->update.senderAddress).sin_addr), "127.0.0.3");
  EXPECT_EQ(parsed->update.messageType, 3);

  struct Case {
    const char* what;
    void (*spoil)(FederatedUpdate&);
  };
  const Case cases[] = {
      {"magic", [](FederatedUpdate& m) { m.magic[0] = 'X'; }},
      {"version", [](FederatedUpdate& m) { m.version = 1; }},
      {"sequence 0", [](FederatedUpdate& m) { std::memset(m.sequence, 0, sizeof m.sequence); }},
      {"type", [](FederatedUpdate& m) { m.update.messageType = 2; }},
      {"empty name", [](FederatedUpdate& m) { m.update.eventName[0] = '\0'; }},
      {"name without NUL", [](FederatedUpdate& m) { std::memset(m.update.eventName, 'n', 50); }},
      {"value without NUL", [](FederatedUpdate& m) { std::memset(m.update.eventValue, 'v', 50); }},
  };
  for (const auto& c : cases) {
    FederatedUpdate spoilt = message;
    c.spoil(spoilt);
    EXPECT_FALSE(ParseFederatedUpdate(&spoilt, sizeof spoilt)) << c.what;
  }
  EXPECT_FALSE(ParseFederatedUpdate(&message, sizeof message - 1));

  // Bytes after a text's NUL go no further.
  FederatedUpdate padded = message;
  padded.update.eventValue[5] = 'z';
  const auto clean = ParseFederatedUpdate(&padded, sizeof padded);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->update.eventValue[5], '\0');
}

// A Federation and what it delivered, read as the event loop would: the
// member is the inlet the server would be.
struct Member : UpdateInlet {
  explicit Member(const std::string& urls, const std::string& prefix = "ens", const std::string& keyFile = "",
                  std::size_t queueLimit = 65536, std::size_t pendingBytes = std::size_t{64} << 20)
      : federation(FederationConfig{Split(urls), prefix, "", "", queueLimit, keyFile, pendingBytes}, *this) {
    EXPECT_EQ(federation.Start(), "");
  }

  bool Inject(const ens::EnsMessage& update, const UpdateSource& /*from*/) override {
    if (!taking) return false;
    delivered.push_back(ens::ReadText(update.eventName) + "=" + ens::ReadText(update.eventValue));
    return true;
  }
  void Answer(const ens::EnsMessage& /*answer*/) override {}

  static std::vector<std::string> Split(const std::string& urls) {
    std::vector<std::string> list;
    for (std::size_t at = 0; at <= urls.size();) {
      const auto comma = std::min(urls.find(',', at), urls.size());
      list.push_back(urls.substr(at, comma - at));
      at = comma + 1;
    }
    return list;
  }

  // Delivers until count updates have come or the time is up.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (delivered.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (test_support::WaitReadable(federation.WakeFd(), left)) federation.DeliverPending();
    }
    return true;
  }

  // Delivers whatever comes until the time is up.
  void DeliverUntil(std::chrono::steady_clock::time_point until) {
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      if (test_support::WaitReadable(federation.WakeFd(),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms))
        federation.DeliverPending();
    }
  }

  // As the server hands it each of its own clients' publishes.
  void Publish(const std::string& name, const std::string& value) {
    federation.Published(name, Update(name, value));
  }

  bool WaitLinkUp(std::chrono::milliseconds timeout = 10s) {
    return test_support::WaitUntil([&] { return federation.linkUp(); }, timeout);
  }

  bool taking = true;  // as the server's answer: false while it has no room
  std::vector<std::string> delivered;
  Federation federation;
};

// Publishes probes from `from` until `to` hears one, so the interest has
// crossed the cluster; then forgets what `to` got.
bool WaitForInterest(Member& from, Member& to, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    from.Publish(name, "probe");
    if (to.WaitFor(1, 50ms)) {
      // Probes still on their way come before this last one.
      from.Publish(name, "last");
      while (to.delivered.back() != name + "=last") {
        if (!to.WaitFor(to.delivered.size() + 1)) return false;
      }
      to.delivered.clear();
      return true;
    }
  }
  return false;
}

class FederationCluster : public test_support::NatsClusterTest {};

TEST_F(FederationCluster, UpdatesCrossOnceInOrderAndNeverComeBack) {
  // Each knows one node only and finds the others through it.
  Member a(cluster.Url(0)), b(cluster.Url(2));
  struct : UpdateSource {
  } broker;  // another source of a's, such as an MQTT bridge
  ASSERT_TRUE(a.WaitLinkUp());
  ASSERT_TRUE(b.WaitLinkUp());
  const std::string odd = "a.b *>\x01 \x7f";
  a.federation.NameFollowed(odd, true);  // a's own updates must not come back to it
  b.federation.NameFollowed(odd, true);
  b.federation.NameFollowed("a", true);
  ASSERT_TRUE(WaitForInterest(a, b, odd));

  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    const std::string name = i % 2 ? odd : "a";
    a.Publish(name, std::to_string(i));
    a.Publish("b", "nobody wants this");
    a.federation.Injected("a", Update("a", "another server's"), a.federation);  // never sent back
    expected.push_back(name + "=" + std::to_string(i));
    if (i % 50 == 0) {  // what another source brought in crosses like a's own
      a.federation.Injected(name, Update(name, "from the broker"), broker);
      expected.push_back(name + "=from the broker");
    }
  }
  ASSERT_TRUE(b.WaitFor(expected.size()));
  EXPECT_FALSE(b.WaitFor(expected.size() + 1, 300ms));
  EXPECT_EQ(b.delivered, expected);
  EXPECT_FALSE(a.WaitFor(1, 0ms));
  EXPECT_EQ(a.federation.droppedOutgoing(), 0u);
}

TEST_F(FederationCluster, UpdatesTheServerHasNoRoomForWaitWithoutWakingItAndComeInOrder) {
  Member a(cluster.Url(0)), b(cluster.Url(1));
  ASSERT_TRUE(a.WaitLinkUp() && b.WaitLinkUp());
  b.federation.NameFollowed("x", true);
  ASSERT_TRUE(WaitForInterest(a, b, "x"));
  const std::uint64_t before = b.federation.received();
  b.taking = false;
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    a.Publish("x", std::to_string(i));
    expected.push_back("x=" + std::to_string(i));
  }
  ASSERT_TRUE(test_support::WaitUntil([&] { return b.federation.received() == before + 100; }, 10s))
      << b.federation.received() - before << " received, " << b.federation.lost() << " lost, "
      << b.federation.rejected() << " refused";
  b.federation.DeliverPending();
  // The server says when it has room; a wake-up meanwhile would spin its loop.
  EXPECT_FALSE(test_support::WaitReadable(b.federation.WakeFd(), 300ms));
  EXPECT_EQ(b.delivered, std::vector<std::string>{});
  b.taking = true;
  b.federation.RoomAgain();
  EXPECT_EQ(b.delivered, expected);
}

TEST_F(FederationCluster, InterestFollowsTheCountOfLocalSubscribers) {
  Member a(cluster.Url(0));
  ASSERT_TRUE(a.WaitLinkUp());
  // "x" is 78 in hex.
  auto subscribed = [&] { return cluster.HasSubscription(0, "ens.78"); };
  auto waitSubscribed = [&](bool wanted) { return cluster.WaitForSubscription(0, "ens.78", wanted); };
  EXPECT_FALSE(subscribed());
  a.federation.NameFollowed("x", true);
  a.federation.NameFollowed("x", true);
  EXPECT_TRUE(waitSubscribed(true));
  a.federation.NameFollowed("x", false);
  // What the link sends it sends in order: once "y" (79) is subscribed, a
  // wrong unsubscribe from "x" would have shown.
  a.federation.NameFollowed("y", true);
  EXPECT_TRUE(cluster.WaitForSubscription(0, "ens.79", true));
  EXPECT_TRUE(subscribed()) << "one subscriber is left";
  a.federation.NameFollowed("x", false);
  EXPECT_TRUE(waitSubscribed(false));
  a.federation.NameFollowed("x", false);  // one too many is harmless
  a.federation.NameFollowed("x", true);
  EXPECT_TRUE(waitSubscribed(true));
}

TEST_F(FederationCluster, PrefixesKeepFederationsApart) {
  Member a(cluster.Url(0), "site1"), b(cluster.Url(1), "site1"), other(cluster.Url(1), "site2");
  ASSERT_TRUE(a.WaitLinkUp() && b.WaitLinkUp() && other.WaitLinkUp());
  b.federation.NameFollowed("x", true);
  other.federation.NameFollowed("x", true);
  ASSERT_TRUE(WaitForInterest(a, b, "x"));
  a.Publish("x", "1");
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_FALSE(other.WaitFor(1, 300ms));
}

TEST_F(FederationCluster, KeyedMembersDeliverAndCountWhatAnIntruderSends) {
  const testing::TempFile key(std::string(kKeyHex) + "\n");
  Member a(cluster.Url(0), "ens", key.path()), b(cluster.Url(1), "ens", key.path()), unkeyed(cluster.Url(1));
  ASSERT_TRUE(a.WaitLinkUp() && b.WaitLinkUp() && unkeyed.WaitLinkUp());
  b.federation.NameFollowed("x", true);
  unkeyed.federation.NameFollowed("x", true);
  ASSERT_TRUE(WaitForInterest(a, b, "x"));
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    a.Publish("x", std::to_string(i));
    expected.push_back("x=" + std::to_string(i));
  }
  ASSERT_TRUE(b.WaitFor(100));
  EXPECT_EQ(b.delivered, expected);
  EXPECT_FALSE(unkeyed.WaitFor(1, 300ms)) << "a server without the key hears nothing";

  // A plain NATS client writes to the keyed subject it can see on the cluster.
  test_support::NatsTextClient intruder(cluster.ClientPort(2));
  const FederatedUpdate unsealed = MakeFederatedUpdate(kOriginA, 1, Update("x", "forged"));
  intruder.Publish("ens.136b8d84a71fc264638421b59bbe1f92", std::string_view(reinterpret_cast<const char*>(&unsealed), sizeof unsealed));
  intruder.Publish("ens.136b8d84a71fc264638421b59bbe1f92", std::string(192, '\x5a'));
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        b.WaitFor(1000, 0ms);
        return b.federation.rejected() >= 2;
      },
      10s));
  EXPECT_EQ(b.federation.rejected(Refusal::Unauthentic), 2u);
  EXPECT_EQ(b.federation.rejected(), 2u);
  EXPECT_EQ(b.delivered, expected);
  EXPECT_EQ(a.federation.rejected(), 0u) << "a is not interested";
}

// What one member sent against what another took, dropped and counted lost.
struct Accounts {
  explicit Accounts(Member& from, Member& to) : m_from(from), m_to(to), m_start(Now()) {}

  struct Counts {
    std::uint64_t sent, received, dropped, lost, slowConsumer, merged;
  };
  Counts Now() const {
    return {m_from.federation.sent(), m_to.federation.received(), m_to.federation.droppedIncoming(),
            m_to.federation.lost(), m_to.federation.slowConsumerDropped(), m_to.federation.merged()};
  }
  Counts Since() const {
    const Counts now = Now();
    return {now.sent - m_start.sent,         now.received - m_start.received,
            now.dropped - m_start.dropped,   now.lost - m_start.lost,
            now.slowConsumer - m_start.slowConsumer, now.merged - m_start.merged};
  }
  // Once a marker sent after the rest has come, every update sent is
  // received, dropped here, or counted lost: a loss shows when a later
  // number comes.
  bool Balance(const std::string& name) {
    const std::string marker = name + "=end";
    const bool came = test_support::WaitUntil(
        [&] {
          m_from.Publish(name, "end");
          m_to.WaitFor(m_to.delivered.size() + 1, 50ms);
          while (m_to.WaitFor(m_to.delivered.size() + 1, 0ms)) {
          }
          return !m_to.delivered.empty() && m_to.delivered.back() == marker;
        },
        20s);
    return came && test_support::WaitUntil(
                       [&] {
                         m_to.WaitFor(m_to.delivered.size() + 1, 10ms);
                         const Counts c = Since();
                         return c.sent == c.received + c.dropped + c.lost;
                       },
                       10s);
  }
  std::string Text() const {
    const Counts c = Since();
    return "sent " + std::to_string(c.sent) + ", received " + std::to_string(c.received) + ", dropped " +
           std::to_string(c.dropped) + ", lost " + std::to_string(c.lost) + " (slow consumer " +
           std::to_string(c.slowConsumer) + "), merged " + std::to_string(c.merged);
  }

 private:
  Member& m_from;
  Member& m_to;
  const Counts m_start;
};

// Whether the numbers delivered of name each are above the one before;
// count: how many came, markers included.
bool Ascending(const std::vector<std::string>& delivered, const std::string& name, std::size_t* count) {
  long long last = -1;
  *count = 0;
  for (const std::string& entry : delivered) {
    if (entry == name + "=end") ++*count;
    const std::string value = entry.substr(name.size() + 1);
    if (entry.compare(0, name.size() + 1, name + "=") != 0 || value.empty() || value[0] < '0' || value[0] > '9')
      continue;
    const long long number = std::stoll(value);
    if (number <= last) return false;
    last = number;
    ++*count;
  }
  return true;
}

class FederationLoss : public test_support::NatsClusterTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string KeyFile() const { return GetParam() ? m_key.path() : ""; }

 private:
  const testing::TempFile m_key{std::string(kKeyHex) + "\n"};
};

INSTANTIATE_TEST_SUITE_P(Federations, FederationLoss, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Keyed" : "Plain"; });

// B holds 1,000 updates and takes none while A floods it with 700,000:
// ten times A's outgoing queue (65,536), and far more than B's queue
// (1,000), the library's pending limit (64 KiB, about 300 messages) or the
// loopback sockets' buffers (about 6 MiB, 25,000 messages). Whatever B
// could not keep is counted, past its queue it keeps the newest (merged),
// and what it delivers comes once, in order.
TEST_P(FederationLoss, AFloodThatOverrunsAReceiverIsCountedExactly) {
  Member a(cluster.Url(0), "ens", KeyFile()), b(cluster.Url(1), "ens", KeyFile(), 1000, 64 * 1024);
  ASSERT_TRUE(a.WaitLinkUp() && b.WaitLinkUp());
  b.federation.NameFollowed("x", true);
  ASSERT_TRUE(WaitForInterest(a, b, "x"));
  Accounts accounts(a, b);
  b.taking = false;
  // As fast as A's link takes them, its own queue never full.
  const std::uint64_t start = a.federation.sent();
  std::uint64_t offered = 0;
  while (a.federation.sent() - start < 700'000) {
    if (offered - (a.federation.sent() - start) < 30'000) {
      a.Publish("x", std::to_string(offered++));
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(a.federation.droppedOutgoing(), 0u);
  // Until B has had what it will get.
  std::uint64_t heard = 0;
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        const std::uint64_t now = b.federation.received() + b.federation.droppedIncoming() + b.federation.lost();
        return std::exchange(heard, now) == now;
      },
      30s));
  b.taking = true;
  ASSERT_TRUE(accounts.Balance("x")) << accounts.Text();
  const auto counts = accounts.Since();
  EXPECT_GT(counts.dropped + counts.lost, 0u) << "the flood did not overrun B: " << accounts.Text();
  EXPECT_GT(counts.slowConsumer, 0u) << "the library dropped some, and told their count: " << accounts.Text();
  EXPECT_LE(counts.slowConsumer, counts.lost) << accounts.Text();
  std::size_t delivered = 0;
  EXPECT_TRUE(Ascending(b.delivered, "x", &delivered));
  EXPECT_GT(counts.merged, 0u) << "past its queue B keeps the newest: " << accounts.Text();
  EXPECT_EQ(delivered, counts.received - counts.merged) << "delivered all it took but what newer ones replaced";
  std::printf("flood: %s\n", accounts.Text().c_str());
}

// Updates at a steady pace while B's node is killed, and then A's: both
// come back through the node that is left. What went while a link was down
// is counted lost at B (or dropped at A, unsent), nothing comes twice or
// out of order.
TEST_P(FederationLoss, ALinkFlapUnderLoadLosesNothingUncountedAndNothingTwice) {
  Member a(cluster.Url(0), "ens", KeyFile()), b(cluster.Url(1), "ens", KeyFile());
  ASSERT_TRUE(a.WaitLinkUp() && b.WaitLinkUp());
  b.federation.NameFollowed("x", true);
  ASSERT_TRUE(WaitForInterest(a, b, "x"));
  Accounts accounts(a, b);
  int next = 0;
  // 20,000 updates a second, while B delivers them as they come.
  const auto publishFor = [&](std::chrono::milliseconds period) {
    const auto start = std::chrono::steady_clock::now();
    for (auto tick = start; tick < start + period; tick += 1ms) {
      for (int i = 0; i < 20; ++i) a.Publish("x", std::to_string(next++));
      b.DeliverUntil(tick + 1ms);
    }
  };
  publishFor(500ms);
  cluster.Kill(1);
  publishFor(2500ms);
  cluster.Kill(0);
  publishFor(2500ms);
  EXPECT_GE(a.federation.reconnects(), 1u);
  EXPECT_GE(b.federation.reconnects(), 1u);
  ASSERT_TRUE(accounts.Balance("x")) << accounts.Text();
  std::size_t delivered = 0;
  EXPECT_TRUE(Ascending(b.delivered, "x", &delivered));
  EXPECT_EQ(delivered, accounts.Since().received - accounts.Since().merged) << "delivered all it took";
  EXPECT_EQ(b.federation.rejected(), 0u);
  std::printf("flap: %d offered, %s, %llu dropped at A\n", next, accounts.Text().c_str(),
              static_cast<unsigned long long>(a.federation.droppedOutgoing()));
}

TEST(FederationWithoutCluster, DropsAndCountsUntilTheClusterComes) {
  // A port that takes connections and says nothing shows the first try.
  std::optional<test_support::Fd> port(test_support::BoundSocket(SOCK_STREAM, test_support::Address("127.0.0.1", 4221)));
  ASSERT_EQ(::listen(port->Get(), 4), 0);
  Member a("nats://127.0.0.1:4221");
  ASSERT_TRUE(test_support::WaitReadable(port->Get(), 10s));
  port.reset();
  EXPECT_FALSE(a.federation.linkUp());
  for (int i = 0; i < 10; ++i) a.Publish("x", "lost");
  EXPECT_EQ(a.federation.droppedOutgoing(), 10u);
  test_support::NatsCluster cluster(1);
  EXPECT_TRUE(a.WaitLinkUp());
}

struct UnworkableConfig {
  const char* name;
  FederationConfig config;
  const char* error;
};

void PrintTo(const UnworkableConfig& c, std::ostream* os) { *os << c.name; }

class FederationRefuses : public ::testing::TestWithParam<UnworkableConfig> {};

TEST_P(FederationRefuses, ToStart) {
  struct : UpdateInlet {
    bool Inject(const ens::EnsMessage&, const UpdateSource&) override { return true; }
    void Answer(const ens::EnsMessage&) override {}
  } inlet;
  Federation federation(GetParam().config, inlet);
  EXPECT_EQ(federation.Start(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FederationRefuses,
    ::testing::Values(
        UnworkableConfig{"NoUrl", {{}, "ens", "", "", 16, ""}, "no cluster URL"},
        UnworkableConfig{"WildcardPrefix", {{"nats://127.0.0.1:4221"}, "a.*", "", "", 16, ""}, "bad subject prefix"},
        UnworkableConfig{"MissingCreds",
                         {{"nats://127.0.0.1:4221"}, "ens", "/nonexistent/creds", "", 16, ""},
                         "cannot read the credentials file: No such file or directory"},
        UnworkableConfig{"MissingCa",
                         {{"nats://127.0.0.1:4221"}, "ens", "", "/nonexistent/ca.pem", 16, ""},
                         "cannot read the CA file: No such file or directory"},
        UnworkableConfig{"MissingKey",
                         {{"nats://127.0.0.1:4221"}, "ens", "", "", 16, "/nonexistent/federation.key"},
                         "bad key file /nonexistent/federation.key: cannot open it: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ens_server
