// The metrics endpoint scraped over real HTTP while scripted clients use
// the server: what the counters say on one thread and summed over several,
// what each kind of request gets, and that slow or surplus scrapers neither
// hold the server nor stay for ever.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"
#include "test_support/udp_peer.h"

namespace ens_server::testing {
namespace {

std::string Exchange(const std::string& request) { return HttpExchange(request); }

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A thread counts a record as sent once sendmsg has returned, which can be
// after its client has read it: scrapes until the count has caught up.
MetricSamples ScrapeOnceSent(const std::string& recordsSent) {
  return ScrapeUntil([&](const MetricSamples& samples) {
    const auto found = samples.find("ens_records_sent_total");
    return found != samples.end() && found->second == recordsSent;
  });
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

  ScrapeOnceSent("7");
  const std::string answer = Exchange("GET /metrics HTTP/1.0\r\n\r\n");
  ASSERT_EQ(StatusLine(answer), "HTTP/1.0 200 OK") << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\n# TYPE ens_connections gauge\n"), std::string::npos);
  EXPECT_NE(answer.find("\n# TYPE ens_records_received_total counter\n"), std::string::npos);
  const auto samples = SamplesOf(answer);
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
    const auto samples = Scrape();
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
  const auto samples = ScrapeOnceSent("2005");
  EXPECT_EQ(samples.at("ens_updates_queued_total"), "2005");
  EXPECT_EQ(samples.at("ens_records_sent_total"), "2005");
  EXPECT_EQ(samples.at("ens_records_received_total"), "519");
  EXPECT_EQ(samples.at("ens_subscriptions"), "4");
  EXPECT_EQ(samples.at("ens_event_names"), "1");
  EXPECT_EQ(samples.at("ens_connections"), "5");
}

// Consecutive clients sit on different threads: a name is one name while
// any thread follows it, whichever thread comes or goes first.
TEST(MetricsOnFourThreads, EachNameCountsOnceAsSubscribersComeAndGo) {
  ServerProcess server({"--bind", "127.0.0.1", "--metrics", "127.0.0.1:9100", "--threads", "4"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  auto a = std::make_unique<Client>(), b = std::make_unique<Client>(), c = std::make_unique<Client>(),
       d = std::make_unique<Client>();
  const auto names = [](const std::string& expected) {
    return ScrapeUntil([&](const MetricSamples& samples) {
             const auto found = samples.find("ens_event_names");
             return found != samples.end() && found->second == expected;
           })
        .at("ens_event_names");
  };
  ASSERT_TRUE(a->Subscribe("X") && b->Subscribe("X") && a->Barrier() && b->Barrier());
  EXPECT_EQ(names("1"), "1");
  ASSERT_TRUE(c->Subscribe("Y") && c->Barrier());
  EXPECT_EQ(names("2"), "2");
  ASSERT_TRUE(a->Unsubscribe("X") && a->Barrier());
  EXPECT_EQ(names("2"), "2");
  ASSERT_TRUE(b->Unsubscribe("X") && b->Barrier());
  EXPECT_EQ(names("1"), "1");
  ASSERT_TRUE(d->Subscribe("Y") && d->Subscribe("Z") && d->Barrier());
  c.reset();
  ASSERT_TRUE(server.WaitForLog("peer closed"));
  EXPECT_EQ(names("2"), "2");
  ASSERT_TRUE(a->Subscribe("Z") && a->Barrier());
  d.reset();
  ASSERT_TRUE(a->Barrier());
  EXPECT_EQ(names("1"), "1");
  a.reset();
  b.reset();
  EXPECT_EQ(names("0"), "0");
}

// 64 subscribers of a thousand names each, and sixteen scrapers that never
// stop: the directory answers every request meanwhile, each within a bound
// far above what it takes (the benchmark bench/scrape_load.py measures it).
TEST(MetricsWithManyNames, TheDirectoryAnswersEveryRequestWhileScrapesRun) {
  constexpr int kSubscribers = 64, kNamesEach = 1000, kScrapers = 16, kRequests = 300;
  ServerProcess server({"--bind", "127.0.0.1", "--metrics", "127.0.0.1:9100"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  std::vector<std::unique_ptr<Client>> subscribers;
  for (int c = 0; c < kSubscribers; ++c) {
    const std::string from = "127.0.0." + std::to_string(30 + c % 20);
    subscribers.push_back(std::make_unique<Client>(4000, from.c_str()));
    std::vector<ens::EnsMessage> records;
    for (int i = 0; i < kNamesEach; ++i) {
      records.push_back(Record(ens::EnsMessageType::Subscribe, "n" + std::to_string(c) + "." + std::to_string(i)));
    }
    ASSERT_TRUE(subscribers.back()->SendBytes(records.data(), records.size() * sizeof(ens::EnsMessage)));
  }
  const auto all = ScrapeUntil(
      [](const MetricSamples& samples) { return SampleValue(samples, "ens_event_names") == 64000; }, kMetricsPort,
      30s);
  ASSERT_EQ(all.at("ens_event_names"), "64000");

  std::atomic<bool> stop{false};
  std::atomic<int> scrapes{0};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < kScrapers; ++i) {
    scrapers.emplace_back([&, from = "127.0.1." + std::to_string(i + 1)] {
      while (!stop) {
        const std::string answer = HttpExchange("GET /metrics HTTP/1.0\r\n\r\n", kMetricsPort, from.c_str());
        if (answer.find("\nens_event_names 64000\n") != std::string::npos) ++scrapes;
      }
    });
  }
  test_support::UdpPeer client("127.0.0.3", 0);
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    client.Send(Address("127.0.0.1", 8008), std::string("RESOLVE:Event_NS") + std::string(34, '\0'));
    if (client.Receive(2s)) ++answered;
  }
  const int scrapedMeanwhile = scrapes;
  stop = true;
  for (auto& scraper : scrapers) scraper.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_GT(scrapedMeanwhile, kScrapers);
}

// What every Prometheus client library exports about its process, and the
// version, as the server's own --version says it.
TEST(MetricsOfTheProcess, AreTheServersOwn) {
  const Finished version = RunServer({"--version"});
  ASSERT_EQ(version.output.rfind("ens-server ", 0), 0u) << version.output;
  const std::string expectedVersion = version.output.substr(11, version.output.find('\n') - 11);
  const auto wallClock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double startedBefore = wallClock();
  ServerProcess server({"--bind", "127.0.0.1", "--metrics", "127.0.0.1:9100"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  const std::string answer = Exchange("GET /metrics HTTP/1.0\r\n\r\n");
  for (const char* type : {"\n# TYPE process_cpu_seconds_total counter\n", "\n# TYPE process_open_fds gauge\n",
                           "\n# TYPE process_resident_memory_bytes gauge\n", "# TYPE ens_build_info gauge\n"}) {
    EXPECT_NE(answer.find(type), std::string::npos) << type << answer;
  }
  const auto before = SamplesOf(answer);
  EXPECT_EQ(before.at("ens_build_info{version=\"" + expectedVersion + "\"}"), "1");
  EXPECT_GT(SampleValue(before, "process_resident_memory_bytes"), 0);
  EXPECT_GE(SampleValue(before, "process_virtual_memory_bytes"), SampleValue(before, "process_resident_memory_bytes"));
  EXPECT_GE(SampleValue(before, "process_cpu_seconds_total"), 0);
  EXPECT_LT(SampleValue(before, "process_cpu_seconds_total"), 60);
  // The boot time it counts from is in whole seconds.
  EXPECT_GE(SampleValue(before, "process_start_time_seconds"), startedBefore - 2);
  EXPECT_LE(SampleValue(before, "process_start_time_seconds"), wallClock() + 2);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(SampleValue(before, "process_max_fds"), static_cast<double>(limit.rlim_max)) << "raised to the hard limit";

  // Twenty clients are twenty more descriptors. The server closes its end
  // of the scrape before once its loop has read our close, which can come
  // after the next scrape is counted: scrapes until that one is gone too.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<Client>());
  const double fdsBefore = SampleValue(before, "process_open_fds");
  const auto after = ScrapeUntil([fdsBefore](const MetricSamples& s) {
    return SampleValue(s, "ens_connections") == 20 && SampleValue(s, "process_open_fds") == fdsBefore + 20;
  });
  EXPECT_EQ(SampleValue(after, "ens_connections"), 20);
  EXPECT_EQ(SampleValue(after, "process_open_fds") - fdsBefore, 20);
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
  EXPECT_EQ(Scrape().at("ens_connections_accepted_total"), "0");
}

TEST_F(MetricsTest, IdleScrapersNeitherHoldTheServerNorStay) {
  // Sixteen exchanges may be open at once, four from one address; these
  // say a little and then nothing.
  std::vector<UniqueFd> idle;
  for (const char* from : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
    for (int i = 0; i < 4; ++i) {
      idle.push_back(ConnectToMetrics(kMetricsPort, from));
      ASSERT_TRUE(idle.back().IsOpen());
      ASSERT_TRUE(test_support::SendAll(idle.back().Get(), "GET /met", 8));
    }
  }
  // The server reads them first: a round trip on ENS comes after.
  Client subscriber, publisher;
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange") && subscriber.Barrier());

  // A fifth from an address that has its four is closed at once, unanswered.
  UniqueFd overShare = ConnectToMetrics(kMetricsPort, "127.0.0.11");
  ASSERT_TRUE(overShare.IsOpen());
  EXPECT_EQ(ReadToEnd(overShare.Get()), "");
  // One from elsewhere takes the place of the oldest unfinished head, which
  // is closed unanswered.
  EXPECT_EQ(StatusLine(Exchange("GET /metrics HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(ReadToEnd(idle.front().Get()), "");

  // ENS goes on meanwhile.
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "5"));
  const auto update = subscriber.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "5");

  // Each of the others is closed once its head is overdue, unanswered.
  for (UniqueFd& fd : idle) EXPECT_EQ(ReadToEnd(fd.Get()), "");
  idle.clear();
  const auto samples = Scrape();
  EXPECT_EQ(samples.at("ens_http_connections_refused_total{reason=\"per_address_limit\"}"), "1");
  EXPECT_EQ(samples.at("ens_http_exchanges_dropped_total{reason=\"displaced\"}"), "1");
  EXPECT_EQ(samples.at("ens_http_exchanges_dropped_total{reason=\"head_timeout\"}"), "15");
  EXPECT_TRUE(m_server.WaitForLog("http: refused 127.0.0.11:"));
  EXPECT_TRUE(m_server.WaitForLog("http: dropped 127.0.0.11:"));
}

// Connections from a few addresses, each sending one more byte of a request
// head every second and never its end, as no real client does; one that the
// server closes is opened again at once.
class SlowHeads {
 public:
  SlowHeads(int connections, int addresses) : m_connections(connections), m_addresses(addresses) {
    RaiseDescriptorLimit();
    m_thread = std::thread([this] { Run(); });
  }
  ~SlowHeads() {
    m_stop = true;
    m_thread.join();
  }
  // Times the server closed one of them.
  int ended() const { return m_ended; }
  // True once each has had `rounds` more bytes sent (or been opened again).
  bool WaitForRounds(int rounds, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_mutex);
    const int until = m_rounds + rounds;
    return m_roundDone.wait_for(lock, timeout, [&] { return m_rounds >= until; });
  }

 private:
  struct Slow {
    UniqueFd fd;
    std::size_t sent = 0;
  };

  void Open(Slow& slow, int index) {
    const std::string from = "127.0.0." + std::to_string(20 + index % m_addresses);
    slow.fd = test_support::BoundSocket(SOCK_STREAM, Address(from.c_str(), 0));
    slow.sent = 0;
    ::fcntl(slow.fd.Get(), F_SETFL, O_NONBLOCK);
    const sockaddr_in to = Address("127.0.0.1", kMetricsPort);
    ::connect(slow.fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // One more byte, or false once the server has closed it.
  bool Trickle(Slow& slow) {
    char unused;
    if (::recv(slow.fd.Get(), &unused, 1, MSG_DONTWAIT) == 0) return false;
    static const std::string kHead = "GET /metrics HTTP/1.0\r\nX-Slow: ";
    const char next = slow.sent < kHead.size() ? kHead[slow.sent] : 'a';
    if (::send(slow.fd.Get(), &next, 1, MSG_NOSIGNAL) == 1) {
      ++slow.sent;
      return true;
    }
    return errno == EAGAIN || errno == ENOTCONN;  // still connecting
  }

  void Run() {
    std::vector<Slow> slow(static_cast<std::size_t>(m_connections));
    for (int i = 0; i < m_connections; ++i) Open(slow[static_cast<std::size_t>(i)], i);
    while (!m_stop) {
      for (int i = 0; i < m_connections; ++i) {
        Slow& one = slow[static_cast<std::size_t>(i)];
        if (Trickle(one)) continue;
        ++m_ended;
        Open(one, i);
      }
      {
        std::lock_guard lock(m_mutex);
        ++m_rounds;
      }
      m_roundDone.notify_all();
      // The peer's own pace, not a wait for the server.
      for (int tick = 0; tick < 10 && !m_stop; ++tick) std::this_thread::sleep_for(100ms);
    }
  }

  const int m_connections;
  const int m_addresses;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_ended{0};
  std::mutex m_mutex;
  std::condition_variable m_roundDone;
  int m_rounds = 0;
  std::thread m_thread;
};

struct SlowHeadCase {
  const char* name;
  int connections;
  int addresses;
  std::vector<std::string> counted;  // samples that must have grown
  std::vector<std::string> logged;
};

void PrintTo(const SlowHeadCase& c, std::ostream* os) { *os << c.name; }

class MetricsUnderSlowHeads : public ::testing::TestWithParam<SlowHeadCase> {};

// One address gets its four and no more, and each goes once its head is
// overdue; a thousand from ten addresses take the slots from each other.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsUnderSlowHeads,
    ::testing::Values(SlowHeadCase{"SixteenFromOneAddress",
                                   16,
                                   1,
                                   {"ens_http_connections_refused_total{reason=\"per_address_limit\"}",
                                    "ens_http_exchanges_dropped_total{reason=\"head_timeout\"}"},
                                   {"http: refused 127.0.0.20:", "http: dropped 127.0.0.20:"}},
                      SlowHeadCase{"AThousandFromTenAddresses",
                                   1000,
                                   10,
                                   {"ens_http_exchanges_dropped_total{reason=\"displaced\"}"},
                                   {"http: dropped 127.0.0."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(MetricsUnderSlowHeads, EveryLegitimateScrapeIsAnswered) {
  const SlowHeadCase& c = GetParam();
  ServerProcess server({"--bind", "127.0.0.1", "--metrics", "127.0.0.1:9100"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  SlowHeads slow(c.connections, c.addresses);
  // Until the slow ones have taken all they can, and what they cost shows.
  const auto counted = ScrapeUntil(
      [&c](const MetricSamples& samples) {
        return std::all_of(c.counted.begin(), c.counted.end(),
                           [&samples](const std::string& name) { return SampleValue(samples, name) > 0; });
      },
      kMetricsPort, 30s);
  for (const std::string& name : c.counted) EXPECT_GT(SampleValue(counted, name), 0) << name;
  // Ten scrapes after each of three more rounds of their bytes.
  int answered = 0;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(slow.WaitForRounds(1));
    for (int i = 0; i < 10; ++i) {
      if (StatusLine(Exchange("GET /metrics HTTP/1.0\r\n\r\n")) == "HTTP/1.0 200 OK") ++answered;
    }
  }
  EXPECT_EQ(answered, 30);
  EXPECT_GT(slow.ended(), 0);
  for (const std::string& line : c.logged) EXPECT_TRUE(server.WaitForLog(line)) << line;
}

}  // namespace
}  // namespace ens_server::testing
