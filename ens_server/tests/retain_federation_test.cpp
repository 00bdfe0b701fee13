// --retain across ens-servers federated through a real three-node NATS
// cluster: a subscriber that comes to one server after the last publish on
// another gets that update at once, once, and of several servers' answers
// the newest; with the federation key as without. A name that no server has
// gives nothing. Values converge: after a server was cut off, and when it
// follows again a name it had stopped hearing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ens_server/federation_key.h"
#include "ens_server/federation_wire.h"
#include "ens_server/log_text.h"
#include "ens_server/tests/server_process.h"
#include "test_support/nats_cluster_test.h"

namespace ens_server::testing {
namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
// Beyond the time a server waits for answers, so a second one would show.
constexpr auto kNothingMore = 1s;

class RetainedAcrossServers : public test_support::NatsClusterTest, public ::testing::WithParamInterface<bool> {
 protected:
  explicit RetainedAcrossServers(std::vector<std::string> nodeArguments = {})
      : NatsClusterTest(std::move(nodeArguments)) {}

  std::unique_ptr<ServerProcess> Server(std::uint16_t port, const std::string& url,
                                        const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{"--no-directory", "--retain", "--ens-port", std::to_string(port),
                                       "--federation", url};
    arguments.insert(arguments.end(), more.begin(), more.end());
    if (GetParam()) arguments.insert(arguments.end(), {"--federation-key", m_key.path()});
    auto server = std::make_unique<ServerProcess>(arguments);
    EXPECT_TRUE(server->WaitForLog(kReady)) << server->Log();
    EXPECT_TRUE(server->WaitForLog("federation: link up", 10s)) << server->Log();
    return server;
  }

  // The subject the servers use for a name, keyed or not.
  std::string Subject(const std::string& name) const {
    std::optional<FederationSecret> secret;
    if (GetParam()) {
      secret.emplace();
      EXPECT_EQ(LoadFederationKey(m_key.path(), *secret), "");
    }
    return FederationWire("ens", secret, ServerId{}).Subject(name);
  }

