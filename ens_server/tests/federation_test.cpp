// The federation's subject mapping and message records, and two Federation
// objects joined through a real three-node NATS cluster.
#include "ens_server/federation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support/nats_cluster_test.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"

namespace ens_server {
namespace {

using namespace std::chrono_literals;

TEST(FederationSubjects, NamesMapToHexTokensAndBack) {
  struct Case {
    std::string name;
    const char* subject;
  };
  const Case cases[] = {
      {"a", "ens.61"},
      {"a.b", "ens.612e62"},
      {"*", "ens.2a"},
      {">", "ens.3e"},
      {"a b", "ens.612062"},
      {"\x01\x7f\xff", "ens.017fff"},
      {"TemperatureChange", "ens.54656d70657261747572654368616e6765"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectFor("ens", c.name), c.subject) << c.name;
    EXPECT_EQ(NameForSubject("ens", c.subject), c.name) << c.subject;
  }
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

TEST(FederatedUpdateRecord, RoundTripsAndRefusesMalformedOnes) {
  const ServerId origin{1, 2, 3, 4, 5, 6, 7, 8};
  const FederatedUpdate message = MakeFederatedUpdate(origin, Update("a.b", "21"));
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
      {"version", [](FederatedUpdate& m) { m.version = 2; }},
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

// A Federation and what it delivered, read as the event loop would.
struct Member {
  explicit Member(const std::string& urls, const std::string& prefix = "ens")
      : federation(FederationConfig{Split(urls), prefix, "", "", 65536}, [this](const ens::EnsMessage& update) {
          delivered.push_back(ens::ReadText(update.eventName) + "=" + ens::ReadText(update.eventValue));
          return true;
        }) {
    EXPECT_EQ(federation.Start(), "");
  }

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

  bool WaitLinkUp(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!federation.linkUp()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<std::string> delivered;
  Federation federation;
};

// Publishes probes from `from` until `to` hears one, so the interest has
// crossed the cluster; then forgets what `to` got.
bool WaitForInterest(Member& from, Member& to, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    from.federation.Publish(Update(name, "probe"));
    if (to.WaitFor(1, 50ms)) {
      std::this_thread::sleep_for(100ms);
      to.WaitFor(1000, 0ms);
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
  ASSERT_TRUE(a.WaitLinkUp());
  ASSERT_TRUE(b.WaitLinkUp());
  const std::string odd = "a.b *>\x01 \x7f";
  a.federation.AddInterest(odd);  // a's own updates must not come back to it
  b.federation.AddInterest(odd);
  b.federation.AddInterest("a");
  ASSERT_TRUE(WaitForInterest(a, b, odd));

  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    const std::string name = i % 2 ? odd : "a";
    a.federation.Publish(Update(name, std::to_string(i)));
    a.federation.Publish(Update("b", "nobody wants this"));
    expected.push_back(name + "=" + std::to_string(i));
  }
  ASSERT_TRUE(b.WaitFor(expected.size()));
  EXPECT_FALSE(b.WaitFor(expected.size() + 1, 300ms));
  EXPECT_EQ(b.delivered, expected);
  EXPECT_FALSE(a.WaitFor(1, 0ms));
  EXPECT_EQ(a.federation.droppedOutgoing(), 0u);
}

TEST_F(FederationCluster, InterestFollowsTheCountOfLocalSubscribers) {
  Member a(cluster.Url(0));
  ASSERT_TRUE(a.WaitLinkUp());
  const std::string subject = SubjectFor("ens", "x");
  auto subscribed = [&] { return cluster.Monitor(0, "/connz?subs=1").find('"' + subject + '"') != std::string::npos; };
  auto waitSubscribed = [&](bool wanted) {
    for (int i = 0; i < 200 && subscribed() != wanted; ++i) std::this_thread::sleep_for(25ms);
    return subscribed() == wanted;
  };
  EXPECT_FALSE(subscribed());
  a.federation.AddInterest("x");
  a.federation.AddInterest("x");
  EXPECT_TRUE(waitSubscribed(true));
  a.federation.RemoveInterest("x");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(subscribed()) << "one subscriber is left";
  a.federation.RemoveInterest("x");
  EXPECT_TRUE(waitSubscribed(false));
  a.federation.RemoveInterest("x");  // one too many is harmless
  a.federation.AddInterest("x");
  EXPECT_TRUE(waitSubscribed(true));
}

TEST_F(FederationCluster, PrefixesKeepFederationsApart) {
  Member a(cluster.Url(0), "site1"), b(cluster.Url(1), "site1"), other(cluster.Url(1), "site2");
  ASSERT_TRUE(a.WaitLinkUp() && b.WaitLinkUp() && other.WaitLinkUp());
  b.federation.AddInterest("x");
  other.federation.AddInterest("x");
  ASSERT_TRUE(WaitForInterest(a, b, "x"));
  a.federation.Publish(Update("x", "1"));
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_FALSE(other.WaitFor(1, 300ms));
}

TEST(FederationWithoutCluster, DropsAndCountsUntilTheClusterComes) {
  Member a("nats://127.0.0.1:4221");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(a.federation.linkUp());
  for (int i = 0; i < 10; ++i) a.federation.Publish(Update("x", "lost"));
  EXPECT_EQ(a.federation.droppedOutgoing(), 10u);
  test_support::NatsCluster cluster(1);
  EXPECT_TRUE(a.WaitLinkUp());
}

TEST(FederationOptions, RefusesWhatCannotWork) {
  struct Case {
    FederationConfig config;
    const char* error;
  };
  const Case cases[] = {
      {{{}, "ens", "", "", 16}, "no cluster URL"},
      {{{"nats://127.0.0.1:4221"}, "a.*", "", "", 16}, "bad subject prefix"},
      {{{"nats://127.0.0.1:4221"}, "ens", "/nonexistent/creds", "", 16},
       "cannot read the credentials file: No such file or directory"},
      {{{"nats://127.0.0.1:4221"}, "ens", "", "/nonexistent/ca.pem", 16},
       "cannot read the CA file: No such file or directory"},
  };
  for (const auto& c : cases) {
    Federation federation(c.config, [](const ens::EnsMessage&) { return true; });
    EXPECT_EQ(federation.Start(), c.error);
  }
}

}  // namespace
}  // namespace ens_server
