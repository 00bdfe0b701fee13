// Many clients and slow clients: the server's bounds, and that one client
// falling behind costs nobody else a record.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ens_server/tests/server_process.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

constexpr const char* kTemperature = ens::kTemperatureEvent;

// Reads one record per tick, as Ostrum does, until told to stop.
class PacedReader {
 public:
  PacedReader(Client& client, std::chrono::milliseconds tick) : m_thread([this, &client, tick] {
      while (!m_stop) {
        if (const auto record = client.Receive(tick)) m_last = ens::ReadText(record->eventValue);
        std::this_thread::sleep_for(tick);  // the reader's pace, not a wait
      }
    }) {}
  void Stop() {
    m_stop = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::string m_last;
  std::thread m_thread;
};

TEST(Capacity, ASubscriberThatFallsBehindStaysAndCatchesUpOnTheNewestValues) {
  constexpr long kFlood = 50000;
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));

  // One that stops reading (a small receive buffer, so its backlog soon
  // reaches the server), one at Ostrum's pace, and one that keeps up.
  Client stalled(4000, "127.0.0.4", 4096);
  Client paced(4000, "127.0.0.6");
  Client fast(4000, "127.0.0.5");
  for (Client* client : {&stalled, &paced, &fast}) {
    ASSERT_TRUE(client->Subscribe(kTemperature));
    ASSERT_TRUE(client->Barrier());
  }
  const auto peerOf = [](const Client& client, const char* ip) {
    return std::string(ip) + ":" + std::to_string(ntohs(client.localAddress().sin_port));
  };
  const std::string stalledPeer = peerOf(stalled, "127.0.0.4");
  const std::string pacedPeer = peerOf(paced, "127.0.0.6");
  const std::string fastPeer = peerOf(fast, "127.0.0.5");
  const auto judgedBehind = [&server](const std::string& peer) {
    const std::string log = server.Log();
    for (std::size_t at = log.find(peer + " (fd "); at != std::string::npos; at = log.find(peer + " (fd ", at + 1)) {
      const std::size_t end = log.find('\n', at);
      if (log.substr(at, end - at).find(") fell behind (updates have waited for it over a second)") != std::string::npos) return true;
    }
    return false;
  };

  std::atomic<long> received{0};
  std::atomic<bool> outOfOrder{false};
  std::jthread reader([&] {
    while (received.load() < kFlood) {
      const auto record = fast.Receive(10s);
      if (!record) return;
      if (ens::ReadText(record->eventValue) != std::to_string(received.load())) outOfOrder = true;
      ++received;
    }
  });
  PacedReader ostrum(paced, 250ms);

  // The flood, in bursts, never far ahead of the one that keeps up.
  Client publisher;
  for (long value = 0; value < kFlood;) {
    std::vector<ens::EnsMessage> burst;
    for (int i = 0; i < 100; ++i) burst.push_back(Record(ens::EnsMessageType::Publish, kTemperature, std::to_string(value++)));
    ASSERT_TRUE(publisher.SendBytes(burst.data(), burst.size() * sizeof burst[0]));
    ASSERT_TRUE(test_support::WaitUntil([&] { return value - received.load() <= 500 || outOfOrder; }, 10s, 1ms))
        << "the subscriber that keeps up stopped receiving\n" << server.Log();
    // A fast machine may publish it all in less time than it takes to judge
    // a reader stalled: halfway, wait for both slow ones to be judged.
    if (value == kFlood / 2) {
      ASSERT_TRUE(test_support::WaitUntil([&] { return judgedBehind(stalledPeer) && judgedBehind(pacedPeer); }, 10s))
          << server.Log();
    }
  }
  reader.join();
  ostrum.Stop();
  EXPECT_FALSE(outOfOrder);
  EXPECT_EQ(received.load(), kFlood) << "the subscriber that keeps up got every record";
  EXPECT_TRUE(server.WaitForLog(
      "fell behind (updates have waited for it over a second): keeping only the newest update of each event for it"));
  EXPECT_EQ(server.CountInLog(fastPeer + " (fd ") , 1u) << "only its accepted line";

  // Drained, the stalled one ends on the flood's last value, in order,
  // having been sent far fewer records than were published.
  const std::string last = std::to_string(kFlood - 1);
  for (Client* client : {&stalled, &paced}) {
    long delivered = 0, previous = -1;
    std::string value;
    while (value != last) {
      const auto record = client->Receive(5s);
      ASSERT_TRUE(record) << "after " << delivered << " records, the last " << value;
      value = ens::ReadText(record->eventValue);
      ASSERT_GT(std::stol(value), previous);
      previous = std::stol(value);
      ++delivered;
    }
    EXPECT_LT(delivered, kFlood / 5);
  }
  EXPECT_TRUE(server.WaitForLog("updates were merged into newer ones meanwhile"));
  EXPECT_EQ(server.CountInLog("closed "), 0u) << server.Log();

  // All three are still served.
  ASSERT_TRUE(publisher.Publish(kTemperature, "after"));
  for (Client* client : {&stalled, &paced, &fast}) {
    const auto record = client->Receive();
    ASSERT_TRUE(record);
    EXPECT_EQ(ens::ReadText(record->eventValue), "after");
  }
}

