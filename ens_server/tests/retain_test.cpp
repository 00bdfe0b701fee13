// --retain against the real server: a new subscription gets the newest
// Update of its name at once, once, before anything later, on one thread
// and with publisher and subscriber on different threads (newcomers go to
// the threads in turn); the store's bound under a flood of distinct names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

using ens::EnsMessageType;

// Long enough for a record the server wrongly sends to arrive.
constexpr auto kNothingMore = 300ms;

void ExpectUpdate(Client& client, const std::string& name, const std::string& value) {
  const auto record = client.Receive();
  ASSERT_TRUE(record) << "no update " << name << "=" << value;
  EXPECT_EQ(record->messageType, static_cast<std::uint8_t>(EnsMessageType::Update));
  EXPECT_EQ(ens::ReadText(record->eventName), name);
  EXPECT_EQ(ens::ReadText(record->eventValue), value);
}

class Retained : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(m_server.WaitForLog(kReady)); }
  ServerProcess m_server{{"--retain", "--threads", GetParam()}};
};

TEST_P(Retained, LateSubscriberGetsTheLastValueOnceThenLiveOnesAndAgainOnResubscribing) {
  Client publisher(4000, "127.0.0.7");  // thread 0
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "20"));
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "21"));
  ASSERT_TRUE(publisher.Barrier());

  Client subscriber;  // thread 1 of 4
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange"));
  const auto kept = subscriber.Receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->messageType, static_cast<std::uint8_t>(EnsMessageType::Update));
  EXPECT_EQ(ens::ReadText(kept->eventName), "TemperatureChange");
  EXPECT_EQ(ens::ReadText(kept->eventValue), "21");
  const sockaddr_in sender = ens::ReadSocketAddress(kept->senderAddress);
  EXPECT_EQ(sender.sin_addr.s_addr, inet_addr("127.0.0.7"));
  EXPECT_EQ(sender.sin_port, publisher.localAddress().sin_port);
  EXPECT_FALSE(subscriber.Receive(kNothingMore)) << "the retained update came twice";

  ASSERT_TRUE(publisher.Publish("TemperatureChange", "22"));
  ExpectUpdate(subscriber, "TemperatureChange", "22");
  // Subscribing again while subscribed is the same subscription.
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange"));
  EXPECT_FALSE(subscriber.Receive(kNothingMore));

  ASSERT_TRUE(subscriber.Unsubscribe("TemperatureChange"));
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange"));
  ExpectUpdate(subscriber, "TemperatureChange", "22");
  // A name never published gives nothing.
  ASSERT_TRUE(subscriber.Subscribe("HumidityChange"));
  EXPECT_FALSE(subscriber.Receive(kNothingMore));

  // A subscriber beside one that follows the name already on its thread.
  Client third(4000, "127.0.0.3");     // thread 2 of 4
  Client fourth(4000, "127.0.0.4");    // thread 3 of 4
  Client beside(4000, "127.0.0.5");    // thread 0 again, the publisher's
  for (Client* late : {&third, &fourth, &beside}) {
    ASSERT_TRUE(late->Subscribe("TemperatureChange"));
    ExpectUpdate(*late, "TemperatureChange", "22");
  }
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "23"));
  for (Client* client : {&subscriber, &third, &fourth, &beside}) {
    ExpectUpdate(*client, "TemperatureChange", "23");
    EXPECT_FALSE(client->Receive(kNothingMore));
  }
  EXPECT_EQ(m_server.Stop(SIGTERM), 0);
}

