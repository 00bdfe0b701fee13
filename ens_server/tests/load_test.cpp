// Under load: a subscriber that keeps reading gets every update in order
// whatever the burst, one that has stopped, or reads slower than its
// updates come, is conflated to the current values, and the log stays
// small however many subscribers fall behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"

namespace ens_server::testing {
namespace {

std::string PeerOf(const Client& client, const char* ip) {
  return std::string(ip) + ":" + std::to_string(ntohs(client.localAddress().sin_port)) + " (fd ";
}

std::vector<ens::EnsMessage> Publishes(const std::string& name, long count) {
  std::vector<ens::EnsMessage> records;
  for (long value = 0; value < count; ++value) {
    records.push_back(Record(ens::EnsMessageType::Publish, name, std::to_string(value)));
  }
  return records;
}

// The values of the records in a stream of whole records.
std::vector<long> Values(const std::string& stream) {
  std::vector<long> values;
  for (std::size_t at = 0; at + sizeof(ens::EnsMessage) <= stream.size(); at += sizeof(ens::EnsMessage)) {
    ens::EnsMessage record;
    std::memcpy(&record, stream.data() + at, sizeof record);
    values.push_back(std::stol(ens::ReadText(record.eventValue)));
  }
  return values;
}

// Reads as fast as it can until `bytes` have come or none come for 5 s.
std::string ReadAsFastAsItCan(Client& client, std::size_t bytes) {
  std::string stream;
  std::vector<char> buffer(65536);
  while (stream.size() < bytes && test_support::WaitReadable(client.fd(), 5s)) {
    const ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    stream.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return stream;
}

// The server's own threads, and one.
class Burst : public ::testing::TestWithParam<const char*> {};

TEST_P(Burst, AReaderGetsEveryRecordInOrderWhileAnotherHasStopped) {
  constexpr long kRecords = 50000;
  ServerProcess server(std::string(GetParam()).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"--threads", GetParam()});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client stalled(4000, "127.0.0.4", 4096);  // never reads
  Client reader(4000, "127.0.0.5");
  for (Client* client : {&stalled, &reader}) {
    ASSERT_TRUE(client->Subscribe("TemperatureChange"));
    ASSERT_TRUE(client->Barrier());
  }

  std::string received;
  std::thread reading([&] { received = ReadAsFastAsItCan(reader, kRecords * sizeof(ens::EnsMessage)); });
  Client publisher;
  const auto burst = Publishes("TemperatureChange", kRecords);
  ASSERT_TRUE(publisher.SendBytes(burst.data(), burst.size() * sizeof burst[0]));
  reading.join();

  const std::vector<long> values = Values(received);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kRecords)) << server.Log();
  for (long i = 0; i < kRecords; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(server.CountInLog(PeerOf(reader, "127.0.0.5")), 1u) << "only its accepted line\n" << server.Log();

  // The one that stopped is conflated, and reading again it ends on the
  // last value, in order, having been sent only a part of the burst.
  EXPECT_TRUE(server.WaitForLog(PeerOf(stalled, "127.0.0.4")));
  EXPECT_TRUE(server.WaitForLog(": keeping only the newest update of each event for it"));
  long delivered = 0, previous = -1;
  while (previous != kRecords - 1) {
    const auto record = stalled.Receive(5s);
    ASSERT_TRUE(record) << "after " << delivered << " records, the last " << previous;
    const long value = std::stol(ens::ReadText(record->eventValue));
    ASSERT_GT(value, previous);
    previous = value;
    ++delivered;
  }
  EXPECT_LT(delivered, kRecords / 5);
  EXPECT_EQ(server.CountInLog("closed "), 0u) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(Threads, Burst, ::testing::Values("", "1"),
                         [](const auto& info) { return std::string(info.param).empty() ? "Default" : "One"; });

TEST(Load, AReaderAtOstrumsPaceBehindAFasterPublisherStaysCurrent) {
  // Ostrum takes one record per 250 ms tick; the publisher sends 20 a
  // second. The reader cannot have every update, so it must get the
  // newest: what waits for it is bounded by the receive buffer it chose
  // (small here), not by how long the publisher has gone on.
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client paced(4000, "127.0.0.6", 4096);
  ASSERT_TRUE(paced.Subscribe("HumidityChange"));
  ASSERT_TRUE(paced.Barrier());
  Client publisher;
  constexpr long kPublishes = 240;  // 12 s
  std::atomic<bool> published{false};
  std::thread publishing([&] {
    for (long value = 0; value < kPublishes; ++value) {
      ASSERT_TRUE(publisher.Publish("HumidityChange", std::to_string(value)));
      std::this_thread::sleep_for(50ms);  // the publisher's pace
    }
    published = true;
  });
  long previous = -1;
  while (!published) {
    const auto record = paced.Receive(250ms);
    if (record) {
      const long value = std::stol(ens::ReadText(record->eventValue));
      ASSERT_GT(value, previous);
      previous = value;
    }
    std::this_thread::sleep_for(250ms);  // the reader's pace, Ostrum's tick
  }
  publishing.join();
  ASSERT_TRUE(publisher.Barrier());
  EXPECT_TRUE(server.WaitForLog(PeerOf(paced, "127.0.0.6")));

  // Behind it waited no more than its receive buffer and a record or two,
  // not the 190 or so updates it had no time for, and it ends on the last.
  const std::vector<long> rest = Values(ReadAsFastAsItCan(paced, ~std::size_t{0}));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), kPublishes - 1);
  EXPECT_LT(rest.size(), 100u) << "it read up to " << previous;
  EXPECT_EQ(server.CountInLog("closed "), 0u) << server.Log();
}

TEST(Load, TheLogStaysSmallWhileManySubscribersFallBehindAndCatchUp) {
  // Readers that stop and start again by turns, behind publishers that
  // never pause: each one falls behind and catches up over and over.
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  constexpr int kReaders = 200;
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < kReaders; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 50);
    readers.push_back(std::make_unique<Client>(4000, from.c_str(), 4096));
    ASSERT_TRUE(readers.back()->Subscribe("TemperatureChange"));
  }
  for (auto& reader : readers) ASSERT_TRUE(reader->Barrier());
  const std::size_t logBefore = server.Log().size();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      Client publisher(4000, ("127.0.2." + std::to_string(1 + p)).c_str());
      const auto burst = Publishes("TemperatureChange", 512);
      while (!stop && publisher.SendBytes(burst.data(), burst.size() * sizeof burst[0])) {
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<char> buffer(65536);
    for (int round = 0; !stop; ++round) {
      // Half of them read for a second while the other half do not.
      const auto until = Clock::now() + 1s;
      while (!stop && Clock::now() < until) {
        for (int i = round % 2; i < kReaders; i += 2) ::recv(readers[i]->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      }
    }
  });
  // The load lasts long enough for each reader to fall behind and catch up
  // several times.
  std::this_thread::sleep_for(8s);
  const std::string log = server.Log();
  stop = true;
  for (auto& reader : readers) ::shutdown(reader->fd(), SHUT_RDWR);
  for (auto& thread : threads) thread.join();
  EXPECT_NE(log.find("fell behind", logBefore), std::string::npos);
  EXPECT_LT(log.size() - logBefore, 64u * 1024) << log.substr(logBefore, 4000);
}

}  // namespace
}  // namespace ens_server::testing
