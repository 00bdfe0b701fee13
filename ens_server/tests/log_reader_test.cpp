// The log against its readers: one that stops reading must not stop the
// service, one that goes away costs nothing, a full disk loses only what it
// must, the journal gets its own form, and systemd hears when the server is
// ready.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "ens_server/tests/server_process.h"
#include "test_support/programs.h"
#include "test_support/udp_peer.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

// The service manager's end of NOTIFY_SOCKET: a datagram socket at a path.
class NotifySocket {
 public:
  NotifySocket() {
    char folder[] = "/tmp/ens-notify-XXXXXX";
    if (::mkdtemp(folder) == nullptr) test_support::ThrowSystemError("mkdtemp");
    m_path = std::string(folder) + "/notify";
    m_fd.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    if (::bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      test_support::ThrowSystemError("bind notify socket");
    }
  }
  ~NotifySocket() {
    ::unlink(m_path.c_str());
    ::rmdir(m_path.substr(0, m_path.rfind('/')).c_str());
  }

  std::vector<std::string> Wrapper() const { return {"env", "NOTIFY_SOCKET=" + m_path}; }

  // The next message, or "" when none comes in time.
  std::string Receive(std::chrono::milliseconds timeout = 10s) {
    if (!test_support::WaitReadable(m_fd.Get(), timeout)) return "";
    char buffer[4096];
    const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string m_path;
  UniqueFd m_fd;
};

constexpr int kSubscribers = 3000;

// Thousands of subscribers, each logged as accepted, and a burst of junk
// datagrams: far more log than a pipe holds.
std::vector<std::unique_ptr<Client>> SubscribeMany() {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kSubscribers; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i % 10);
    clients.push_back(std::make_unique<Client>(4000, from.c_str()));
    EXPECT_TRUE(clients.back()->connected()) << "connection " << i;
    EXPECT_TRUE(clients.back()->Subscribe(ens::kTemperatureEvent));
  }
  for (auto& client : clients) EXPECT_TRUE(client->Barrier());
  return clients;
}

void SendJunkDatagrams(int count) {
  const test_support::UdpPeer junk("127.0.0.2", 0);
  for (int i = 0; i < count; ++i) junk.Send(Address("127.0.0.1", 8008), "x");
}

// Standard error as systemd gives it to a service: a pipe, or the journal's
// stream socket.
struct LogStream {
  const char* name;
  bool onSocket;
};

const LogStream kStreams[] = {{.name = "Pipe", .onSocket = false}, {.name = "Socket", .onSocket = true}};

void PrintTo(const LogStream& s, std::ostream* os) { *os << s.name; }
std::string StreamName(const ::testing::TestParamInfo<LogStream>& info) { return info.param.name; }

// A server whose log nobody reads, with far more to log than its stream holds.
class UnreadLog : public ::testing::TestWithParam<LogStream> {
 protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    m_server.emplace(std::vector<std::string>{"--max-connections-per-address", "1000"}, m_notify.Wrapper(),
                     LogSetup{.readLater = true, .onSocket = GetParam().onSocket});
    ASSERT_EQ(m_notify.Receive(), "READY=1");
    m_subscribers = SubscribeMany();
    SendJunkDatagrams(700);
  }

  NotifySocket m_notify;
  std::optional<ServerProcess> m_server;
  std::vector<std::unique_ptr<Client>> m_subscribers;
};

INSTANTIATE_TEST_SUITE_P(Streams, UnreadLog, ::testing::ValuesIn(kStreams), StreamName);