// Subscribing and unsubscribing over and over, on a thread of its own,
// while one publisher sends 0, 1, 2, ... without pause: each subscription's
// records are the retained one and then newer ones only, never one twice
// and never an older one, and the last is the last published.
TEST_P(Retained, NoUpdateOvertakesTheRetainedOneOrComesAgainWhilePublishesFly) {
  Client publisher(4000, "127.0.0.7");  // thread 0
  Client toggler;                       // thread 1 of 4
  ASSERT_TRUE(publisher.Publish("T", "-1"));
  ASSERT_TRUE(publisher.Barrier());

  std::atomic<bool> done{false};
  int published = 0;
  std::thread publishing([&] {
    for (; !done; ++published) publisher.Publish("T", std::to_string(published));
  });
  // Stopped and joined however the rounds end.
  struct Stopper {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Stopper() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } stopper{done, publishing};
  int rounds = 0;
  for (; rounds < 100; ++rounds) {
    ASSERT_TRUE(toggler.Subscribe("T"));
    ASSERT_TRUE(toggler.Barrier());
    ASSERT_TRUE(toggler.Unsubscribe("T"));
    // Everything of this subscription has come before the barrier's record.
    ASSERT_TRUE(toggler.Barrier());
    int last = -2;
    bool first = true;
    while (const auto record = toggler.Receive(0ms)) {
      const int value = std::stoi(ens::ReadText(record->eventValue));
      ASSERT_GT(value, last) << "round " << rounds << (first ? "" : ": an update again or out of order");
      last = value;
      first = false;
    }
    ASSERT_FALSE(first) << "round " << rounds << ": no retained update";
  }
  done = true;
  publishing.join();
  ASSERT_TRUE(publisher.Barrier());
  ASSERT_TRUE(toggler.Subscribe("T"));
  ExpectUpdate(toggler, "T", std::to_string(published - 1));
  EXPECT_FALSE(toggler.Receive(kNothingMore));
}

INSTANTIATE_TEST_SUITE_P(Threads, Retained, ::testing::Values("1", "4"));

TEST(NotRetained, WithoutRetainALateSubscriberGetsOnlyLiveUpdates) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client publisher(4000, "127.0.0.7");
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "21"));
  ASSERT_TRUE(publisher.Barrier());
  Client subscriber;
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange"));
  EXPECT_FALSE(subscriber.Receive(kNothingMore));
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "22"));
  ExpectUpdate(subscriber, "TemperatureChange", "22");
}

// Two publishers on two threads flood distinct names past the bound: the
// names kept first stay, and stay current; the others are counted, logged
// and never given.
TEST(RetainedBound, AFloodOfDistinctNamesKeepsTheFirstNamesAndCountsTheRest) {
  ServerProcess server({"--retain", "--max-retained", "100", "--threads", "4", "--bind", "127.0.0.1", "--metrics",
                        "127.0.0.1:9100"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client first(4000, "127.0.0.7");   // thread 0
  Client second(4000, "127.0.0.8");  // thread 1
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(first.Publish("kept." + std::to_string(i), "v" + std::to_string(i)));
  ASSERT_TRUE(test_support::WaitUntil(
      [] { return MetricValue(9100, "ens_retained_names") == std::optional<std::uint64_t>(100); }, 10s));

  static constexpr int kFlood = 5000;
  std::thread flooding([&] {
    for (int i = 0; i < kFlood; i += 2) first.Publish("flood." + std::to_string(i), "x");
  });
  for (int i = 1; i < kFlood; i += 2) ASSERT_TRUE(second.Publish("flood." + std::to_string(i), "x"));
  flooding.join();
  EXPECT_TRUE(test_support::WaitUntil(
      [] { return MetricValue(9100, "ens_retained_refused_total") == std::optional<std::uint64_t>(kFlood); }, 10s))
      << MetricValue(9100, "ens_retained_refused_total").value_or(0);
  EXPECT_EQ(MetricValue(9100, "ens_retained_names"), std::optional<std::uint64_t>(100));
  EXPECT_TRUE(server.WaitForLog("not retaining \"flood."));
  EXPECT_TRUE(server.WaitForLog("100 names retained already (--max-retained)"));

  // A kept name still takes its newest value.
  ASSERT_TRUE(second.Publish("kept.50", "newer"));
  ASSERT_TRUE(second.Barrier());
  Client subscriber(4000, "127.0.0.2");
  ASSERT_TRUE(subscriber.Subscribe("kept.0"));
  ExpectUpdate(subscriber, "kept.0", "v0");
  ASSERT_TRUE(subscriber.Subscribe("kept.99"));
  ExpectUpdate(subscriber, "kept.99", "v99");
  ASSERT_TRUE(subscriber.Subscribe("kept.50"));
  ExpectUpdate(subscriber, "kept.50", "newer");
  for (const char* name : {"flood.0", "flood.1", "flood.4999"}) ASSERT_TRUE(subscriber.Subscribe(name));
  EXPECT_FALSE(subscriber.Receive(kNothingMore));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ens_server::testing
