// The socket layer against the real kernel, on loopback inside the test's own
// network namespace (host 2: this computer's name resolves to 127.0.0.2).
// Peers use the BSD calls directly so that they never go through the layer.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/socket_handle.h"
#include "test_support/scripted_directory.h"
#include "test_support/scripted_ens_server.h"
#include "test_support/socket_faults.h"
#include "test_support/sockets.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::Address;
using test_support::BoundSocket;
using test_support::Fd;
using test_support::LocalAddressOf;
using test_support::ScriptedDirectory;
using test_support::ScriptedEnsServer;
using test_support::SendDatagram;
using test_support::WaitReadable;

// A UDP socket made through the layer, non-blocking, on 127.0.0.2.
ws::SocketHandle LayerUdpSocket() {
  ws::SocketHandle s(ws::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_TRUE(s.IsOpen());
  ws::u_long on = 1;
  EXPECT_EQ(ws::ioctlsocket(s.Get(), FIONBIO, &on), 0);
  EXPECT_EQ(ws::bind(s.Get(), Address("127.0.0.2", 0)), 0);
  return s;
}

// A client made through the layer, connected to the server and accepted.
ws::SocketHandle ConnectedClient(ScriptedEnsServer& server) {
  ws::SocketHandle client(ws::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(ws::connect(client.Get(), server.Address()), 0);
  EXPECT_TRUE(server.Accept(2s));
  return client;
}

// The codes are the Windows Sockets numbers the clients were written against,
// reached through real failures of real sockets.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override { ws::fault::Clear(); }
  void TearDown() override { ws::fault::Clear(); }
};

TEST_F(WinsockTest, DatagramLongerThanTheBufferIsAnErrorAndDiscarded) {
  ws::SocketHandle receiver = LayerUdpSocket();
  const Fd sender = BoundSocket(SOCK_DGRAM, Address("127.0.0.2", 0));
  const sockaddr_in to = LocalAddressOf(receiver.Get());
  SendDatagram(sender.Get(), to, "123456789");
  SendDatagram(sender.Get(), to, "abc");
  ASSERT_TRUE(WaitReadable(receiver.Get()));

  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  sockaddr_in from{};
  EXPECT_EQ(ws::recvfrom(receiver.Get(), buffer, 8, 0, &from), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10040);  // WSAEMSGSIZE
  EXPECT_EQ(buffer[8], '#') << "wrote past the buffer";
  EXPECT_EQ(from.sin_port, LocalAddressOf(sender.Get()).sin_port) << "the long one's sender";
  EXPECT_EQ(from.sin_addr.s_addr, LocalAddressOf(sender.Get()).sin_addr.s_addr);

  // The long one is gone; the next datagram is read whole, with its sender.
  from = sockaddr_in{};
  EXPECT_EQ(ws::recvfrom(receiver.Get(), buffer, 8, 0, &from), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(from.sin_port, LocalAddressOf(sender.Get()).sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, LocalAddressOf(sender.Get()).sin_addr.s_addr);

  EXPECT_EQ(ws::recvfrom(receiver.Get(), buffer, 8, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10035);  // WSAEWOULDBLOCK
}

TEST_F(WinsockTest, DatagramsUpToTheBufferLengthAreReadWhole) {
  ws::SocketHandle receiver = LayerUdpSocket();
  const Fd sender = BoundSocket(SOCK_DGRAM, Address("127.0.0.2", 0));
  const sockaddr_in to = LocalAddressOf(receiver.Get());
  for (const std::string datagram : {"", "x", "12345678"}) {
    SCOPED_TRACE(datagram.size());
    SendDatagram(sender.Get(), to, datagram);
    ASSERT_TRUE(WaitReadable(receiver.Get()));
    char buffer[8] = {};
    EXPECT_EQ(ws::recvfrom(receiver.Get(), buffer, 8, 0), static_cast<int>(datagram.size()));
    EXPECT_EQ(std::string(buffer, datagram.size()), datagram);
  }
}

TEST_F(WinsockTest, BroadcastWithTwoByteOptionReachesTheDirectoryPort) {
  ScriptedDirectory directory;
  ws::SocketHandle client = LayerUdpSocket();
  const sockaddr_in everyone = Address("255.255.255.255", 8008);

  // Without the option, Linux refuses the broadcast.
  EXPECT_EQ(ws::sendto(client.Get(), "early", 5, 0, everyone), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10013);  // WSAEACCES

  const std::uint16_t on = 1;
  ASSERT_EQ(ws::setsockopt(client.Get(), SOL_SOCKET, SO_BROADCAST, &on, 2), 0);
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(client.Get(), SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
  EXPECT_EQ(value, 1);

  EXPECT_EQ(ws::sendto(client.Get(), "hello", 5, 0, everyone), 5);
  const std::optional<test_support::Datagram> received = directory.Receive(2s);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::string(received->bytes.begin(), received->bytes.end()), "hello");
  EXPECT_EQ(received->sender.sin_addr.s_addr, Address("127.0.0.2", 0).sin_addr.s_addr);

  // The 2-byte value is read as given: 0 turns broadcasting off again.
  const std::uint16_t off = 0;
  ASSERT_EQ(ws::setsockopt(client.Get(), SOL_SOCKET, SO_BROADCAST, &off, 2), 0);
  EXPECT_EQ(ws::sendto(client.Get(), "late", 4, 0, everyone), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10013);  // WSAEACCES
}

TEST_F(WinsockTest, SetsockoptRejectsWidthsItCannotRead) {
  ws::SocketHandle s(ws::socket(AF_INET, SOCK_DGRAM, 0));
  const long long wide = 1;
  for (int length : {0, 8}) {
    EXPECT_EQ(ws::setsockopt(s.Get(), SOL_SOCKET, SO_BROADCAST, &wide, length), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), 10014);  // WSAEFAULT
  }
}

TEST_F(WinsockTest, IoctlsocketSwitchesNonBlockingMode) {
  ws::SocketHandle s(ws::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::fcntl(s.Get(), F_GETFL) & O_NONBLOCK, 0);
  ws::u_long on = 1;
  ASSERT_EQ(ws::ioctlsocket(s.Get(), FIONBIO, &on), 0);
  EXPECT_NE(::fcntl(s.Get(), F_GETFL) & O_NONBLOCK, 0);
  ws::u_long off = 0;
  ASSERT_EQ(ws::ioctlsocket(s.Get(), FIONBIO, &off), 0);
  EXPECT_EQ(::fcntl(s.Get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(WinsockTest, SendOnALostConnectionFailsWithoutSigpipe) {
  ScriptedEnsServer server;
  ws::SocketHandle client = ConnectedClient(server);
  ASSERT_FALSE(HasFailure());
  server.Close();

  // The first write may still be taken; the peer's reset makes a later one
  // fail, and a SIGPIPE would end this process instead.
  char record[120] = {};
  int result = 0;
  test_support::WaitUntil([&] { return (result = ws::send(client.Get(), record, sizeof record, 0)) == ws::SOCKET_ERROR; },
                          500ms);
  ASSERT_EQ(result, ws::SOCKET_ERROR);
  const int code = ws::WSAGetLastError();
  EXPECT_TRUE(code == 10054 || code == 10058) << code;  // reset or shut down
}

class RecvAfterCloseTest : public WinsockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecvAfterCloseTest, ReportsAResetThatFollowsAnOrderlyClose) {
  ScriptedEnsServer server;
  ws::SocketHandle client = ConnectedClient(server);
  ASSERT_FALSE(HasFailure());
  server.Close();  // orderly: FIN

  char record[120] = {};
  ASSERT_TRUE(WaitReadable(client.Get()));
  EXPECT_EQ(ws::recv(client.Get(), record, sizeof record, MSG_DONTWAIT), 0);

  // A write to the closed peer draws its reset; recv must then say so
  // instead of reporting the orderly close again.
  ASSERT_EQ(ws::send(client.Get(), record, sizeof record, 0), static_cast<int>(sizeof record));
  if (GetParam()) {
    // A second write takes the pending error before recv can see it.
    test_support::WaitUntil([&] { return ws::send(client.Get(), record, sizeof record, 0) <= 0; }, 1s);
  }
  int result = 0;
  test_support::WaitUntil([&] { return (result = ws::recv(client.Get(), record, sizeof record, MSG_DONTWAIT)) != 0; }, 1s);
  ASSERT_EQ(result, ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10054);  // WSAECONNRESET
}

INSTANTIATE_TEST_SUITE_P(OneOrTwoWrites, RecvAfterCloseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AfterTwoWrites" : "AfterOneWrite";
                         });

TEST_F(WinsockTest, ConnectToAPortWithNoListenerIsRefused) {
  const Fd bound = BoundSocket(SOCK_STREAM, Address("127.0.0.2", 0));  // never listening
  ws::SocketHandle client(ws::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(ws::connect(client.Get(), LocalAddressOf(bound.Get())), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10061);  // WSAECONNREFUSED
}

// A connect from a socket's own address and port to that same address and
// port succeeds in the kernel (it opens to itself): refused here, as a
// server port nothing listens on is.
TEST_F(WinsockTest, AConnectThatMeetsItselfIsRefused) {
  ws::SocketHandle client(ws::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(ws::bind(client.Get(), Address("127.0.0.2", 0)), 0);
  EXPECT_EQ(ws::connect(client.Get(), LocalAddressOf(client.Get())), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10061);  // WSAECONNREFUSED
}

TEST_F(WinsockTest, CallsOnNoSocketFailCleanly) {
  char buffer[8] = {};
  const sockaddr_in to = Address("127.0.0.2", 9);
  EXPECT_EQ(ws::sendto(ws::INVALID_SOCKET, buffer, 8, 0, to), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10038);  // WSAENOTSOCK
  EXPECT_EQ(ws::recvfrom(ws::INVALID_SOCKET, buffer, 8, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), 10038);  // WSAENOTSOCK
  EXPECT_EQ(ws::recv(ws::INVALID_SOCKET, buffer, 8, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::send(ws::INVALID_SOCKET, buffer, 8, 0), ws::SOCKET_ERROR);
}

TEST_F(WinsockTest, ComputerNameResolvesToTheLabHostAddress) {
  char name[80] = {};
  ws::DWORD size = sizeof name;
  ASSERT_TRUE(ws::GetComputerNameA(name, &size));
  EXPECT_EQ(size, std::strlen(name));
  EXPECT_STREQ(name, "host2");
  const std::optional<in_addr> address = ws::LookupHostIPv4(name);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->s_addr, Address("127.0.0.2", 0).sin_addr.s_addr);
}

TEST_F(WinsockTest, UnknownHostNameDoesNotResolve) {
  EXPECT_FALSE(ws::LookupHostIPv4("no-such-host.invalid").has_value());
  EXPECT_EQ(ws::WSAGetLastError(), 11001);  // WSAHOST_NOT_FOUND
}

// Each call that a test can make fail, failing with the armed code.
TEST_F(WinsockTest, ArmedFaultFailsTheChosenCallWithItsCode) {
  struct Case {
    ws::fault::Call call;
    std::function<bool(ws::SOCKET)> failed;  // true when the call reported failure
  };
  char buffer[8] = {};
  const sockaddr_in somewhere = Address("127.0.0.2", 9);
  const Case cases[] = {
      {ws::fault::Call::SocketStartup, [](ws::SOCKET) { return !ws::AfxSocketInit(); }},
      {ws::fault::Call::Socket,
       [](ws::SOCKET) { return ws::socket(AF_INET, SOCK_DGRAM, 0) == ws::INVALID_SOCKET; }},
      {ws::fault::Call::Ioctlsocket,
       [](ws::SOCKET s) {
         ws::u_long on = 1;
         return ws::ioctlsocket(s, FIONBIO, &on) == ws::SOCKET_ERROR;
       }},
      {ws::fault::Call::Setsockopt,
       [](ws::SOCKET s) {
         const std::uint16_t on = 1;
         return ws::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, 2) == ws::SOCKET_ERROR;
       }},
      {ws::fault::Call::Bind,
       [&](ws::SOCKET s) { return ws::bind(s, Address("127.0.0.2", 0)) == ws::SOCKET_ERROR; }},
      {ws::fault::Call::HostLookup, [](ws::SOCKET) { return !ws::LookupHostIPv4("host2"); }},
      {ws::fault::Call::Sendto,
       [&](ws::SOCKET s) { return ws::sendto(s, buffer, 1, 0, somewhere) == ws::SOCKET_ERROR; }},
      {ws::fault::Call::Recvfrom,
       [&](ws::SOCKET s) { return ws::recvfrom(s, buffer, 8, 0) == ws::SOCKET_ERROR; }},
      {ws::fault::Call::Connect,
       [&](ws::SOCKET s) { return ws::connect(s, somewhere) == ws::SOCKET_ERROR; }},
      {ws::fault::Call::Send,
       [&](ws::SOCKET s) { return ws::send(s, buffer, 1, 0) == ws::SOCKET_ERROR; }},
      {ws::fault::Call::Recv,
       [&](ws::SOCKET s) { return ws::recv(s, buffer, 1, 0) == ws::SOCKET_ERROR; }},
  };
  const int kCode = 10099;  // a code no real failure here produces
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    ws::SocketHandle s(ws::socket(AF_INET, SOCK_DGRAM, 0));
    ws::fault::Arm(c.call, kCode, 1);
    EXPECT_TRUE(c.failed(s.Get()));
    if (c.call != ws::fault::Call::SocketStartup && c.call != ws::fault::Call::HostLookup) {
      EXPECT_EQ(ws::WSAGetLastError(), kCode);
    }
    ws::fault::Clear();
  }
}

TEST_F(WinsockTest, FaultCountsSkipsAndClears) {
  // Let the first socket through, fail the next two, then pass again.
  ws::fault::Arm(ws::fault::Call::Socket, ws::WSAEMFILE, 2, 1);
  ws::SocketHandle first(ws::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_TRUE(first.IsOpen());
  EXPECT_EQ(ws::socket(AF_INET, SOCK_DGRAM, 0), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEMFILE);
  EXPECT_EQ(ws::socket(AF_INET, SOCK_DGRAM, 0), ws::INVALID_SOCKET);
  ws::SocketHandle fourth(ws::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_TRUE(fourth.IsOpen());

  // An injected failure never reaches the system: the socket stays unbound.
  ws::fault::Arm(ws::fault::Call::Bind, ws::WSAEADDRINUSE);
  EXPECT_EQ(ws::bind(first.Get(), Address("127.0.0.2", 0)), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::bind(first.Get(), Address("127.0.0.2", 0)), ws::SOCKET_ERROR);
  EXPECT_EQ(LocalAddressOf(first.Get()).sin_port, 0);
  ws::fault::Clear();
  EXPECT_EQ(ws::bind(first.Get(), Address("127.0.0.2", 0)), 0);
}

TEST_F(WinsockTest, ClosedSocketsAreRecordedInOrderOnce) {
  const ws::SOCKET a = ws::socket(AF_INET, SOCK_DGRAM, 0);
  const ws::SOCKET b = ws::socket(AF_INET, SOCK_STREAM, 0);
  {
    ws::SocketHandle first(a);
    ws::SocketHandle second(b);
    second.Close();
    second.Close();  // holds no socket any more: nothing to close
  }
  EXPECT_EQ(ws::fault::ClosedSockets(), (std::vector<ws::SOCKET>{b, a}));
  ws::fault::Clear();
  EXPECT_TRUE(ws::fault::ClosedSockets().empty());
}

}  // namespace
