// Many clients and slow clients: the server's bounds, and that one client
// falling behind costs nobody else a record.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "ens_server/tests/test_support.h"

namespace ens_server::testing {
namespace {

constexpr const char* kTemperature = ens::kTemperatureEvent;

TEST(Capacity, ASubscriberThatStopsReadingIsDisconnectedAndNobodyElseLosesARecord) {
  ServerProcess server({"--queue-limit", "64"});
  ASSERT_TRUE(server.WaitForLog(kReady));

  // A small receive buffer makes the slow subscriber's backlog reach the
  // server's queue soon.
  Client slow(4000, "127.0.0.4", 4096);
  ASSERT_TRUE(slow.Subscribe(kTemperature));
  ASSERT_TRUE(slow.Barrier());
  Client fast(4000, "127.0.0.5");
  ASSERT_TRUE(fast.Subscribe(kTemperature));
  ASSERT_TRUE(fast.Barrier());
  const std::string slowPeer = "127.0.0.4:" + std::to_string(ntohs(slow.localAddress().sin_port));

  std::atomic<long> received{0};
  std::atomic<bool> outOfOrder{false};
  std::atomic<long> published{-1};  // the value of the last publish, once known
  std::jthread reader([&] {
    for (;;) {
      const auto record = fast.Receive(10s);
      if (!record) return;
      const long expected = received.load();
      if (ens::ReadText(record->eventValue) != std::to_string(expected)) outOfOrder = true;
      received = expected + 1;
      if (published.load() >= 0 && received.load() > published.load()) return;
    }
  });

  // Publish in bursts until the server gives up on the slow subscriber, but
  // never far ahead of the fast one, which is expected to keep up.
  Client publisher;
  long value = 0;
  const std::string verdict = "closed " + slowPeer;
  while (value < 500000 && server.CountInLog(verdict) == 0) {
    std::vector<ens::EnsMessage> burst;
    for (int i = 0; i < 100; ++i) burst.push_back(Record(ens::EnsMessageType::Publish, kTemperature, std::to_string(value++)));
    ASSERT_TRUE(publisher.SendBytes(burst.data(), burst.size() * sizeof burst[0]));
    const auto deadline = Clock::now() + 10s;
    while (value - received.load() > 2000 && !outOfOrder && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_LT(Clock::now(), deadline) << "the fast subscriber stopped receiving\n" << server.Log();
  }
  // One more after the verdict, to show the publisher is still served.
  ASSERT_TRUE(publisher.Publish(kTemperature, std::to_string(value)));
  published = value;
  reader.join();

  EXPECT_TRUE(server.WaitForLog(verdict));
  EXPECT_TRUE(server.WaitForLog("fell behind by 64 records (too slow)"));
  EXPECT_FALSE(outOfOrder);
  EXPECT_EQ(received.load(), value + 1) << "the fast subscriber got every record";
  std::size_t delivered = 0;
  EXPECT_TRUE(slow.WaitForClose(10s, &delivered));
  EXPECT_LT(static_cast<long>(delivered), value) << "the slow subscriber was cut off, not served to the end";
  EXPECT_EQ(server.CountInLog("too slow"), 1u);
}

TEST(Capacity, TenThousandConnectionsOnOneLoop) {
  constexpr int kConnections = 10000;
  RaiseDescriptorLimit();
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));

  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    // From ten host addresses, so no single address runs short of ports.
    const std::string from = "127.0.0." + std::to_string(10 + i % 10);
    clients.push_back(std::make_unique<Client>(4000, from.c_str()));
    ASSERT_TRUE(clients.back()->connected()) << "connection " << i;
    ASSERT_TRUE(clients.back()->Subscribe(kTemperature));
  }
  for (auto& client : clients) ASSERT_TRUE(client->Barrier());

  Client publisher;
  ASSERT_TRUE(publisher.Publish(kTemperature, "42"));
  for (int i = 0; i < kConnections; ++i) {
    const auto record = clients[i]->Receive(10s);
    ASSERT_TRUE(record) << "subscriber " << i;
    ASSERT_EQ(ens::ReadText(record->eventValue), "42");
  }
  EXPECT_GE(server.CountInLog("accepted "), static_cast<std::size_t>(kConnections + 1));

  clients.clear();
  const auto deadline = Clock::now() + 60s;
  while (server.CountInLog("peer closed") < static_cast<std::size_t>(kConnections) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.CountInLog("peer closed"), static_cast<std::size_t>(kConnections));

  // Everyone's subscriptions went with them; the server still serves.
  Client late;
  ASSERT_TRUE(late.Subscribe(kTemperature));
  ASSERT_TRUE(late.Barrier());
  ASSERT_TRUE(publisher.Publish(kTemperature, "43"));
  const auto record = late.Receive();
  ASSERT_TRUE(record);
  EXPECT_EQ(ens::ReadText(record->eventValue), "43");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ens_server::testing
