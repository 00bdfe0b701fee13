// Many clients and slow clients: the server's bounds, and that one client
// falling behind costs nobody else a record.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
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
  // What did reach the slow subscriber is whole records in order, though
  // the server wrote them in pieces as its socket took them, and then the
  // end of the connection.
  long delivered = 0;
  while (const auto record = slow.Receive(5s)) {
    ASSERT_EQ(ens::ReadText(record->eventValue), std::to_string(delivered));
    ++delivered;
  }
  EXPECT_TRUE(slow.WaitForClose(1s));
  EXPECT_GT(delivered, 64);
  EXPECT_LT(delivered, value) << "the slow subscriber was cut off, not served to the end";
  EXPECT_EQ(server.CountInLog("too slow"), 1u);
}

// With short writes the server must carry on from inside a record.
class SlowReader : public ::testing::TestWithParam<bool> {};

TEST_P(SlowReader, GetsEveryRecordWholeAndInOrder) {
  // Fewer records than the queue limit, so it is never cut off; its small
  // receive buffer keeps the server's queue for it busy.
  constexpr long kRecords = 5000;
  if (GetParam()) {
    ::setenv("ENS_SHORT_WRITES", "173", 1);
    ::setenv("LD_PRELOAD", ENS_SHORT_WRITES_LIBRARY, 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  }
  ServerProcess server;
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("ENS_SHORT_WRITES");
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client slow(4000, "127.0.0.4", 2048);
  ASSERT_TRUE(slow.Subscribe(kTemperature));
  ASSERT_TRUE(slow.Barrier());

  Client publisher;
  std::vector<ens::EnsMessage> all;
  for (long value = 0; value < kRecords; ++value) {
    all.push_back(Record(ens::EnsMessageType::Publish, kTemperature, std::to_string(value)));
  }
  ASSERT_TRUE(publisher.SendBytes(all.data(), all.size() * sizeof all[0]));

  std::string stream;
  const auto deadline = Clock::now() + 60s;
  for (int reads = 0; stream.size() < kRecords * sizeof(ens::EnsMessage) && Clock::now() < deadline; ++reads) {
    char buffer[512];
    const auto n = ::recv(slow.fd(), buffer, 7 + reads % 500, 0);  // odd sizes, never record-aligned
    ASSERT_GT(n, 0);
    stream.append(buffer, static_cast<std::size_t>(n));
    if (reads % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(stream.size(), kRecords * sizeof(ens::EnsMessage));
  for (long value = 0; value < kRecords; ++value) {
    ens::EnsMessage record;
    std::memcpy(&record, stream.data() + value * sizeof record, sizeof record);
    ASSERT_EQ(record.messageType, 3);
    ASSERT_EQ(ens::ReadText(record.eventName), kTemperature);
    ASSERT_EQ(ens::ReadText(record.eventValue), std::to_string(value));
  }
  EXPECT_EQ(server.CountInLog("too slow"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, SlowReader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShortWrites" : "WholeWrites"; });

TEST(Capacity, OutOfDescriptorsItRefusesNewcomersAndServesTheRest) {
  ServerProcess server({}, {"prlimit", "--nofile=24", "--"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client subscriber;
  ASSERT_TRUE(subscriber.Subscribe(kTemperature));
  ASSERT_TRUE(subscriber.Barrier());

  std::vector<std::unique_ptr<Client>> served, refused;
  for (int i = 0; i < 30; ++i) {
    auto client = std::make_unique<Client>();
    ASSERT_TRUE(client->connected());  // the kernel completes the handshake either way
    (client->Barrier() ? served : refused).push_back(std::move(client));
  }
  EXPECT_FALSE(served.empty());
  ASSERT_FALSE(refused.empty());
  EXPECT_TRUE(server.WaitForLog("out of file descriptors"));

  // Room again once some leave; the first subscriber never noticed.
  served.clear();
  const auto deadline = Clock::now() + 10s;
  std::unique_ptr<Client> late;
  do {
    std::this_thread::sleep_for(20ms);
    late = std::make_unique<Client>();
  } while (!late->Barrier() && Clock::now() < deadline);
  ASSERT_TRUE(late->Publish(kTemperature, "1"));
  const auto record = subscriber.Receive();
  ASSERT_TRUE(record);
  EXPECT_EQ(ens::ReadText(record->eventValue), "1");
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
