// The time query library against real UDP sockets on loopback inside the
// test's own network namespace. The NTP server is scripted here because the
// cases need answers no real server gives. Most tests hand the client a wait
// that serves the request and returns once the answer is queued; the tests
// about timing use the real 500 ms wait.
#include "timeclient/time_service_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "test_support/socket_faults.h"
#include "timeclient/tests/ntp_script.h"

// Counts heap allocations while a test asks for it.
namespace {
std::atomic<bool> g_countAllocations{false};
std::atomic<int> g_allocations{0};
}  // namespace

// Optimised builds see the std::free below paired with operator new and warn;
// this operator new takes its memory from malloc, so the pairing is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (g_countAllocations) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace timeclient_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Names this test process resolves, from a hosts file of its own that is
// mounted over /etc/hosts in a private mount namespace.
constexpr char kHostsFile[] =
    "127.0.0.1\tlocalhost\n"
    "127.0.0.1\tntp.lab.test\n"
    "127.0.0.3\tseveral.lab.test\n"
    "127.0.0.4\tseveral.lab.test\n"
    "255.255.255.255\tbroadcast.lab.test\n";

// The wait handed to the client in place of the 500 ms sleep: it records
// the call and runs the test's step for the current query.
struct FakeWait {
  static inline int calls = 0;
  static inline ws::DWORD milliseconds = 0;
  static inline std::function<void(ws::SOCKET)> step;

  static void Wait(ws::SOCKET client, ws::DWORD ms) {
    const bool counting = g_countAllocations.exchange(false);  // the step may allocate
    ++calls;
    milliseconds = ms;
    if (step) step(client);
    g_countAllocations = counting;
  }
  static void Reset() {
    calls = 0;
    milliseconds = 0;
    step = nullptr;
  }
};

TimeQueryResult Garbage() { return {0xDEADBEEF, 99, 99, 99}; }

void ExpectZero(const TimeQueryResult& r) {
  EXPECT_EQ(r.unixTime, 0u);
  EXPECT_EQ(r.hour, 0u);
  EXPECT_EQ(r.minute, 0u);
  EXPECT_EQ(r.second, 0u);
}

class TimeServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::fault::Clear();
    FakeWait::Reset();
  }
  void TearDown() override {
    ws::fault::Clear();
    FakeWait::Reset();
  }

  // A client aimed at the scripted server on 127.0.0.1:123.
  static std::unique_ptr<TimeServiceClient> ClientOfServer(
      TimeServiceClient::WaitFunction wait = FakeWait::Wait) {
    bool ok = false;
    auto client = std::make_unique<TimeServiceClient>(ok, wait);
    EXPECT_TRUE(ok);
    const sockaddr_in address = client->SetTimeServer("ntp.lab.test");
    EXPECT_EQ(Dotted(address.sin_addr), "127.0.0.1");
    return client;
  }

  // This query's wait: take the request, send `replies` back from the
  // server, and return once they are queued at the client.
  void AnswerNextRequest(std::vector<std::string> replies) {
    FakeWait::step = [this, replies](ws::SOCKET client) {
      const std::optional<Datagram> request = m_server->Receive();
      ASSERT_TRUE(request) << "no request reached the server";
      m_requests.push_back(*request);
      for (const std::string& reply : replies) m_server->Send(request->sender, reply);
      if (!replies.empty()) {
        ASSERT_TRUE(WaitReadable(client));
      }
    };
  }

  TimeServiceClientTest() { m_server.emplace("127.0.0.1", 123); }

  std::optional<UdpPeer> m_server;
  std::vector<Datagram> m_requests;
};

// --- construction and destruction ---

struct ConstructionCase {
  const char* name;
  std::optional<ws::fault::Call> failingCall;
  bool ok;
  std::size_t closedAtConstruction;  // sockets closed before destruction
};
void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }


class ConstructionTest : public ::testing::TestWithParam<ConstructionCase> {
 protected:
  void TearDown() override { ws::fault::Clear(); }
};