TEST_P(UnreadLog, NeverStopsTheService) {
  ServerProcess& server = *m_server;
  // The directory still answers (asked again, as a client would: the junk
  // may have filled its socket's buffer for a moment).
  const test_support::UdpPeer client("127.0.0.3", 8002);
  const auto request = ens::MakeResolveRequest();
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    client.Send(Address("127.0.0.1", 8008), &request, sizeof request);
    answered = client.Receive(1s).has_value();
  }
  ASSERT_TRUE(answered) << "the directory stopped answering";

  Client publisher;
  ASSERT_TRUE(publisher.Publish(ens::kTemperatureEvent, "42"));
  for (int i = 0; i < kSubscribers; ++i) {
    const auto record = m_subscribers[i]->Receive(10s);
    ASSERT_TRUE(record) << "subscriber " << i;
    ASSERT_EQ(ens::ReadText(record->eventValue), "42");
  }

  // Read again, the log says what it could not keep, and each line is whole.
  server.StartReadingLog();
  EXPECT_TRUE(server.WaitForLog(" log lines dropped: standard error was not read\n"));
  // The junk's lines were held back, not written one per datagram.
  EXPECT_LE(server.CountInLog("directory ignored a datagram of"), 20u);
  EXPECT_TRUE(server.WaitForLog("more lines like \"directory ignored a datagram\" held back in 10 s\n", 20s));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const std::string log = server.Log();
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a torn last line";
    ASSERT_EQ(log.compare(at + 20, 13, " ens-server: "), 0) << log.substr(at, end - at);
    at = end + 1;
  }
}

TEST_P(UnreadLog, ThatIsNeverReadAgainLetsSigtermEndTheServer) {
  EXPECT_EQ(m_server->Stop(SIGTERM, 10s), 0);
  EXPECT_EQ(m_notify.Receive(), "STOPPING=1");
}

std::uint64_t LinesDropped() { return MetricValue(9100, "ens_log_lines_dropped_total").value_or(0); }

// Subscribes and a publish through the server: it still serves.
void ExpectRoundTrip() {
  Client subscriber, publisher;
  ASSERT_TRUE(subscriber.Subscribe(ens::kTemperatureEvent));
  ASSERT_TRUE(subscriber.Barrier());
  ASSERT_TRUE(publisher.Publish(ens::kTemperatureEvent, "19"));
  const auto update = subscriber.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "19");
}

// Its reader goes away: a closed terminal, `ens-server 2>&1 | tee log` when
// tee dies, a journal that closed the stream.
class GoneReader : public ::testing::TestWithParam<LogStream> {};

INSTANTIATE_TEST_SUITE_P(Streams, GoneReader, ::testing::ValuesIn(kStreams), StreamName);

