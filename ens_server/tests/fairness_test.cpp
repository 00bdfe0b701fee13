// Every connection is served whatever the others send: clients that flood
// the server with publishes and never read must not starve a newcomer, nor
// one another, on any thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "ens_server/tests/server_process.h"
#include "test_support/publish_flood.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {


using test_support::PublishFlood;
using test_support::WaitUntil;

// The flooders all follow one name: every publish goes to every thread,
// since every thread has one of them as a subscriber, and to every one of
// them.
std::string OneName(int /*flooder*/) { return "flood"; }
// Ten names, each followed by a tenth of the flooders.
std::string TenNames(int flooder) { return "flood." + std::to_string(flooder % 10); }

TEST(Fairness, NewcomersAreServedAndNoWriterIsClosedWhileAHundredClientsFloodAndNeverRead) {
  // On every thread the server may use (its default); a short partial-record
  // limit, so a writer whose bytes wait unread would soon be closed for it.
  ServerProcess server({"--partial-record-timeout", "2"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  PublishFlood flood(4000, 100, OneName);
  ASSERT_EQ(flood.size(), 100u);
  ASSERT_TRUE(WaitUntil([&] { return flood.backedUp() == 100; }, 30s)) << flood.backedUp() << " of 100";

  // Pairs that come now, a subscriber and a publisher each, from their own
  // addresses, so they land on different threads.
  constexpr int kPairs = 6;
  for (int k = 0; k < kPairs; ++k) {
    SCOPED_TRACE("pair " + std::to_string(k));
    const std::string name = "fresh." + std::to_string(k);
    Client subscriber(4000, "127.0.0.2");
    Client publisher(4000, "127.0.0.3");
    ASSERT_TRUE(subscriber.connected() && publisher.connected());
    ASSERT_TRUE(subscriber.Subscribe(name));
    // Once the subscriber's thread has taken its records, a publish sent
    // afterwards from anywhere reaches it. Within a second, normally; the
    // bounds are generous for a loaded machine and the sanitizers.
    ASSERT_TRUE(subscriber.Barrier(10s)) << "the newcomer's records were not handled";
    ASSERT_TRUE(publisher.Publish(name, "hello " + std::to_string(k)));
    const auto update = subscriber.Receive(10s);
    ASSERT_TRUE(update) << "the paired publish never arrived";
    EXPECT_EQ(ens::ReadText(update->eventName), name);
    EXPECT_EQ(ens::ReadText(update->eventValue), "hello " + std::to_string(k));
  }

  // Longer than the partial-record limit, with the flood still going: a
  // writer's bytes left unread meanwhile would have it closed.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(flood.lost(), 0);
  EXPECT_EQ(server.CountInLog("sent part of a record"), 0u);
}

TEST(Fairness, OnOneThreadNewcomersAreServedWithinARoundOfTwoHundredFloodersReads) {
  // One thread reads at most 64 KiB from each ready connection per round
  // of its loop; with 200 flooders whose every publish goes to 20 of them,
  // a round takes long (tens of milliseconds, seconds under the
  // sanitizers). A newcomer pair must have its first update
  // by the end of the round in which it connects, not several rounds
  // later. Rounds are counted in what the flood had read meanwhile (the
  // flood's bytes sent), not in time, which a loaded machine stretches;
  // summed over the pairs, one after another, since a flooder's window
  // opens in bursts.
  ServerProcess server({"--threads", "1", "--partial-record-timeout", "2"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  constexpr int kFlooders = 200;
  PublishFlood flood(4000, kFlooders, TenNames);
  ASSERT_EQ(flood.size(), static_cast<std::size_t>(kFlooders));
  ASSERT_TRUE(WaitUntil([&] { return flood.backedUp() == kFlooders; }, 30s)) << flood.backedUp();
  constexpr double kRound = kFlooders * 64.0 * 1024;

  constexpr int kPairs = 6;
  double rounds = 0;
  for (int k = 0; k < kPairs; ++k) {
    SCOPED_TRACE("pair " + std::to_string(k));
    const std::string name = "fresh." + std::to_string(k);
    const std::uint64_t before = flood.sent();
    Client subscriber(4000, "127.0.0.2");
    Client publisher(4000, "127.0.0.3");
    ASSERT_TRUE(subscriber.connected() && publisher.connected());
    ASSERT_TRUE(subscriber.Subscribe(name));
    // Published again until it arrives: the first may be read before the
    // Subscribe is.
    std::optional<ens::EnsMessage> update;
    const auto deadline = Clock::now() + 2min;
    while (!update && Clock::now() < deadline) {
      ASSERT_TRUE(publisher.Publish(name, "hello"));
      update = subscriber.Receive(10ms);
    }
    ASSERT_TRUE(update) << "no update within two minutes";
    EXPECT_EQ(ens::ReadText(update->eventName), name);
    rounds += static_cast<double>(flood.sent() - before) / kRound;
  }
  // Under one round each (about 0.7): the rest of the round in which the
  // pair connected, which begins as the pair before it is served. With the
  // listener's turn, or the newcomer's first read, left to the next round
  // it takes 1.6 to 1.8; with the four rounds a batch took whatever their
  // length, about 3.8.
  EXPECT_LT(rounds / kPairs, 1.3) << "the flood had " << rounds << " rounds of its reads taken during " << kPairs
                                  << " pairs";
  EXPECT_EQ(flood.lost(), 0);
  EXPECT_EQ(server.CountInLog("sent part of a record"), 0u);
}

}  // namespace
}  // namespace ens_server::testing