TEST_P(ConstructionTest, ReportsOkAndClosesItsSocketExactlyOnce) {
  const ConstructionCase& c = GetParam();
  ws::fault::Clear();
  if (c.failingCall) ws::fault::Arm(*c.failingCall, ws::WSAENOBUFS);
  std::vector<ws::SOCKET> closedWhileAlive;
  {
    bool ok = !c.ok;
    TimeServiceClient client(ok);
    EXPECT_EQ(ok, c.ok);
    closedWhileAlive = ws::fault::ClosedSockets();
  }
  EXPECT_EQ(closedWhileAlive.size(), c.closedAtConstruction);
  // Whatever was open is closed once, by the time the object is gone.
  const std::size_t expectedTotal = c.failingCall == ws::fault::Call::Socket ? 0u : 1u;
  EXPECT_EQ(ws::fault::ClosedSockets().size(), expectedTotal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionTest,
    ::testing::Values(ConstructionCase{"Succeeds", std::nullopt, true, 0},
                      ConstructionCase{"SocketFails", ws::fault::Call::Socket, false, 0},
                      ConstructionCase{"NonBlockingFails", ws::fault::Call::Ioctlsocket, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeServiceClientTest, SocketIsNonBlockingSoAnEmptyQueueFailsRatherThanHangs) {
  auto client = ClientOfServer();
  AnswerNextRequest({});
  TimeQueryResult result = Garbage();
  const auto start = steady_clock::now();
  EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  ExpectZero(result);
}

// --- resolving the server ---

TEST_F(TimeServiceClientTest, SetTimeServerGivesPort123OnTheFirstAddressListed) {
  bool ok = false;
  TimeServiceClient client(ok, FakeWait::Wait);
  ASSERT_TRUE(ok);
  const sockaddr_in address = client.SetTimeServer("several.lab.test");
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(address.sin_port, htons(123));
  EXPECT_EQ(Dotted(address.sin_addr), "127.0.0.3");
  const unsigned char zero[sizeof address.sin_zero] = {};
  EXPECT_EQ(std::memcmp(address.sin_zero, zero, sizeof zero), 0);

  // A later call replaces the address.
  EXPECT_EQ(Dotted(client.SetTimeServer("ntp.lab.test").sin_addr), "127.0.0.1");
}

// Before any server is set, or after a name failed to resolve, a query
// sends nothing, does not wait and leaves the result zero.
class NotInitialisedTest : public TimeServiceClientTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(NotInitialisedTest, QuerySendsNothing) {
  const bool resolvedFirst = GetParam();
  bool ok = false;
  TimeServiceClient client(ok, FakeWait::Wait);
  ASSERT_TRUE(ok);
  if (resolvedFirst) {
    ASSERT_EQ(Dotted(client.SetTimeServer("ntp.lab.test").sin_addr), "127.0.0.1");
    const sockaddr_in failed = client.SetTimeServer("no-such-host.lab.test");
    EXPECT_EQ(failed.sin_addr.s_addr, 0u);
    EXPECT_EQ(failed.sin_port, htons(123)) << "family and port are kept";
  }
  TimeQueryResult result = Garbage();
  EXPECT_EQ(client.QueryTime(result), TimeQueryNotInitialised);
  ExpectZero(result);
  EXPECT_EQ(FakeWait::calls, 0);
  EXPECT_FALSE(m_server->Receive(milliseconds(100))) << "a request was sent";
}

INSTANTIATE_TEST_SUITE_P(Cases, NotInitialisedTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "AfterFailedResolve" : "NeverSet");
                         });

// --- the request ---

TEST_F(TimeServiceClientTest, EveryRequestIs48BytesE3AndZerosFromOneSocket) {
  auto client = ClientOfServer();
  for (int i = 0; i < 3; ++i) {
    AnswerNextRequest({NtpReply(0xFFFFFFFF, 48, 0xFF)});
    TimeQueryResult result{};
    ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
    EXPECT_EQ(FakeWait::milliseconds, 500u);
  }
  ASSERT_EQ(m_requests.size(), 3u);
  for (const Datagram& request : m_requests) {
    EXPECT_EQ(request.Text(), ClientRequest());
    EXPECT_EQ(request.sender.sin_port, m_requests[0].sender.sin_port);
  }
}

// --- decoding ---

struct DecodeCase {
  const char* name;
  std::uint32_t ntpSeconds;
  unsigned char filler;  // every other byte of the reply
  TimeQueryResult expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }


class DecodeTest : public TimeServiceClientTest,
                   public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeTest, TransmitSecondsGiveUnixTimeAndUtcTimeOfDay) {
  const DecodeCase& c = GetParam();
  auto client = ClientOfServer();
  AnswerNextRequest({NtpReply(c.ntpSeconds, 48, c.filler)});
  TimeQueryResult result = Garbage();
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, c.expected.unixTime);
  EXPECT_EQ(result.hour, c.expected.hour);
  EXPECT_EQ(result.minute, c.expected.minute);
  EXPECT_EQ(result.second, c.expected.second);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, DecodeTest,
    ::testing::Values(
        DecodeCase{"UnixEpoch", 0x83AA7E80, 0x00, {0, 0, 0, 0}},
        DecodeCase{"OneSecondPastEpoch", 0x83AA7E81, 0x00, {1, 0, 0, 1}},
        DecodeCase{"ZeroSeconds", 0x00000000, 0x00, {2085978496, 6, 28, 16}},
        // 2026-12-22 03:28:22 UTC
        DecodeCase{"Recent", 0x83AA7E80u + 1797910102u, 0x00, {1797910102, 3, 28, 22}},
        // The last second a 32-bit unsigned Unix count holds.
        DecodeCase{"UnsignedUnixMaximum", 0x83AA7E7F, 0x00, {4294967295u, 6, 28, 15}},
        // Leap indicator, mode, stratum and the other timestamps all set:
        // only the transmit seconds count.
        DecodeCase{"OtherFieldsIgnored", 0x83AA7E81, 0xFF, {1, 0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the length of what arrives ---

struct LengthCase {
  std::size_t length;
  TimeQueryStatus status;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.length << " bytes"; }


class ReplyLengthTest : public TimeServiceClientTest,
                        public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReplyLengthTest, OnlyDatagramsHoldingTheTransmitSecondsAreDecoded) {
  const LengthCase& c = GetParam();
  auto client = ClientOfServer();
  // A first full reply leaves its seconds in the receive buffer, so that a
  // short datagram would decode as this time if stale bytes were read.
  AnswerNextRequest({NtpReply(0x83AA7E80u + 5000)});
  TimeQueryResult result{};
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  ASSERT_EQ(result.unixTime, 5000u);

  AnswerNextRequest({NtpReply(0x83AA7E81, c.length)});
  result = Garbage();
  EXPECT_EQ(client->QueryTime(result), c.status);
  if (c.status == TimeQueryOk) {
    EXPECT_EQ(result.unixTime, 1u);
  } else {
    ExpectZero(result);
  }

  // Either way the client goes on to read the next answer.
  AnswerNextRequest({NtpReply(0x83AA7E80u + 7)});
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 7u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReplyLengthTest,
                         ::testing::Values(LengthCase{0, TimeQueryReceiveFailed},
                                           LengthCase{1, TimeQueryReceiveFailed},
                                           LengthCase{43, TimeQueryReceiveFailed},
                                           LengthCase{44, TimeQueryOk},
                                           LengthCase{48, TimeQueryOk},
                                           LengthCase{49, TimeQueryReceiveFailed},
                                           LengthCase{1000, TimeQueryReceiveFailed}),
                         [](const auto& info) {
                           return "Bytes" + std::to_string(info.param.length);
                         });

// --- what is queued ---

TEST_F(TimeServiceClientTest, TwoQueuedRepliesAreReadOnePerQueryOldestFirst) {
  auto client = ClientOfServer();
  AnswerNextRequest({NtpReply(0x83AA7E80u + 100), NtpReply(0x83AA7E80u + 200)});
  TimeQueryResult result{};
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 100u);

  AnswerNextRequest({});  // the second reply is already queued
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 200u);

  AnswerNextRequest({});
  EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed);
  ExpectZero(result);
}

