// Under load: a subscriber that keeps reading gets every update in order
// whatever the burst or the flood (publishers wait for it instead), one
// that has stopped, or reads slower than its updates come, is conflated to
// the current values, and the log stays small however many subscribers
// fall behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"
#include "test_support/wait.h"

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

// Reads a conflated subscriber again until its last value has come, each
// value above the one before; `delivered` is how many records that took.
void ReadToTheLast(Client& client, long last, std::chrono::seconds wait, long& delivered) {
  long previous = -1;
  delivered = 0;
  while (previous != last) {
    const auto record = client.Receive(wait);
    ASSERT_TRUE(record) << "after " << delivered << " records, the last " << previous;
    const long value = std::stol(ens::ReadText(record->eventValue));
    ASSERT_GT(value, previous);
    previous = value;
    ++delivered;
  }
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
  long delivered = 0;
  ASSERT_NO_FATAL_FAILURE(ReadToTheLast(stalled, kRecords - 1, 5s, delivered));
  EXPECT_LT(delivered, kRecords / 5);
  EXPECT_EQ(server.CountInLog("closed "), 0u) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(Threads, Burst, ::testing::Values("", "1"),
                         [](const auto& info) { return std::string(info.param).empty() ? "Default" : "One"; });

// Publishes of one name with the values from, from + 1, ... as one write.
std::vector<ens::EnsMessage> Numbered(const std::string& name, long from, long count) {
  std::vector<ens::EnsMessage> records;
  for (long value = from; value < from + count; ++value) {
    records.push_back(Record(ens::EnsMessageType::Publish, name, std::to_string(value)));
  }
  return records;
}

// Reads as fast as it can until `count` updates have come, or none for
// 10 s, but for a pause of `pause` once `pauseAt` have; returns how many
// came in order (0, 1, 2, ...) before the first that did not.
long ReadInOrder(Client& client, long count, long pauseAt = -1, std::chrono::milliseconds pause = 0ms) {
  std::vector<char> buffer(256 * 1024);
  std::string partial;
  long next = 0;
  while (next < count && test_support::WaitReadable(client.fd(), 10s)) {
    const ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    partial.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (; at + sizeof(ens::EnsMessage) <= partial.size(); at += sizeof(ens::EnsMessage)) {
      const auto* record = reinterpret_cast<const ens::EnsMessage*>(partial.data() + at);
      const char* value = record->eventValue;
      long got = -1;
      std::from_chars(value, value + ::strnlen(value, sizeof record->eventValue), got);
      if (got != next) return next;
      ++next;
    }
    partial.erase(0, at);
    if (pauseAt >= 0 && next >= pauseAt) {
      pauseAt = -1;
      std::this_thread::sleep_for(pause);  // the reader looking away
    }
  }
  return next;
}

// A flood far longer than the queue budget holds, to readers and one
// subscriber that never reads: the readers get every update, in order, the
// publisher waiting for them; the one that stopped is conflated. On one
// thread and on several, with a small budget, with a small queue limit
// (which would conflate a reader's queue whatever its pace) under the
// default budget, and with the live view on and a watcher of it that never
// reads.
struct FloodCase {
  const char* name;
  std::vector<std::string> options;
  bool stalledWatcher = false;  // of the live view on port 8090
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class Flood : public ::testing::TestWithParam<FloodCase> {
 protected:
  std::vector<std::string> Options() const {
    std::vector<std::string> options{"--metrics", "127.0.0.1:9100"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    return options;
  }
};

TEST_P(Flood, ReadersGetEveryUpdateOfAFloodTenTimesLongerThanTheBudgetAndBuffersHold) {
  // What the flood crosses, at most: the budget (1 MiB here, or 32 MiB
  // with a queue limit of 16,384 records, 2 MiB); the
  // publisher's send buffer (4 MiB, the kernel's most) and the server's
  // receive buffer for it (32 MiB, the most it grows to); a reader's
  // receive buffer (fixed below, 1 MiB as the kernel doubles it) and the
  // server's send buffer (64 KiB). About 38 MiB where the queues take the
  // budget: the flood is 3,400,000 publishes of 120 bytes, 408 MB, more
  // than ten times that.
  constexpr long kPublishes = 3400000;
  constexpr long kPerWrite = 2000;
  ServerProcess server(Options());
  ASSERT_TRUE(server.WaitForLog(kReady));
  UniqueFd watcher;
  if (GetParam().stalledWatcher) {
    watcher = ConnectToMetrics(8090, "127.0.0.9");
    const std::string request = "GET /events HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(watcher.Get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(server.WaitForLog("live view: watcher 127.0.0.9:"));
  }
  Client stalled(4000, "127.0.0.4", 4096);  // never reads
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(std::make_unique<Client>(4000, "127.0.0.5", 512 * 1024));
  ASSERT_TRUE(stalled.Subscribe("Flood") && stalled.Barrier());
  for (auto& reader : readers) ASSERT_TRUE(reader->Subscribe("Flood") && reader->Barrier());

  std::vector<long> inOrder(readers.size());
  std::vector<std::thread> reading;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // The first looks away for a moment, as a busy reader does: far less
    // than a stall takes (a second), long enough for the flood to fill the
    // budget whatever the server's pace.
    reading.emplace_back([&, i] { inOrder[i] = ReadInOrder(*readers[i], kPublishes, i == 0 ? 1000 : -1, 200ms); });
  }
  Client publisher(4000, "127.0.0.6");
  for (long from = 0; from < kPublishes; from += kPerWrite) {
    const auto chunk = Numbered("Flood", from, kPerWrite);
    ASSERT_TRUE(publisher.SendBytes(chunk.data(), chunk.size() * sizeof chunk[0]));
  }
  for (auto& thread : reading) thread.join();

  for (const long got : inOrder) EXPECT_EQ(got, kPublishes);
  // The budget was used up, and the publisher waited for the readers.
  const auto held = MetricValue(9100, "ens_publish_holds_total");
  ASSERT_TRUE(held);
  EXPECT_GT(*held, 0u);
  for (auto& reader : readers) {
    EXPECT_EQ(server.CountInLog(PeerOf(*reader, "127.0.0.5")), 1u) << "only its accepted line\n" << server.Log();
  }

  // The one that stopped held nobody back: it was conflated, and reading
  // again it ends on the last value having been sent a small part.
  EXPECT_TRUE(server.WaitForLog(PeerOf(stalled, "127.0.0.4")));
  EXPECT_TRUE(server.WaitForLog(": keeping only the newest update of each event for it"));
  long delivered = 0;
  ASSERT_NO_FATAL_FAILURE(ReadToTheLast(stalled, kPublishes - 1, 10s, delivered));
  EXPECT_LT(delivered, kPublishes / 100);
  EXPECT_EQ(server.CountInLog("closed "), 0u) << server.Log();
}

TEST_P(Flood, APublisherOfOneUpdateGetsItThroughWhileAFloodWaitsForItsReader) {
  // One reader, slower than the flood (it reads 16 KiB every 2 ms): the
  // flood's publisher waits for it. Another publisher's one update goes to
  // a subscriber of its own, long before the flood is through.
  constexpr long kPublishes = 150000;
  ServerProcess server(Options());
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client reader(4000, "127.0.0.5", 64 * 1024), quietReader(4000, "127.0.0.7");
  ASSERT_TRUE(reader.Subscribe("Flood") && reader.Barrier());
  ASSERT_TRUE(quietReader.Subscribe("Quiet") && quietReader.Barrier());
  Client flooder(4000, "127.0.0.6"), quiet(4000, "127.0.0.8");
  ASSERT_TRUE(quiet.Barrier());

  std::atomic<long> read{0};
  std::thread reading([&] {
    std::vector<char> buffer(16 * 1024);
    std::size_t bytes = 0;
    while (bytes < kPublishes * sizeof(ens::EnsMessage) && test_support::WaitReadable(reader.fd(), 10s)) {
      const ssize_t n = ::recv(reader.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      bytes += static_cast<std::size_t>(n);
      read = static_cast<long>(bytes / sizeof(ens::EnsMessage));
      std::this_thread::sleep_for(2ms);  // the reader's pace
    }
  });
  std::thread flooding([&] {
    for (long from = 0; from < kPublishes; from += 1000) {
      const auto chunk = Numbered("Flood", from, 1000);
      if (!flooder.SendBytes(chunk.data(), chunk.size() * sizeof chunk[0])) break;
    }
  });
  EXPECT_TRUE(test_support::WaitUntil([] { return MetricValue(9100, "ens_publish_holds_total").value_or(0) > 0; }, 10s));
  ASSERT_TRUE(quiet.Publish("Quiet", "now"));
  const auto update = quietReader.Receive(10s);
  const long readThen = read;
  flooding.join();
  reading.join();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "now");
  EXPECT_LT(readThen, kPublishes);  // that every record came is the test above's
}

INSTANTIATE_TEST_SUITE_P(Cases, Flood,
                         ::testing::Values(FloodCase{"OneThread", {"--threads", "1", "--queue-budget", "1"}},
                                           FloodCase{"FourThreads", {"--threads", "4", "--queue-budget", "1"}},
                                           FloodCase{"QueueLimit", {"--threads", "4", "--queue-limit", "16384"}},
                                           FloodCase{"StalledLiveView",
                                                     {"--threads", "4", "--queue-budget", "1", "--http", "127.0.0.1:8090"},
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
      // Half of them read for two seconds while the other half do not:
      // long enough to be judged stalled (a pause of a second or less is
      // a reader's, which publishers wait for).
      const auto until = Clock::now() + 2s;
      while (!stop && Clock::now() < until) {
        for (int i = round % 2; i < kReaders; i += 2) ::recv(readers[i]->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      }
    }
  });
  // The load lasts long enough for each reader to fall behind and catch up
  // several times.
  std::this_thread::sleep_for(10s);
  const std::string log = server.Log();
  stop = true;
  for (auto& reader : readers) ::shutdown(reader->fd(), SHUT_RDWR);
  for (auto& thread : threads) thread.join();
  EXPECT_NE(log.find("fell behind", logBefore), std::string::npos);
  EXPECT_LT(log.size() - logBefore, 64u * 1024) << log.substr(logBefore, 4000);
}

}  // namespace
}  // namespace ens_server::testing
