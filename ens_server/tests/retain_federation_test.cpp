// --retain across ens-servers federated through a real three-node NATS
// cluster: a subscriber that comes to one server after the last publish on
// another gets that update at once, once, and of several servers' answers
// the newest; with the federation key as without. A name that no server has
// gives nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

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
  EXPECT_FALSE(late.Receive(kNothingMore)) << "it asked the others too";
  // Live updates from the others come on as before.
  ASSERT_TRUE(onC.Publish("TemperatureChange", "22"));
  const auto live = late.Receive(10s);
  ASSERT_TRUE(live) << a->Log();
  EXPECT_EQ(ens::ReadText(live->eventValue), "22");
}

INSTANTIATE_TEST_SUITE_P(Federations, RetainedAcrossServers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Keyed" : "Plain"; });

}  // namespace
}  // namespace ens_server::testing