 private:
  TempFile m_key{kKey};
};

TEST_P(RetainedAcrossServers, ALateSubscriberGetsTheNewestValueAnotherServerKeptOnce) {
  auto a = Server(4001, cluster.Url(0));
  auto c = Server(4003, cluster.Url(2));
  Client onA(4001, "127.0.0.2");
  ASSERT_TRUE(onA.Publish("TemperatureChange", "20"));
  ASSERT_TRUE(onA.Barrier());
  // Started after A kept "20", so C's "21" is kept later still.
  auto b = Server(4002, cluster.Url(1));
  Client onC(4003, "127.0.0.3");
  ASSERT_TRUE(onC.Publish("TemperatureChange", "21"));
  ASSERT_TRUE(onC.Barrier());

  Client late(4002, "127.0.0.4");
  ASSERT_TRUE(late.Subscribe("TemperatureChange"));
  const auto update = late.Receive(10s);
  ASSERT_TRUE(update) << b->Log();
  EXPECT_EQ(ens::ReadText(update->eventName), "TemperatureChange");
  EXPECT_EQ(ens::ReadText(update->eventValue), "21");
  EXPECT_EQ(FormatAddress(ens::ReadSocketAddress(update->senderAddress)), FormatAddress(onC.localAddress()));
  EXPECT_FALSE(late.Receive(kNothingMore)) << "A's older answer came too";

  // B keeps the answer: a second subscriber there needs no one else.
  Client second(4002, "127.0.0.5");
  ASSERT_TRUE(second.Subscribe("TemperatureChange"));
  const auto kept = second.Receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(ens::ReadText(kept->eventValue), "21");

  // No server has this name: nothing, and no error.
  ASSERT_TRUE(late.Subscribe("HumidityChange"));
  EXPECT_FALSE(late.Receive(kNothingMore));
  EXPECT_EQ(b->CountInLog("federation: refused"), 0u) << b->Log();
  EXPECT_EQ(b->Stop(SIGTERM), 0);
}

// Values of the updates a client gets until none comes for a while.
std::vector<std::string> Drain(Client& client, std::chrono::milliseconds quiet = kNothingMore) {
  std::vector<std::string> values;
  while (const auto update = client.Receive(quiet)) values.push_back(ens::ReadText(update->eventValue));
  return values;
}

// Publishes probes until the subscriber has one, so the interest has
// crossed the cluster, then forgets them.
bool WaitForInterest(Client& publisher, Client& subscriber, const std::string& name) {
  for (int i = 0; i < 150; ++i) {
    if (!publisher.Publish(name, "probe")) return false;
    if (subscriber.Receive(100ms)) {
      Drain(subscriber);
      return true;
    }
  }
  return false;
}

// A server first follows a name, then has no subscriber of it while
// another server publishes it, then gets one again: the newcomer gets the
// newest value, never the copy kept from before. And where no server has a
// newer one, the copy kept is the newest, and given.
TEST_P(RetainedAcrossServers, ANameFollowedLeftAndFollowedAgainGivesTheNewestNeverAStaleCopy) {
  auto a = Server(4001, cluster.Url(0));
  auto b = Server(4002, cluster.Url(1));
  Client first(4001, "127.0.0.2"), publisher(4002, "127.0.0.3");
  for (const char* name : {"x", "y"}) {
    ASSERT_TRUE(first.Subscribe(name));
    ASSERT_TRUE(WaitForInterest(publisher, first, name)) << a->Log();
    ASSERT_TRUE(publisher.Publish(name, "1"));
    ASSERT_EQ(Drain(first), std::vector<std::string>{"1"});
    ASSERT_TRUE(first.Unsubscribe(name));
  }
  ASSERT_TRUE(first.Barrier());
  // A hears no more of x once the cluster has dropped its interest; what B
  // publishes then reaches B's store only.
  ASSERT_TRUE(cluster.WaitForSubscription(0, Subject("x"), false));
  ASSERT_TRUE(publisher.Publish("x", "2"));
  ASSERT_TRUE(publisher.Publish("x", "3"));
  ASSERT_TRUE(publisher.Barrier());

  Client again(4001, "127.0.0.4");
  ASSERT_TRUE(again.Subscribe("x"));
  // B's own link may hand on 2 and 3 only now, live; never A's old 1.
  const auto values = Drain(again);
  ASSERT_FALSE(values.empty()) << a->Log();
  EXPECT_EQ(values.back(), "3") << ::testing::PrintToString(values);
  EXPECT_EQ(std::count(values.begin(), values.end(), "1"), 0) << ::testing::PrintToString(values);
  EXPECT_EQ(std::count(values.begin(), values.end(), "3"), 1) << ::testing::PrintToString(values);
  // Nobody has a newer y than A's own copy: that is the newest, given once.
  ASSERT_TRUE(again.Subscribe("y"));
  EXPECT_EQ(Drain(again), std::vector<std::string>{"1"}) << a->Log();
  EXPECT_EQ(a->Stop(SIGTERM), 0);
}

TEST_P(RetainedAcrossServers, ARestartedServerAnswersFromItsOwnStoreBeforeAskingTheOthers) {
  const TempDirectory state;
  auto a = Server(4001, cluster.Url(0), {"--state-dir", state.path()});
  auto c = Server(4003, cluster.Url(2));
  Client onA(4001, "127.0.0.2");
  ASSERT_TRUE(onA.Publish("TemperatureChange", "20"));
  ASSERT_TRUE(onA.Barrier());
  // Kept on C only, later: what A would be answered if it asked.
  Client onC(4003, "127.0.0.3");
  ASSERT_TRUE(onC.Publish("TemperatureChange", "21"));
  ASSERT_TRUE(onC.Barrier());
  ASSERT_EQ(a->Stop(SIGTERM), 0) << a->Log();

  a = Server(4001, cluster.Url(0), {"--state-dir", state.path()});
  Client late(4001, "127.0.0.4");
  ASSERT_TRUE(late.Subscribe("TemperatureChange"));
  const auto update = late.Receive();
  ASSERT_TRUE(update) << a->Log();
  EXPECT_EQ(ens::ReadText(update->eventValue), "20");
  EXPECT_EQ(FormatAddress(ens::ReadSocketAddress(update->senderAddress)), FormatAddress(onA.localAddress()));
  const auto more = late.Receive(kNothingMore);
  EXPECT_FALSE(more) << "it asked the others too: " << (more ? ens::ReadText(more->eventValue) : "") << a->Log();
  // Live updates from the others come on as before.
  ASSERT_TRUE(onC.Publish("TemperatureChange", "22"));
  const auto live = late.Receive(10s);
  ASSERT_TRUE(live) << a->Log();
  EXPECT_EQ(ens::ReadText(live->eventValue), "22");
}

INSTANTIATE_TEST_SUITE_P(Federations, RetainedAcrossServers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Keyed" : "Plain"; });

// Nodes that name no other node to their clients: a server joined through
// one has no way round it, so freezing that node cuts the server off as a
// partition of its segment would, and the link is found dead by its pings.
class RetainedAcrossAPartition : public RetainedAcrossServers {
 protected:
  RetainedAcrossAPartition() : RetainedAcrossServers({"--no_advertise"}) {}
};

// A is cut off while B updates a name A's subscriber follows, and a
// subscriber comes to A for a name only B has: after the heal both get
// the newest value without any later subscription to make A ask.
TEST_P(RetainedAcrossAPartition, ValuesUpdatedDuringTheCutArriveAfterTheHeal) {
  auto a = Server(4001, cluster.Url(0));
  auto b = Server(4002, cluster.Url(1));
  Client onA(4001, "127.0.0.2"), publisher(4002, "127.0.0.3");
  ASSERT_TRUE(onA.Subscribe("x"));
  ASSERT_TRUE(WaitForInterest(publisher, onA, "x")) << a->Log();
  ASSERT_TRUE(publisher.Publish("x", "1"));
  ASSERT_EQ(Drain(onA), std::vector<std::string>{"1"});
  ASSERT_TRUE(publisher.Publish("y", "7"));
  ASSERT_TRUE(publisher.Barrier());

  cluster.Freeze(0);
  ASSERT_TRUE(a->WaitForLog("federation: link down", 10s)) << a->Log();
  ASSERT_TRUE(publisher.Publish("x", "2"));
  ASSERT_TRUE(publisher.Publish("x", "3"));
  ASSERT_TRUE(publisher.Barrier());
  Client late(4001, "127.0.0.4");
  ASSERT_TRUE(late.Subscribe("y"));
  EXPECT_EQ(Drain(late), std::vector<std::string>{}) << "nobody to ask during the cut";

  cluster.Thaw(0);
  ASSERT_TRUE(a->WaitForLog("federation: link back", 15s)) << a->Log();
  // The node may still hand on what its routes held for it; either way the
  // newest comes last, and nothing twice.
  const auto values = Drain(onA);
  ASSERT_FALSE(values.empty()) << a->Log();
  EXPECT_EQ(values.back(), "3");
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()) &&
              std::adjacent_find(values.begin(), values.end()) == values.end())
      << ::testing::PrintToString(values);
  EXPECT_EQ(Drain(late), std::vector<std::string>{"7"}) << a->Log();
  EXPECT_EQ(a->Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Federations, RetainedAcrossAPartition, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Keyed" : "Plain"; });

}  // namespace
}  // namespace ens_server::testing