TEST_P(GoneReader, CostsNothingAndWhatItMissesIsCounted) {
  ServerProcess server({"--metrics", "127.0.0.1:9100"}, {}, {.onSocket = GetParam().onSocket});
  ASSERT_TRUE(server.WaitForLog(kReady));
  server.CloseLog();
  // Worth a log line, which now has nowhere to go.
  SendJunkDatagrams(1);
  ASSERT_TRUE(test_support::WaitUntil(
      [] { return MetricValue(9100, "ens_directory_ignored_total").value_or(0) == 1; }, 10s));

  // A thread that spins on the gone descriptor would take all of it.
  const auto before = test_support::CpuTime(server.pid());
  std::this_thread::sleep_for(3s);
  EXPECT_LT(test_support::CpuTime(server.pid()) - before, 300ms);

  EXPECT_GE(LinesDropped(), 1u);
  const std::uint64_t dropped = LinesDropped();
  ExpectRoundTrip();
  // The two connections' lines went nowhere either, and were counted.
  EXPECT_TRUE(test_support::WaitUntil([&] { return LinesDropped() > dropped; }, 10s));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Standard error on a file of a 1 MiB file system of the test's own
// (SmallFileSystem), which the test fills and empties.
class LogOnSmallDisk {
 public:
  LogOnSmallDisk() : m_disk("1m"), m_log(m_disk.path() + "/ens-server.log") {}

  // For ChildOptions::beforeExec: async-signal-safe calls only.
  std::function<int()> AsStandardError() const {
    return [log = m_log.c_str()] {
      const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 94;
      ::close(fd);
      return 0;
    };
  }

  std::string Log() const {
    std::ifstream file(m_log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  bool Holds(const std::string& text) const { return Log().find(text) != std::string::npos; }

  void Fill() { m_disk.Fill(); }
  void Empty() { m_disk.Free(); }

 private:
  SmallFileSystem m_disk;
  const std::string m_log;
};

TEST(LogOnFullDisk, DropsAndCountsLinesThenSaysHowManyOnceThereIsRoom) {
  LogOnSmallDisk disk;
  test_support::ChildProcess server({.argv = {test_support::BuiltProgram("ens_server/ens-server"), "--verbose",
                                              "--metrics", "127.0.0.1:9100"},
                                     .beforeExec = disk.AsStandardError()});
  ASSERT_TRUE(test_support::WaitUntil([&] { return disk.Holds(kReady); }, 10s)) << "exit status " << server.WaitExit(1s).value_or(0);
  disk.Fill();

  // Each subscribe and unsubscribe of this name logs a line of about 260
  // bytes: a few hundred are more than the log holds back.
  const std::string name(49, '\x01');
  Client client;
  const bool dropped = test_support::WaitUntil(
      [&] {
        for (int i = 0; i < 50; ++i) {
          if (!client.Subscribe(name) || !client.Unsubscribe(name)) return false;
        }
        return client.Barrier() && LinesDropped() > 0;
      },
      20s);
  ASSERT_TRUE(dropped);
  ExpectRoundTrip();  // still served meanwhile

  disk.Empty();
  const std::string note = " log lines dropped: standard error could not be written: No space left on device\n";
  ASSERT_TRUE(test_support::WaitUntil([&] { return disk.Holds(note); }, 10s)) << disk.Log().substr(disk.Log().size() - std::min<std::size_t>(disk.Log().size(), 600));
  Client newcomer(4000, "127.0.0.9");
  ASSERT_TRUE(newcomer.Barrier());
  ASSERT_TRUE(test_support::WaitUntil([&] { return disk.Holds("ens-server: accepted 127.0.0.9:"); }, 10s));

  const std::string log = disk.Log();
  const std::size_t noteAt = log.find(note);
  const std::size_t lineStart = log.rfind('\n', noteAt) + 1;
  // Nothing was dropped after it: it counts every line the counter does.
  EXPECT_EQ(log.substr(lineStart + 33, noteAt - lineStart - 33), std::to_string(LinesDropped()));
  EXPECT_LT(noteAt, log.find("ens-server: accepted 127.0.0.9:"));
  // Whole lines only: the one cut short by the full disk was finished.
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a torn last line";
    ASSERT_EQ(log.compare(at + 20, 13, " ens-server: "), 0) << log.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

class Journal : public ::testing::TestWithParam<LogStream> {};

INSTANTIATE_TEST_SUITE_P(Streams, Journal, ::testing::ValuesIn(kStreams), StreamName);

TEST_P(Journal, GetsPrioritiesAndNoTimestamps) {
  ServerProcess server({"--verbose"}, {}, {.asJournal = true, .onSocket = GetParam().onSocket});
  ASSERT_TRUE(server.WaitForLog("<5>ready\n"));
  {
    Client client(4000, "127.0.0.3");
    ASSERT_TRUE(client.Subscribe(ens::kTemperatureEvent));
    ASSERT_TRUE(client.Barrier());
    const std::string peer = "127.0.0.3:" + std::to_string(ntohs(client.localAddress().sin_port));
    EXPECT_TRUE(server.WaitForLog("<6>accepted " + peer + " (fd "));
    EXPECT_TRUE(server.WaitForLog("<7>" + peer + " subscribed to \"TemperatureChange\"\n"));
    const ens::EnsMessage bad = Record(ens::EnsMessageType::Update, ens::kTemperatureEvent, "1");
    ASSERT_TRUE(client.Send(bad));
    EXPECT_TRUE(server.WaitForLog("<4>closed " + peer + " (fd "));
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_NE(server.Log().find("<5>received SIGTERM, shutting down\n<5>stopped\n"), std::string::npos);
  EXPECT_EQ(server.CountInLog("ens-server:"), 0u);
  EXPECT_EQ(server.Log()[0], '<');
}

TEST(JournalStream, NamingAnotherStreamLeavesLinesWithoutPriority) {
  // JOURNAL_STREAM set for another stream is not this one.
  ServerProcess server({}, {"env", "JOURNAL_STREAM=1:2"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  EXPECT_EQ(server.CountInLog("<5>"), 0u);
}

}  // namespace
}  // namespace ens_server::testing