TEST_F(TimeServiceClientTest, NoServerGivesFiveReceiveFailures) {
  auto client = ClientOfServer();
  m_server.reset();  // nothing listens on 127.0.0.1:123
  for (int i = 0; i < 5; ++i) {
    TimeQueryResult result = Garbage();
    EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed) << "query " << i + 1;
    ExpectZero(result);
  }
  EXPECT_EQ(FakeWait::calls, 5);
}

// --- failures of the socket calls ---

struct SendFailureCase {
  const char* name;
  const char* server;
  bool injected;  // a fault of the socket layer rather than a real refusal
};
void PrintTo(const SendFailureCase& c, std::ostream* os) { *os << c.name; }


class SendFailureTest : public TimeServiceClientTest,
                        public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(SendFailureTest, ReturnsAtOnceWithoutWaitingOrReading) {
  const SendFailureCase& c = GetParam();
  bool ok = false;
  TimeServiceClient client(ok, FakeWait::Wait);
  ASSERT_TRUE(ok);
  ASSERT_NE(client.SetTimeServer(c.server).sin_addr.s_addr, 0u);
  // Linux refuses a send to the broadcast address on a socket that has not
  // asked for broadcast: a real send failure.
  if (c.injected) ws::fault::Arm(ws::fault::Call::Sendto, ws::WSAENETDOWN, 1);
  TimeQueryResult result = Garbage();
  EXPECT_EQ(client.QueryTime(result), TimeQuerySendFailed);
  ExpectZero(result);
  EXPECT_EQ(FakeWait::calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendFailureTest,
    ::testing::Values(SendFailureCase{"Injected", "ntp.lab.test", true},
                      SendFailureCase{"BroadcastRefused", "broadcast.lab.test", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeServiceClientTest, ReceiveErrorFailsTheQueryAndLeavesTheReplyQueued) {
  auto client = ClientOfServer();
  AnswerNextRequest({NtpReply(0x83AA7E80u + 42)});
  // The error comes after the wait, on the read of the answer.
  FakeWait::step = [answer = FakeWait::step](ws::SOCKET client) {
    answer(client);
    ws::fault::Arm(ws::fault::Call::Recvfrom, ws::WSAENETDOWN, 1);
  };
  TimeQueryResult result = Garbage();
  EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed);
  ExpectZero(result);

  AnswerNextRequest({});
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 42u);
}

// --- strays queued between queries ---

// A stray sender fills the receive buffer (about 256 small datagrams) while
// the client sits between queries; the server's answer must still get in.
struct StrayFloodCase {
  const char* name;
  std::size_t length;  // of the strays
  bool lateAnswerQueued;  // the server's answer to the last query came late
};
void PrintTo(const StrayFloodCase& c, std::ostream* os) { *os << c.name; }

class StrayFloodTest : public TimeServiceClientTest,
                       public ::testing::WithParamInterface<StrayFloodCase> {
 protected:
  void Flood(const UdpPeer& stranger, const sockaddr_in& client, std::size_t length, int count) {
    for (int i = 0; i < count; ++i) stranger.Send(client, NtpReply(0x83AA7E80u + 666, length));
  }
};

TEST_P(StrayFloodTest, AnswerGetsThroughAndALateAnswerIsStillReadFirst) {
  const StrayFloodCase& c = GetParam();
  UdpPeer stranger("127.0.0.1", 0);
  auto client = ClientOfServer();
  AnswerNextRequest(c.lateAnswerQueued ? std::vector<std::string>{}
                                       : std::vector<std::string>{NtpReply(0x83AA7E80u + 1)});
  TimeQueryResult result{};
  ASSERT_EQ(client->QueryTime(result), c.lateAnswerQueued ? TimeQueryReceiveFailed : TimeQueryOk);
  ASSERT_EQ(m_requests.size(), 1u);
  const sockaddr_in clientAddress = m_requests[0].sender;

  Flood(stranger, clientAddress, c.length, 100);
  if (c.lateAnswerQueued) m_server->Send(clientAddress, NtpReply(0x83AA7E80u + 2));
  Flood(stranger, clientAddress, c.length, 1000);

  if (c.lateAnswerQueued) {
    AnswerNextRequest({});
    ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
    EXPECT_EQ(result.unixTime, 2u) << "the late answer is read before anything newer";
    Flood(stranger, clientAddress, c.length, 1000);
  }
  AnswerNextRequest({NtpReply(0x83AA7E80u + 3)});
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Strays, StrayFloodTest,
    ::testing::Values(StrayFloodCase{"ReplySized", 48, false},
                      StrayFloodCase{"Oversized", 100, false},
                      StrayFloodCase{"Short", 10, false},
                      StrayFloodCase{"ReplySizedAroundALateAnswer", 48, true},
                      StrayFloodCase{"OversizedAroundALateAnswer", 100, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A late answer too long for the packet is the server's all the same: it
// stays queued like any late answer, and the query that meets it fails as
// an oversized answer in time does (status 3). That query's own answer waits
// for the next one. Strays around it, of any length, are still dropped.
struct LateOversizedCase {
  const char* name;
  std::size_t strayLength;
  int strays;  // before and after the late answer
};
void PrintTo(const LateOversizedCase& c, std::ostream* os) { *os << c.name; }

class LateOversizedAnswerTest : public TimeServiceClientTest,
                                public ::testing::WithParamInterface<LateOversizedCase> {};

TEST_P(LateOversizedAnswerTest, FailsTheQueryThatMeetsItAndTheNextReadsThatQuerysAnswer) {
  const LateOversizedCase& c = GetParam();
  UdpPeer stranger("127.0.0.1", 0);
  auto client = ClientOfServer();
  AnswerNextRequest({});
  TimeQueryResult result{};
  ASSERT_EQ(client->QueryTime(result), TimeQueryReceiveFailed);
  ASSERT_EQ(m_requests.size(), 1u);
  const sockaddr_in clientAddress = m_requests[0].sender;

  for (int i = 0; i < c.strays; ++i) stranger.Send(clientAddress, NtpReply(0x83AA7E80u + 666, c.strayLength));
  m_server->Send(clientAddress, NtpReply(0x83AA7E80u + 2, 100));
  for (int i = 0; i < c.strays; ++i) stranger.Send(clientAddress, NtpReply(0x83AA7E80u + 667, c.strayLength));

  AnswerNextRequest({NtpReply(0x83AA7E80u + 3)});
  result = Garbage();
  EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed) << "the late, oversized answer was not met";
  ExpectZero(result);

  AnswerNextRequest({});
  ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 3u) << "the answer behind the oversized one";
  AnswerNextRequest({});
  EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed) << "nothing of the strays is left";
}

INSTANTIATE_TEST_SUITE_P(
    Strays, LateOversizedAnswerTest,
    ::testing::Values(LateOversizedCase{"Alone", 0, 0},
                      LateOversizedCase{"AmidReplySizedStrays", 48, 100},
                      LateOversizedCase{"AmidOversizedStrays", 100, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// --- allocation ---

TEST_F(TimeServiceClientTest, QueryAllocatesNothing) {
  auto client = ClientOfServer();
  TimeQueryResult result{};
  const std::vector<std::function<void()>> queries = {
      [&] { AnswerNextRequest({NtpReply(0x83AA7E81)}); },  // answered
      [&] { AnswerNextRequest({NtpReply(0x83AA7E81, 10)}); },  // short
      [&] { AnswerNextRequest({}); },  // unanswered
  };
  for (const auto& prepare : queries) {
    prepare();
    g_allocations = 0;
    g_countAllocations = true;
    client->QueryTime(result);
    g_countAllocations = false;
    EXPECT_EQ(g_allocations, 0);
  }
  ASSERT_EQ(m_requests.size(), 3u);
}

// --- with the real wait ---

// The server answers in another thread as soon as the request comes.
class RealWaitTest : public TimeServiceClientTest {
 protected:
  void TearDown() override {
    if (m_responder.joinable()) m_responder.join();
    TimeServiceClientTest::TearDown();
  }
  std::thread m_responder;
};

TEST_F(RealWaitTest, QueryTakesItsFullWaitEvenWhenAnsweredAtOnce) {
  auto client = ClientOfServer(TimeServiceClient::SleepWait);
  m_responder = std::thread([this] {
    if (auto request = m_server->Receive()) m_server->Send(request->sender, NtpReply(0x83AA7E81));
  });
  TimeQueryResult result{};
  const auto start = steady_clock::now();
  EXPECT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(result.unixTime, 1u);
}

TEST_F(RealWaitTest, LateReplyFailsItsQueryAndIsReadByTheNext) {
  auto client = ClientOfServer(TimeServiceClient::SleepWait);
  m_responder = std::thread([this] {
    // The first answer comes 250 ms after the client stopped waiting; the
    // second one right after its request.
    if (auto first = m_server->Receive()) {
      std::this_thread::sleep_for(milliseconds(750));
      m_server->Send(first->sender, NtpReply(0x83AA7E80u + 1));
    }
    if (auto second = m_server->Receive()) m_server->Send(second->sender, NtpReply(0x83AA7E80u + 2));
    m_server->Receive();  // the third request goes unanswered
  });
  TimeQueryResult result{};
  const auto start = steady_clock::now();
  EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed);
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
  ExpectZero(result);

  EXPECT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 1u) << "the second query reads the older, late answer";
  EXPECT_EQ(client->QueryTime(result), TimeQueryOk);
  EXPECT_EQ(result.unixTime, 2u);
}

struct StrangerCase {
  const char* name;
  const char* address;
  std::uint16_t port;  // 0: any free port
  bool serverAnswersToo;
  std::size_t length = 48;  // of the stranger's datagrams
};
void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }


class StrangerTest : public RealWaitTest,
                     public ::testing::WithParamInterface<StrangerCase> {};

// A datagram from anyone but the queried address and port is dropped as if
// it had never come; the server's own answer behind it still counts.
TEST_P(StrangerTest, DatagramFromAnotherSenderIsIgnored) {
  const StrangerCase& c = GetParam();
  UdpPeer stranger(c.address, c.port);
  auto client = ClientOfServer(TimeServiceClient::SleepWait);
  m_responder = std::thread([this, &stranger, c] {
    if (auto request = m_server->Receive()) {
      stranger.Send(request->sender, NtpReply(0x83AA7E80u + 666, c.length));
      stranger.Send(request->sender, NtpReply(0x83AA7E80u + 667, c.length));
      if (c.serverAnswersToo) m_server->Send(request->sender, NtpReply(0x83AA7E80u + 3));
    }
  });
  TimeQueryResult result = Garbage();
  if (c.serverAnswersToo) {
    ASSERT_EQ(client->QueryTime(result), TimeQueryOk);
    EXPECT_EQ(result.unixTime, 3u);
  } else {
    EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed);
    ExpectZero(result);
  }
  m_responder.join();
  // Nothing of the stranger's is left over for the next query either.
  FakeWait::Reset();
  EXPECT_EQ(client->QueryTime(result), TimeQueryReceiveFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, StrangerTest,
    ::testing::Values(StrangerCase{"OtherPortAlone", "127.0.0.1", 0, false},
                      StrangerCase{"OtherPortThenServer", "127.0.0.1", 0, true},
                      StrangerCase{"OtherAddressAlone", "127.0.0.5", 123, false},
                      StrangerCase{"OtherAddressThenServer", "127.0.0.5", 123, true},
                      // Too long to be read whole, and not the server's:
                      // no reply, and no reason to miss the one behind.
                      StrangerCase{"OversizedThenServer", "127.0.0.5", 123, true, 100}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string failure = timeclient_test::UsePrivateHostsFile(kHostsFile);
  if (!failure.empty()) {
    std::fprintf(stderr, "cannot use a hosts file of our own (run inside lab/lab): %s\n",
                 failure.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
