// The metrics endpoint scraped over real HTTP while scripted clients use
// the server: what the counters say on one thread and summed over several,
// what each kind of request gets, and that slow or surplus scrapers neither
// hold the server nor stay for ever.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/test_support.h"

namespace ens_server::testing {
namespace {

constexpr std::uint16_t kMetricsPort = 9100;

UniqueFd ConnectToMetrics() {
  UniqueFd fd = test_support::BoundSocket(SOCK_STREAM, Address("127.0.0.2", 0));
  const sockaddr_in to = Address("127.0.0.1", kMetricsPort);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fd.Reset();
  return fd;
}

// Everything the server sends until it closes (or nothing comes for 10 s).
std::string ReadToEnd(int fd) {
  std::string answer;
  char chunk[4096];
  while (test_support::WaitReadable(fd, 10s)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string Exchange(const std::string& request) {
  UniqueFd fd = ConnectToMetrics();
  if (!fd.IsOpen()) return "no connection";
  if (!test_support::SendAll(fd.Get(), request.data(), request.size())) return "request not taken";
  return ReadToEnd(fd.Get());
}

// "name{labels}" -> value, from the samples of a 200 answer.
std::map<std::string, std::string> Samples(const std::string& answer) {
  std::map<std::string, std::string> samples;
  std::istringstream body(answer.substr(answer.find("\r\n\r\n") + 4));
  for (std::string line; std::getline(body, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A thread counts a record as sent once sendmsg has returned, which can be
// after its client has read it: scrapes until the count has caught up (or
// 10 s have passed), and returns the last answer.
std::string ScrapeOnceSent(const std::string& recordsSent) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string answer = Exchange("GET /metrics HTTP/1.0\r\n\r\n");
  while (Samples(answer)["ens_records_sent_total"] != recordsSent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    answer = Exchange("GET /metrics HTTP/1.0\r\n\r\n");
  }
  return answer;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_server.WaitForLog(kReady)); }

  ServerProcess m_server{{"--bind", "127.0.0.1", "--metrics", "127.0.0.1:9100"}};
};

TEST(MetricsOff, NothingListensWithoutTheOption) {
  ServerProcess server({"--bind", "127.0.0.1"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  EXPECT_FALSE(ConnectToMetrics().IsOpen());
  EXPECT_EQ(server.CountInLog("metrics"), 0u);
}

// With one thread, and with four, where consecutive clients sit on
// different threads: the counts are every thread's summed, and a name
// followed on two threads is one name.
class MetricsOnThreads : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Threads, MetricsOnThreads, ::testing::Values("1", "4"));

TEST_P(MetricsOnThreads, CountsWhatTheClientsDid) {
  ServerProcess server({"--bind", "127.0.0.1", "--metrics", "127.0.0.1:9100", "--threads", GetParam()});
  ASSERT_TRUE(server.WaitForLog(kReady));
  EXPECT_TRUE(server.WaitForLog("metrics on http://127.0.0.1:9100/metrics"));
  Client both, temperatureOnly, publisher, malformed;
  ASSERT_TRUE(both.Subscribe("TemperatureChange") && both.Subscribe("HumidityChange") && both.Barrier());
  ASSERT_TRUE(temperatureOnly.Subscribe("TemperatureChange") && temperatureOnly.Barrier());
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "1") && publisher.Publish("HumidityChange", "2"));
  ASSERT_TRUE(both.Receive() && both.Receive() && temperatureOnly.Receive());
  ASSERT_TRUE(malformed.Send(Record(static_cast<ens::EnsMessageType>(9), "x")));
  ASSERT_TRUE(malformed.WaitForClose());
  {
    Client leaving;
    ASSERT_TRUE(leaving.Subscribe("Leaving") && leaving.Barrier());
  }
  ASSERT_TRUE(server.WaitForLog("peer closed"));
  ASSERT_TRUE(publisher.Barrier());

  const std::string answer = ScrapeOnceSent("7");
  ASSERT_EQ(StatusLine(answer), "HTTP/1.0 200 OK") << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\n# TYPE ens_connections gauge\n"), std::string::npos);
  EXPECT_NE(answer.find("\n# TYPE ens_records_received_total counter\n"), std::string::npos);
  const auto samples = Samples(answer);
  // Each barrier is a subscribe and an unsubscribe of a private name, and
  // its update: records in and out of their own.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ens_connections", "3"},
      {"ens_subscriptions", "3"},
      {"ens_event_names", "2"},
      {"ens_connections_accepted_total", "5"},
      {"ens_connections_closed_total{reason=\"peer_closed\"}", "1"},
      {"ens_connections_closed_total{reason=\"malformed_record\"}", "1"},
      {"ens_connections_closed_total{reason=\"send_failed\"}", "0"},
      {"ens_connections_refused_total{reason=\"per_address_limit\"}", "0"},
      {"ens_records_received_total", "19"},
      {"ens_records_sent_total", "7"},
      {"ens_updates_queued_total", "7"},
      {"ens_directory_answered_total", "0"},
      {"ens_directory_ignored_total", "0"},
      {"ens_log_lines_dropped_total", "0"},
  };
  for (const auto& [name, value] : expected) {
    const auto found = samples.find(name);
    ASSERT_NE(found, samples.end()) << name << " missing from\n" << answer;
    EXPECT_EQ(found->second, value) << name;
  }
}

TEST(MetricsWhileDelivering, ScrapesReadEveryThreadAsItRuns) {
  constexpr int kSubscribers = 4, kEach = 500;
  ServerProcess server({"--bind", "127.0.0.1", "--metrics", "127.0.0.1:9100", "--threads", "4"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  std::vector<std::unique_ptr<Client>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(std::make_unique<Client>());
    ASSERT_TRUE(subscribers.back()->Subscribe("T") && subscribers.back()->Barrier());
  }
  Client publisher;
  std::thread publishing([&publisher] {
    for (int i = 0; i < kEach; ++i) publisher.Publish("T", std::to_string(i));
  });
  std::uint64_t seen = 0;
  for (int scrape = 0; scrape < 20; ++scrape) {
    const auto samples = Samples(Exchange("GET /metrics HTTP/1.0\r\n\r\n"));
    const std::uint64_t queued = std::stoull(samples.at("ens_updates_queued_total"));
    EXPECT_GE(queued, seen) << "a counter never goes back";
    seen = queued;
  }
  publishing.join();
  for (auto& subscriber : subscribers) {
    for (int i = 0; i < kEach; ++i) {
      const auto update = subscriber->Receive();
      ASSERT_TRUE(update);
      ASSERT_EQ(ens::ReadText(update->eventValue), std::to_string(i));
    }
  }
  ASSERT_TRUE(publisher.Barrier());
  // Four barriers' updates and the publisher's, and 500 for each subscriber.
  const auto samples = Samples(ScrapeOnceSent("2005"));
  EXPECT_EQ(samples.at("ens_updates_queued_total"), "2005");
  EXPECT_EQ(samples.at("ens_records_sent_total"), "2005");
  EXPECT_EQ(samples.at("ens_records_received_total"), "519");
  EXPECT_EQ(samples.at("ens_subscriptions"), "4");
  EXPECT_EQ(samples.at("ens_event_names"), "1");
  EXPECT_EQ(samples.at("ens_connections"), "5");
}

TEST_F(MetricsTest, EachKindOfRequestGetsItsAnswer) {
  struct Case {
    std::string request;
    std::string statusLine;
    bool hasMetrics;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nAccept: */*\r\n\r\n", "HTTP/1.0 200 OK", true},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", true},
      {"GET /metrics HTTP/1.0\n\n", "HTTP/1.0 200 OK", true},
      {"HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", false},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", false},
      {"GET /metricsx HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", false},
      {"POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", false},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad Request", false},
      {"GET /metrics\r\n\r\n", "HTTP/1.0 400 Bad Request", false},
      {"\x16\x03\x01\x02\x01\x01\xfc\x03\x03 \x7f \x1b\r\n\r\n", "HTTP/1.0 400 Bad Request", false},
      {"GET /metrics HTTP/1.0\r\n" + std::string(5000, 'x') + "\r\n\r\n", "HTTP/1.0 400 Bad Request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request.substr(0, 40)));
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(StatusLine(answer), c.statusLine) << answer;
    EXPECT_EQ(answer.find("\nens_connections ") != std::string::npos, c.hasMetrics) << answer;
  }
  // The endpoint's exchanges are no ENS connections.
  EXPECT_EQ(Samples(Exchange("GET /metrics HTTP/1.0\r\n\r\n")).at("ens_connections_accepted_total"), "0");
}

TEST_F(MetricsTest, IdleAndSurplusScrapersNeitherHoldTheServerNorStay) {
  // Sixteen exchanges may be open at once; these say nothing.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(ConnectToMetrics());
    ASSERT_TRUE(idle.back().IsOpen());
    ASSERT_TRUE(test_support::SendAll(idle.back().Get(), "GET /met", 8));
  }
  // The server reads them first: a round trip on ENS comes after.
  Client subscriber, publisher;
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange") && subscriber.Barrier());

  UniqueFd surplus = ConnectToMetrics();
  ASSERT_TRUE(surplus.IsOpen());
  EXPECT_EQ(ReadToEnd(surplus.Get()), "") << "closed at once, unanswered";

  // ENS goes on meanwhile.
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "5"));
  const auto update = subscriber.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "5");

  // Each idle one is closed once its five seconds are over (the check runs
  // every second), unanswered.
  for (UniqueFd& fd : idle) EXPECT_EQ(ReadToEnd(fd.Get()), "");
  idle.clear();
  EXPECT_EQ(StatusLine(Exchange("GET /metrics HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

}  // namespace
}  // namespace ens_server::testing
