// The server locator on its own, with no window, against scripted peers on
// loopback in the test's own network namespace. The test runs as host 2, so
// the locator binds 127.0.0.2:8002; the scripted Directory Service listens on
// 0.0.0.0:8008 and the scripted ENS server on 127.0.0.1.
#include "notification_core/server_locator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "notification_core/wire_records.h"
#include "platform/winsock.h"
#include "test_support/scripted_directory.h"
#include "test_support/scripted_ens_server.h"
#include "test_support/socket_faults.h"
#include "test_support/sockets.h"

namespace {

using namespace std::chrono_literals;
using test_support::Address;
using test_support::BoundSocket;
using test_support::Bytes;
using test_support::BytesOf;
using test_support::Datagram;
using test_support::Dotted;
using test_support::Fd;
using test_support::LocalAddressOf;
using test_support::ScriptedDirectory;
using test_support::ScriptedEnsServer;
using test_support::OpenDescriptors;
using test_support::WaitReadable;
using Outcome = ServerLocator::Outcome;
using Sockets = std::vector<ws::SOCKET>;

Bytes Reply(const char* dotted, std::uint32_t port) {
  in_addr ip{};
  inet_pton(AF_INET, dotted, &ip);
  return BytesOf(ens::MakeResolveReply(ip, port));
}

// Polls as the clients' resolve timer does, as long as the outcome is not
// final and something arrives on the directory socket.
Outcome PollUntilSettled(ServerLocator& locator, std::chrono::milliseconds quiet = 300ms) {
  Outcome outcome = Outcome::Waiting;
  while (outcome == Outcome::Waiting && WaitReadable(locator.DirectorySocket(), quiet)) {
    outcome = locator.PollResolveReply();
  }
  return outcome;
}

class ServerLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ws::fault::Clear(); }
  void TearDown() override { ws::fault::Clear(); }

  // Sends the request and takes it at the directory.
  Datagram SendAndTakeRequest(ServerLocator& locator) {
    EXPECT_TRUE(locator.IsReady());
    EXPECT_TRUE(locator.SendResolveRequest());
    return m_directory.Receive(2s).value_or(Datagram{});
  }
  std::uint32_t RefusingPort() const { return ntohs(LocalAddressOf(m_refusing.Get()).sin_port); }

  const sockaddr_in m_client = Address("127.0.0.2", 8002);
  ScriptedDirectory m_directory;
  ScriptedEnsServer m_ens;
  // Bound but never listening: a connect to it is refused.
  const Fd m_refusing = BoundSocket(SOCK_STREAM, Address("127.0.0.1", 0));
};

TEST_F(ServerLocatorTest, BroadcastsTheFiftyByteRequestFromItsOwnAddress) {
  ServerLocator locator;
  EXPECT_EQ(Dotted(locator.LocalAddress().sin_addr), "127.0.0.2");
  const Datagram request = SendAndTakeRequest(locator);

  Bytes expected(50, 0);
  std::memcpy(expected.data(), "RESOLVE:Event_NS", 16);
  EXPECT_EQ(request.bytes, expected);
  EXPECT_EQ(Dotted(request.sender.sin_addr), "127.0.0.2");
  EXPECT_EQ(ntohs(request.sender.sin_port), 8002);
  EXPECT_EQ(Dotted(request.destination), "255.255.255.255");
  EXPECT_FALSE(m_directory.HasPending()) << "the request is sent once";
  EXPECT_EQ(PollUntilSettled(locator, 100ms), Outcome::Waiting);
}

// A command-line tool finds the server from a port of its own, beside a GUI
// client on the same address.
TEST_F(ServerLocatorTest, LocalPortIsTheOwnersChoice) {
  ServerLocator client;
  ServerLocator tool(8012);
  ASSERT_TRUE(client.IsReady());
  const Datagram request = SendAndTakeRequest(tool);
  EXPECT_EQ(Dotted(request.sender.sin_addr), "127.0.0.2");
  EXPECT_EQ(ntohs(request.sender.sin_port), 8012);

  m_directory.Send(request.sender, Reply("127.0.0.1", m_ens.Port()));
  EXPECT_EQ(PollUntilSettled(tool), Outcome::Connected);
  EXPECT_EQ(PollUntilSettled(client, 100ms), Outcome::Waiting) << "the reply went to the tool";
}

