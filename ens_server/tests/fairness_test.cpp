// Every connection is served whatever the others send: clients that flood
// the server with publishes and never read must not starve a newcomer, nor
// one another, on any thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

using ens::EnsMessageType;

// Clients that each follow one name, all the same, and publish it without
// pause in writes of 512 whole records, reading nothing. Every publish goes
// to every thread, since every thread has one of them as a subscriber, and
// to every one of them. Their send buffers are small, so that what they
// have sent, less what the server's receive buffers hold, is what the
// server has read: bytes sent over a while tell how much it read meanwhile.
class Flood {
 public:
  static constexpr std::size_t kRecordsPerWrite = 512;  // 61,440 bytes

  Flood(std::uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) {
      const std::string from = "127.0.1." + std::to_string(i + 1);
      auto client = std::make_unique<Client>(port, from.c_str());
      if (!client->connected() || !client->Subscribe("flood")) return;
      const int sendBuffer = 16 * 1024;
      ::setsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      ::fcntl(client->fd(), F_SETFL, ::fcntl(client->fd(), F_GETFL) | O_NONBLOCK);
      m_clients.push_back(std::move(client));
    }
    for (std::size_t k = 0; k < kRecordsPerWrite; ++k) {
      const ens::EnsMessage record = Record(EnsMessageType::Publish, "flood", std::to_string(k));
      const auto* bytes = reinterpret_cast<const char*>(&record);
      m_write.insert(m_write.end(), bytes, bytes + sizeof record);
    }
    m_writer = std::thread([this] { Write(); });
  }
  ~Flood() {
    m_stop = true;
    if (m_writer.joinable()) m_writer.join();
  }

  std::size_t size() const { return m_clients.size(); }
  // Clients whose socket has been full at least once.
  int backedUp() const { return m_backedUp.load(); }
  // Clients whose connection the server closed or reset.
  int lost() const { return m_lost.load(); }
  // Bytes sent by all of them so far.
  std::uint64_t sent() const { return m_sent.load(); }

 private:
  void Write() {
    std::vector<std::size_t> offset(m_clients.size(), 0);
    std::vector<bool> full(m_clients.size(), false), gone(m_clients.size(), false);
    std::vector<pollfd> watched(m_clients.size());
    while (!m_stop) {
      for (std::size_t i = 0; i < m_clients.size(); ++i) {
        watched[i] = pollfd{gone[i] ? -1 : m_clients[i]->fd(), POLLOUT, 0};
      }
      if (::poll(watched.data(), watched.size(), 50) < 0) continue;
      for (std::size_t i = 0; i < m_clients.size(); ++i) {
        if (gone[i]) continue;
        if (watched[i].revents == 0) {
          // The socket takes no more now: the server has more from it than it took.
          if (!full[i]) ++m_backedUp;
          full[i] = true;
          continue;
        }
        // Always the rest of the current write first, so the stream stays cut into records.
        const ssize_t sent = ::send(m_clients[i]->fd(), m_write.data() + offset[i], m_write.size() - offset[i],
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          offset[i] = (offset[i] + static_cast<std::size_t>(sent)) % m_write.size();
          m_sent += static_cast<std::uint64_t>(sent);
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          gone[i] = true;
          ++m_lost;
        }
      }
    }
  }

  std::vector<std::unique_ptr<Client>> m_clients;
  std::vector<char> m_write;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_backedUp{0};
  std::atomic<int> m_lost{0};
  std::atomic<std::uint64_t> m_sent{0};
  std::thread m_writer;
};

using test_support::WaitUntil;

TEST(Fairness, NewcomersAreServedAndNoWriterIsClosedWhileAHundredClientsFloodAndNeverRead) {
  // On every thread the server may use (its default); a short partial-record
  // limit, so a writer whose bytes wait unread would soon be closed for it.
  ServerProcess server({"--partial-record-timeout", "2"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Flood flood(4000, 100);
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
  // of its loop; with 200 flooders whose every publish goes to all 200 of
  // them, a round takes long. A newcomer pair must have its first update
  // by the end of the round in which it connects, not several rounds
  // later. Rounds are counted in what the flood had read meanwhile (the
  // flood's bytes sent), not in time, which a loaded machine stretches;
  // summed over the pairs, one after another, since a flooder's window
  // opens in bursts.
  ServerProcess server({"--threads", "1", "--partial-record-timeout", "2"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  constexpr int kFlooders = 200;
  Flood flood(4000, kFlooders);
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
    for (int tries = 0; !update && tries < 6000; ++tries) {
      ASSERT_TRUE(publisher.Publish(name, "hello"));
      update = subscriber.Receive(10ms);
    }
    ASSERT_TRUE(update) << "no update within a minute";
    EXPECT_EQ(ens::ReadText(update->eventName), name);
    rounds += static_cast<double>(flood.sent() - before) / kRound;
  }
  // About one round each; before a newcomer was read on accept and sent to
  // after a long round, three to six.
  EXPECT_LT(rounds / kPairs, 2.0) << "the flood had " << rounds << " rounds of its reads taken during " << kPairs
                                  << " pairs";
  EXPECT_EQ(flood.lost(), 0);
  EXPECT_EQ(server.CountInLog("sent part of a record"), 0u);
}

}  // namespace
}  // namespace ens_server::testing