// Reads `bytes` from the client in odd sizes, never record-aligned.
void ReadSlowly(Client& client, std::size_t bytes, std::string* stream) {
  const auto deadline = Clock::now() + 60s;
  for (int reads = 0; stream->size() < bytes && Clock::now() < deadline; ++reads) {
    char buffer[512];
    if (!test_support::WaitReadable(client.fd(), 10s)) return;  // fewer bytes than were sent: the caller says so
    const auto n = ::recv(client.fd(), buffer, 7 + reads % 500, 0);
    ASSERT_GT(n, 0);
    stream->append(buffer, static_cast<std::size_t>(n));
    if (reads % 20 == 0) std::this_thread::sleep_for(1ms);  // a slow reader's pace
  }
}

// With short writes the server must carry on from inside a record; two
// subscribers of different names, so each one's sends are its own records.
class SlowReader : public ::testing::TestWithParam<bool> {};

TEST_P(SlowReader, GetsEveryRecordWholeAndInOrder) {
  // Fewer records than the queue limit, so none is merged into a newer one;
  // its small receive buffer keeps the server's queue for it busy.
  constexpr long kRecords = 5000;
  if (GetParam()) {
    ::setenv("ENS_SHORT_WRITES", "173", 1);
    ::setenv("LD_PRELOAD", ENS_SHORT_WRITES_LIBRARY, 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  }
  ServerProcess server({"--queue-limit", "8192"});
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("ENS_SHORT_WRITES");
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client slow(4000, "127.0.0.4", 2048);
  Client other(4000, "127.0.0.5", 2048);
  ASSERT_TRUE(slow.Subscribe("TemperatureChange"));
  ASSERT_TRUE(other.Subscribe("HumidityChange"));
  ASSERT_TRUE(slow.Barrier());
  ASSERT_TRUE(other.Barrier());

  Client publisher;
  std::vector<ens::EnsMessage> all;
  for (long value = 0; value < kRecords; ++value) {
    all.push_back(Record(ens::EnsMessageType::Publish, "TemperatureChange", std::to_string(value)));
    all.push_back(Record(ens::EnsMessageType::Publish, "HumidityChange", "h" + std::to_string(value)));
  }
  ASSERT_TRUE(publisher.SendBytes(all.data(), all.size() * sizeof all[0]));

  const struct {
    Client* client;
    const char* name;
    const char* prefix;
  } readers[] = {{&slow, "TemperatureChange", ""}, {&other, "HumidityChange", "h"}};
  // Both read at once: one that waited for the other to finish would have
  // stopped reading, and be conflated.
  std::string streams[2];
  {
    std::vector<std::jthread> reading;
    for (int i = 0; i < 2; ++i) {
      reading.emplace_back([&, i] { ReadSlowly(*readers[i].client, kRecords * sizeof(ens::EnsMessage), &streams[i]); });
    }
  }
  for (int i = 0; i < 2; ++i) {
    const auto& reader = readers[i];
    const std::string& stream = streams[i];
    ASSERT_EQ(stream.size(), kRecords * sizeof(ens::EnsMessage)) << reader.name << "\n" << server.Log();
    for (long value = 0; value < kRecords; ++value) {
      ens::EnsMessage record;
      std::memcpy(&record, stream.data() + value * sizeof record, sizeof record);
      ASSERT_EQ(record.messageType, 3);
      ASSERT_EQ(ens::ReadText(record.eventName), reader.name);
      ASSERT_EQ(ens::ReadText(record.eventValue), reader.prefix + std::to_string(value));
    }
  }
  EXPECT_EQ(server.CountInLog("fell behind"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, SlowReader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShortWrites" : "WholeWrites"; });

TEST(Capacity, NearTheDescriptorLimitItRefusesNewcomersAndServesTheRest) {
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
  // The connection limit sits below the descriptor limit, so refusing never
  // needs a descriptor the server does not have.
  EXPECT_TRUE(server.WaitForLog(": connection limit reached (8 connections, "));
  EXPECT_EQ(server.CountInLog("out of file descriptors"), 0u);

  // Room again once some leave; the first subscriber never noticed.
  served.clear();
  std::unique_ptr<Client> late;
  test_support::WaitUntil(
      [&] {
        late = std::make_unique<Client>();
        return late->Barrier();
      },
      10s);
  ASSERT_TRUE(late->Publish(kTemperature, "1"));
  const auto record = subscriber.Receive();
  ASSERT_TRUE(record);
  EXPECT_EQ(ens::ReadText(record->eventValue), "1");
}

TEST(Capacity, TenThousandConnections) {
  constexpr int kConnections = 10000;
  RaiseDescriptorLimit();
  ServerProcess server({"--max-connections-per-address", "1000"});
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
  // Every close is logged. Closed on many threads at once, they may come
  // faster than this process reads its pipe; the log then drops whole lines
  // rather than wait, and says how many.
  const auto closesLogged = [&server] {
    const std::string log = server.Log();
    std::size_t count = 0;
    for (auto at = log.find("peer closed"); at != std::string::npos; at = log.find("peer closed", at + 1)) ++count;
    const std::string dropped = " log lines dropped: ";
    for (auto at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1)) {
      const auto number = log.rfind(' ', at - 1) + 1;
      count += std::stoul(log.substr(number, at - number));
    }
    return count;
  };
  test_support::WaitUntil([&] { return closesLogged() >= static_cast<std::size_t>(kConnections); }, 60s);
  EXPECT_EQ(closesLogged(), static_cast<std::size_t>(kConnections));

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