// The reply keeps its whole 32-bit port; the connection uses the low 16 bits.
TEST_F(ServerLocatorTest, ConnectsToTheReplyAddressAndLowPortBits) {
  for (const std::uint32_t highBits : {0x00000000u, 0x00010000u, 0xFFFF0000u}) {
    // A server of its own for each locator, which it accepts.
    ScriptedEnsServer server;
    const std::uint32_t announced = highBits | server.Port();
    SCOPED_TRACE(announced);
    ws::fault::Clear();
    ServerLocator locator;
    ASSERT_FALSE(SendAndTakeRequest(locator).bytes.empty());
    const ws::SOCKET directorySocket = locator.DirectorySocket();
    m_directory.Send(m_client, Reply("127.0.0.1", announced));

    ASSERT_EQ(PollUntilSettled(locator), Outcome::Connected);
    EXPECT_TRUE(locator.IsConnected());
    EXPECT_EQ(locator.LastReply().port, announced);
    EXPECT_EQ((std::vector<int>(locator.LastReply().address, locator.LastReply().address + 4)),
              (std::vector<int>{127, 0, 0, 1}));
    // The address it connected to, as the kernel wrote the server's own.
    EXPECT_EQ(BytesOf(locator.ServerAddress()), BytesOf(server.Address()));

    // The server holds the connection, from the locator's TCP socket.
    ASSERT_TRUE(server.Accept(1000ms));
    EXPECT_EQ(server.ClientAddress().sin_port, LocalAddressOf(locator.ServerSocket()).sin_port);
    EXPECT_EQ(ws::fault::ClosedSockets(), Sockets{directorySocket});
    EXPECT_EQ(locator.DirectorySocket(), ws::INVALID_SOCKET);
  }
}

// Where the datagrams go, and how the locator settles after them.
enum class Target { EnsServer, Refusing };
const std::string kGood = "good reply";
const std::string kPortZero("\x7f\x00\x00\x01\x00\x00\x00\x00", 8);

