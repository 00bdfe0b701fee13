// What one client or one host may take: names per connection, connections
// per address and in all, and how long a record may stay half sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"
#include "test_support/sanitizers.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

constexpr const char* kTemperature = ens::kTemperatureEvent;

// The address sanitizer's shadow and quarantine swamp the heap.
constexpr bool kMemoryIsMeasurable = !test_support::kAddressSanitizer;

std::string PeerOf(const Client& client) {
  const sockaddr_in local = client.localAddress();
  return test_support::Dotted(local.sin_addr) + ":" + std::to_string(ntohs(local.sin_port));
}

TEST(Limits, ClientsThatSubscribeToEveryNameAreClosedAndTheMemoryComesBack) {
  if (test_support::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory counts in the server's resident size";
  constexpr int kClients = 10;
  constexpr int kNames = 100000;  // each: 12 MB of Subscribe records
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client bystander;
  ASSERT_TRUE(bystander.Subscribe(kTemperature));
  ASSERT_TRUE(bystander.Barrier());
  const long before = StatusKiB(server.pid(), "VmRSS:");

  std::vector<std::jthread> floods;
  for (int c = 0; c < kClients; ++c) {
    floods.emplace_back([c] {
      Client flooder(4000, "127.0.0.3");
      std::vector<ens::EnsMessage> records;
      for (int i = 0; i < kNames; ++i) {
        records.push_back(Record(ens::EnsMessageType::Subscribe, "n" + std::to_string(c) + "." + std::to_string(i)));
      }
      flooder.SendBytes(records.data(), records.size() * sizeof records[0]);  // refused part way
      EXPECT_TRUE(flooder.WaitForClose(30s));
    });
  }
  floods.clear();
  const std::string verdict = ": subscribed to more than 1024 names\n";
  server.WaitForLog(verdict, 20s, kClients);
  EXPECT_EQ(server.CountInLog(verdict), static_cast<std::size_t>(kClients));

  // The bystander is still served.
  Client publisher;
  ASSERT_TRUE(publisher.Publish(kTemperature, "1"));
  const auto record = bystander.Receive();
  ASSERT_TRUE(record);
  EXPECT_EQ(ens::ReadText(record->eventValue), "1");

  if (!kMemoryIsMeasurable) GTEST_SKIP() << "memory not measured under the address sanitizer";
  EXPECT_LT(StatusKiB(server.pid(), "VmHWM:"), 64 * 1024) << "peak KiB";
  // The heap is trimmed on the next second's tick.
  test_support::WaitUntil([&] { return StatusKiB(server.pid(), "VmRSS:") < before + 8 * 1024; }, 5s);
  EXPECT_LT(StatusKiB(server.pid(), "VmRSS:"), before + 8 * 1024) << "KiB after, " << before << " before";
}

TEST(Limits, NameLimitIsAnOption) {
  ServerProcess server({"--max-names", "4"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client client;
  for (const char* name : {"a", "b", "c", "a"}) ASSERT_TRUE(client.Subscribe(name));  // "a" again is no new name
  ASSERT_TRUE(client.Barrier());  // its own name is the fourth for a moment
  ASSERT_TRUE(client.Subscribe("d"));
  ASSERT_TRUE(client.Subscribe("e"));
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(server.WaitForLog("closed " + PeerOf(client) + " (fd "));
  EXPECT_TRUE(server.WaitForLog(": subscribed to more than 4 names\n"));
}

struct ConnectionCapCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* refusal;
  bool otherAddressServed;  // a client from another address still gets in
};

void PrintTo(const ConnectionCapCase& c, std::ostream* os) { *os << c.name; }

class ConnectionCap : public ::testing::TestWithParam<ConnectionCapCase> {};

TEST_P(ConnectionCap, RefusesTheOneTooManyAndTakesANewcomerOnceOneLeaves) {
  ServerProcess server(GetParam().arguments);
  ASSERT_TRUE(server.WaitForLog(kReady));
  std::vector<std::unique_ptr<Client>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(std::make_unique<Client>(4000, "127.0.0.3"));
    ASSERT_TRUE(served.back()->Barrier());
  }
  Client refused(4000, "127.0.0.3");
  EXPECT_TRUE(refused.WaitForClose());
  EXPECT_TRUE(server.WaitForLog("refused " + PeerOf(refused) + ": " + GetParam().refusal));

  Client other(4000, "127.0.0.4");
  if (GetParam().otherAddressServed) {
    EXPECT_TRUE(other.Barrier());
  } else {
    EXPECT_TRUE(other.WaitForClose());
  }
  other.Close();
  const std::string leaving = PeerOf(*served.front());
  served.front()->Close();
  ASSERT_TRUE(server.WaitForLog("closed " + leaving + " (fd "));
  Client later(4000, "127.0.0.3");
  EXPECT_TRUE(later.Barrier());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionCap,
    ::testing::Values(ConnectionCapCase{"PerAddress",
                                        {"--max-connections-per-address", "3"},
                                        "too many connections from its address (3 connections, 3 from 127.0.0.3)\n",
                                        true},
                      ConnectionCapCase{"InAll",
                                        {"--max-connections", "3"},
                                        "connection limit reached (3 connections, 3 from 127.0.0.3)\n",
                                        false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Limits, DefaultPerAddressLimitIsSixtyFour) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  std::vector<std::unique_ptr<Client>> served;
  for (int i = 0; i < 64; ++i) {
    served.push_back(std::make_unique<Client>(4000, "127.0.0.3"));
    ASSERT_TRUE(served.back()->Barrier()) << i;
  }
  Client refused(4000, "127.0.0.3");
  EXPECT_TRUE(refused.WaitForClose());
  EXPECT_TRUE(server.WaitForLog("too many connections from its address (64 connections, 64 from 127.0.0.3)"));
}

// Clients that close and connect again at once, each with one connection
// open at a time: the cap counts open connections, so none is ever refused,
// on one thread as on several, however soon the close is noticed.
class Reconnecting : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Reconnecting, ClientsThatCloseAndComeBackAreNeverRefusedByThePerAddressCap) {
  std::vector<std::string> arguments = {"--max-connections-per-address", "1"};
  arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
  ServerProcess server(arguments);
  ASSERT_TRUE(server.WaitForLog(kReady));
  constexpr int kClients = 10, kRounds = 40;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, &refused] {
      const std::string from = "127.0.2." + std::to_string(c + 1);
      for (int round = 0; round < kRounds; ++round) {
        Client client(4000, from.c_str());
        // A refused connection is closed before any record is read.
        if (!client.connected() || !client.Barrier()) ++refused;
        if (round % 2 == 1) {
          const linger reset{1, 0};  // every other one goes with a reset
          ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(server.CountInLog("too many connections from its address"), 0u);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, Reconnecting,
                         ::testing::Values(std::vector<std::string>{"--threads", "1"}, std::vector<std::string>{}),
                         [](const auto& info) { return info.param.empty() ? "Default" : "One"; });

TEST(Limits, HalfARecordHeldBackIsClosedAndAnIdleClientIsNot) {
  ServerProcess server({"--partial-record-timeout", "1"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client idle;
  ASSERT_TRUE(idle.Subscribe(kTemperature));
  ASSERT_TRUE(idle.Barrier());

  // One that sends half a record and stops; one that finishes it late, in
  // small pieces, each sooner than the limit.
  Client holder;
  Client trickler;
  const ens::EnsMessage record = Record(ens::EnsMessageType::Subscribe, kTemperature);
  ASSERT_TRUE(holder.SendBytes(&record, 60));
  const auto start = Clock::now();
  const auto* bytes = reinterpret_cast<const char*>(&record);
  for (std::size_t at = 0; at < sizeof record; at += 20) {
    trickler.SendBytes(bytes + at, 20);  // the last pieces meet a closed connection
    std::this_thread::sleep_for(400ms);  // the trickle's pace, each piece within the limit
  }
  EXPECT_TRUE(holder.WaitForClose(3s));
  EXPECT_TRUE(server.WaitForLog("closed " + PeerOf(holder) + " (fd "));
  EXPECT_TRUE(server.WaitForLog(": sent part of a record and nothing more for 1 s\n"));
  EXPECT_TRUE(trickler.WaitForClose(1s)) << "a record begun must be finished within the limit";
  EXPECT_GE(Clock::now() - start, 1s);

  // Whole records and then hours of nothing are what subscribers do.
  std::this_thread::sleep_for(2s);  // idle past the 1 s limit: the time is the test
  Client publisher;
  ASSERT_TRUE(publisher.Publish(kTemperature, "still here"));
  const auto update = idle.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "still here");
  EXPECT_EQ(server.CountInLog("sent part of a record"), 2u);
}

}  // namespace
}  // namespace ens_server::testing