struct FlowCase {
  const char* name;
  // Sent in one go; kGood stands for a good reply naming the target.
  std::vector<std::string> datagrams;
  Target target = Target::EnsServer;
  Outcome outcome;
  bool directoryOpen;  // once the flow has settled
  bool serverOpen;
  bool goodReplyUnread = false;  // still waiting in the socket
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class ServerLocatorFlowTest : public ServerLocatorTest,
                              public ::testing::WithParamInterface<FlowCase> {};

TEST_P(ServerLocatorFlowTest, SettlesAsTheStateTableSays) {
  const FlowCase& c = GetParam();
  const std::uint32_t port = c.target == Target::EnsServer ? m_ens.Port() : RefusingPort();
  std::optional<ServerLocator> locator;
  locator.emplace();
  ASSERT_FALSE(SendAndTakeRequest(*locator).bytes.empty());
  const ws::SOCKET directorySocket = locator->DirectorySocket();
  const ws::SOCKET serverSocket = locator->ServerSocket();

  for (const std::string& datagram : c.datagrams) {
    m_directory.Send(m_client, datagram == kGood ? Reply("127.0.0.1", port)
                                                 : Bytes(datagram.begin(), datagram.end()));
  }

  EXPECT_EQ(PollUntilSettled(*locator), c.outcome);
  EXPECT_EQ(locator->IsConnected(), c.outcome == Outcome::Connected);
  EXPECT_EQ(locator->DirectorySocket() != ws::INVALID_SOCKET, c.directoryOpen);
  EXPECT_EQ(locator->ServerSocket() != ws::INVALID_SOCKET, c.serverOpen);
  if (c.goodReplyUnread) {
    std::uint8_t peek[16];
    EXPECT_EQ(::recv(directorySocket, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 8);
  }

  // Closed so far: the directory socket with the reply, the server socket
  // with a failed connect; at the end each socket once, directory first.
  Sockets closedSoFar;
  if (!c.directoryOpen) closedSoFar.push_back(directorySocket);
  if (!c.serverOpen) closedSoFar.push_back(serverSocket);
  EXPECT_EQ(ws::fault::ClosedSockets(), closedSoFar);
  locator.reset();
  EXPECT_EQ(ws::fault::ClosedSockets(), (Sockets{directorySocket, serverSocket}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ServerLocatorFlowTest,
    ::testing::Values(
        FlowCase{.name = "NoReply", .datagrams = {}, .outcome = Outcome::Waiting,
                 .directoryOpen = true, .serverOpen = true},
        FlowCase{.name = "GoodReply", .datagrams = {kGood}, .outcome = Outcome::Connected,
                 .directoryOpen = false, .serverOpen = true},
        FlowCase{.name = "FiveBytesStall", .datagrams = {"12345", kGood},
                 .outcome = Outcome::Stalled, .directoryOpen = true, .serverOpen = true,
                 .goodReplyUnread = true},
        // Longer than a reply: the socket layer discards it and the wait goes on.
        FlowCase{.name = "NineBytesThenGood", .datagrams = {"123456789", kGood},
                 .outcome = Outcome::Connected, .directoryOpen = false, .serverOpen = true},
        FlowCase{.name = "EmptyThenGood", .datagrams = {"", kGood},
                 .outcome = Outcome::Connected, .directoryOpen = false, .serverOpen = true},
        FlowCase{.name = "PortZero", .datagrams = {kPortZero}, .outcome = Outcome::NoServer,
                 .directoryOpen = false, .serverOpen = true},
        FlowCase{.name = "ConnectRefused", .datagrams = {kGood}, .target = Target::Refusing,
                 .outcome = Outcome::ConnectFailed, .directoryOpen = false,
                 .serverOpen = false}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

// Every construction step that can fail, failed for real through the layer.
struct ConstructionFault {
  const char* name;
  ws::fault::Call call;
  int code;
  int skip = 0;
  std::size_t socketsCreated;
};

void PrintTo(const ConstructionFault& c, std::ostream* os) { *os << c.name; }

class ServerLocatorConstructionTest : public ServerLocatorTest,
                                      public ::testing::WithParamInterface<ConstructionFault> {};

TEST_P(ServerLocatorConstructionTest, IsNotReadyAndLeaksNothing) {
  const ConstructionFault& c = GetParam();
  const int descriptorsBefore = OpenDescriptors();
  {
    ws::fault::Arm(c.call, c.code, 1, c.skip);
    const ServerLocator locator;
    EXPECT_FALSE(locator.IsReady());
    EXPECT_EQ(locator.DirectorySocket(), ws::INVALID_SOCKET);
    EXPECT_EQ(locator.ServerSocket(), ws::INVALID_SOCKET);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    EXPECT_EQ(ws::fault::ClosedSockets().size(), c.socketsCreated);
    for (const ws::SOCKET s : ws::fault::ClosedSockets()) EXPECT_NE(s, ws::INVALID_SOCKET);
  }
  EXPECT_EQ(ws::fault::ClosedSockets().size(), c.socketsCreated) << "closed twice";
  EXPECT_FALSE(m_directory.HasPending()) << "nothing is sent";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ServerLocatorConstructionTest,
    ::testing::Values(
        ConstructionFault{.name = "UdpSocket", .call = ws::fault::Call::Socket,
                          .code = ws::WSAEMFILE, .socketsCreated = 0},
        ConstructionFault{.name = "NonBlocking", .call = ws::fault::Call::Ioctlsocket,
                          .code = ws::WSAENOTSOCK, .socketsCreated = 1},
        ConstructionFault{.name = "Broadcast", .call = ws::fault::Call::Setsockopt,
                          .code = ws::WSAENOPROTOOPT, .socketsCreated = 1},
        ConstructionFault{.name = "TcpSocket", .call = ws::fault::Call::Socket,
                          .code = ws::WSAENOBUFS, .skip = 1, .socketsCreated = 1},
        ConstructionFault{.name = "HostLookup", .call = ws::fault::Call::HostLookup,
                          .code = ws::WSAHOST_NOT_FOUND, .socketsCreated = 2},
        ConstructionFault{.name = "Bind", .call = ws::fault::Call::Bind,
                          .code = ws::WSAEADDRNOTAVAIL, .socketsCreated = 2}),
    [](const ::testing::TestParamInfo<ConstructionFault>& info) { return info.param.name; });

TEST_F(ServerLocatorTest, SecondLocatorOnTheSameAddressAndPortIsNotReady) {
  ServerLocator first;
  ASSERT_TRUE(first.IsReady());
  {
    const ServerLocator second;
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEADDRINUSE);
    EXPECT_FALSE(second.IsReady());
    EXPECT_EQ(ws::fault::ClosedSockets().size(), 2u);
  }
  EXPECT_EQ(ws::fault::ClosedSockets().size(), 2u);

  // The first one is untouched and still works.
  ASSERT_FALSE(SendAndTakeRequest(first).bytes.empty());
}

// After the reply the directory socket is closed and its number may belong to
// another socket: a later send or poll must not use it.
TEST_F(ServerLocatorTest, AfterTheReplyNoCallUsesTheClosedDirectorySocket) {
  ServerLocator locator;
  ASSERT_FALSE(SendAndTakeRequest(locator).bytes.empty());
  const ws::SOCKET directorySocket = locator.DirectorySocket();
  m_directory.Send(m_client, Reply("127.0.0.1", m_ens.Port()));
  ASSERT_EQ(PollUntilSettled(locator), Outcome::Connected);
  ASSERT_TRUE(m_ens.Accept(1000ms));

  // A decoy on the freed descriptor number, allowed to broadcast and with
  // a datagram waiting: a stale send or receive would show on it.
  const Fd decoy = BoundSocket(SOCK_DGRAM, Address("127.0.0.2", 0));
  int decoyFd = decoy.Get();
  if (decoyFd != directorySocket && ::fcntl(directorySocket, F_GETFD) == -1) {
    decoyFd = ::dup3(decoy.Get(), directorySocket, O_CLOEXEC);
  }
  ASSERT_EQ(decoyFd, directorySocket) << "the number went to something else";
  const int on = 1;
  ASSERT_EQ(::setsockopt(decoyFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  m_directory.Send(LocalAddressOf(decoyFd), Reply("127.0.0.1", m_ens.Port()));
  ASSERT_TRUE(WaitReadable(decoyFd, 1000ms));

  const std::size_t closedBefore = ws::fault::ClosedSockets().size();
  EXPECT_FALSE(locator.SendResolveRequest());
  for (int tick = 0; tick < 4; ++tick) EXPECT_EQ(locator.PollResolveReply(), Outcome::Waiting);

  EXPECT_FALSE(m_directory.HasPending()) << "a request went out on another socket";
  std::uint8_t peek[16];
  EXPECT_EQ(::recv(decoyFd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 8)
      << "another socket's datagram was read";
  EXPECT_EQ(ws::fault::ClosedSockets().size(), closedBefore);
  EXPECT_TRUE(locator.IsConnected());
  if (decoyFd != decoy.Get()) ::close(decoyFd);
}

TEST_F(ServerLocatorTest, AFailedSendStillLetsAReplyThrough) {
  ws::fault::Arm(ws::fault::Call::Sendto, ws::WSAENETUNREACH, 1);
  ServerLocator locator;
  ASSERT_TRUE(locator.IsReady());
  EXPECT_FALSE(locator.SendResolveRequest());
  EXPECT_FALSE(m_directory.HasPending());

  // A reply still counts, whoever it came from.
  m_directory.Send(m_client, Reply("127.0.0.1", m_ens.Port()));
  EXPECT_EQ(PollUntilSettled(locator), Outcome::Connected);
}

TEST_F(ServerLocatorTest, CloseClosesDirectoryThenServerOnce) {
  ServerLocator locator;
  ASSERT_TRUE(locator.IsReady());
  const Sockets both{locator.DirectorySocket(), locator.ServerSocket()};
  locator.Close();
  EXPECT_EQ(locator.DirectorySocket(), ws::INVALID_SOCKET);
  EXPECT_EQ(locator.ServerSocket(), ws::INVALID_SOCKET);
  locator.Close();
  EXPECT_EQ(ws::fault::ClosedSockets(), both);
}

}  // namespace
