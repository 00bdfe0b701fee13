// The Directory Service as a starting client meets it: a broadcast from its
// own address and port 8002, one 8-byte reply back to that port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "ens_server/tests/server_process.h"
#include "test_support/child_process.h"
#include "test_support/udp_peer.h"

namespace ens_server::testing {
namespace {

using test_support::Bytes;

using test_support::UdpPeer;

// A client's directory socket: bound to its host address and port 8002.
UdpPeer DirectoryClient(const char* ip = "127.0.0.2") {
  UdpPeer client(ip, 8002);
  client.AllowBroadcast();
  return client;
}

// The directory's port at an address, or at everyone's.
sockaddr_in Directory(const char* ip = "255.255.255.255") { return Address(ip, 8008); }

Bytes RequestBytes() { return test_support::BytesOf(ens::MakeResolveRequest()); }

struct ReplyCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* client;       // the requester's own address
  const char* destination;  // where it sends the request
  Bytes reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class DirectoryReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DirectoryReply, IsEightBytesToTheRequestersPort) {
  const ReplyCase& c = GetParam();
  ServerProcess server(c.arguments);
  ASSERT_TRUE(server.WaitForLog(kReady));
  const UdpPeer client = DirectoryClient(c.client);
  client.Send(Directory(c.destination), RequestBytes());

  const auto reply = client.Receive(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, c.reply);
  EXPECT_EQ(ntohs(reply->sender.sin_port), 8008);
  EXPECT_FALSE(client.Receive(200ms)) << "exactly one reply per request";
  EXPECT_TRUE(server.WaitForLog(std::string("directory answered ") + c.client + ":8002"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryReply,
    ::testing::Values(
        // On loopback Linux names 127.0.0.1 as the local address of a broadcast.
        ReplyCase{"BroadcastOnLoopback", {}, "127.0.0.2", "255.255.255.255", {0x7F, 0, 0, 1, 0xA0, 0x0F, 0, 0}},
        ReplyCase{"BroadcastFromAnotherHost", {}, "127.0.0.3", "255.255.255.255", {0x7F, 0, 0, 1, 0xA0, 0x0F, 0, 0}},
        ReplyCase{"UnicastNamesTheAddressAsked", {}, "127.0.0.2", "127.0.0.5", {0x7F, 0, 0, 5, 0xA0, 0x0F, 0, 0}},
        ReplyCase{"AdvertisedAddress", {"--advertise", "192.168.0.5"}, "127.0.0.2", "255.255.255.255",
                  {0xC0, 0xA8, 0, 5, 0xA0, 0x0F, 0, 0}},
        ReplyCase{"BoundAddressAndMovedPort", {"--bind", "127.0.0.9", "--ens-port", "4660"}, "127.0.0.2",
                  "255.255.255.255", {0x7F, 0, 0, 9, 0x34, 0x12, 0, 0}},
        ReplyCase{"DirectoryOnlyNamesTheGivenServer", {"--no-ens", "--ens-port", "5000", "--advertise", "10.0.0.1"},
                  "127.0.0.2", "255.255.255.255", {10, 0, 0, 1, 0x88, 0x13, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Directory, NamesTheChosenPortWhenTheSystemPicksIt) {
  ServerProcess server({"--ens-port", "0"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  const UdpPeer client = DirectoryClient();
  client.Send(Directory(), RequestBytes());
  const auto reply = client.Receive(5s);
  ASSERT_TRUE(reply && reply->bytes.size() == 8u);
  ens::ResolveReply parsed;
  std::memcpy(&parsed, reply->bytes.data(), sizeof parsed);
  const std::uint32_t port = ens::ServerPort(parsed);
  ASSERT_NE(port, 0u);
  ASSERT_LT(port, 65536u);
  EXPECT_TRUE(Client(static_cast<std::uint16_t>(port)).connected());
}

Bytes WithText(const char* text, std::size_t size = sizeof(ens::ResolveRequest)) {
  Bytes datagram(size, 0);
  std::memcpy(datagram.data(), text, std::min(std::strlen(text), size));
  return datagram;
}

TEST(Directory, IgnoresAndCountsEverythingButAValidRequest) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  const UdpPeer client = DirectoryClient();
  Bytes request = RequestBytes();
  Bytes longer = request;
  longer.push_back(0);
  Bytes shorter(request.begin(), request.end() - 1);
  Bytes trailingBytes = request;  // bytes after the NUL do not matter
  trailingBytes[30] = 'x';
  const std::vector<Bytes> invalid = {
      {},
      shorter,
      longer,
      Bytes(8, 0),
      WithText("RESOLVE:Event_NT"),
      WithText("resolve:event_ns"),
      WithText("RESOLVE:Event_NSX"),
      WithText("RESOLVE:"),
      Bytes(50, 'A'),  // no NUL anywhere
      WithText("RESOLVE:Event_NS", 1500),
  };
  for (const Bytes& datagram : invalid) client.Send(Directory(), datagram);
  client.Send(Directory(), trailingBytes);

  const auto first = client.Receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes.size(), 8u) << "the only answer is the valid request's";
  EXPECT_FALSE(client.Receive(300ms));
  EXPECT_TRUE(server.WaitForLog("(" + std::to_string(invalid.size()) + " ignored so far)"));
  EXPECT_EQ(server.CountInLog("directory ignored"), invalid.size());
  EXPECT_NE(server.Log().find("directory ignored a datagram of 1500 bytes"), std::string::npos);
  EXPECT_EQ(server.CountInLog("directory answered"), 1u);
}

TEST(Directory, AnswersEachClientAtItsOwnAddress) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  // Several clients share port 8002, each on its own host address.
  std::vector<UdpPeer> clients;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) clients.push_back(DirectoryClient(ip));
  for (const UdpPeer& client : clients) client.Send(Directory(), RequestBytes());
  for (const UdpPeer& client : clients) {
    const auto reply = client.Receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes.size(), 8u);
    EXPECT_FALSE(client.Receive(100ms));
  }
}

// Whether a socket with the sharing options on can bind 0.0.0.0:8008 too.
// System calls only: a child runs it after fork.
int CoBindError(int option, const sockaddr_in& address) {
  UniqueFd thief(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(thief.Get(), SOL_SOCKET, option, &on, sizeof on);
  return ::bind(thief.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

TEST(Directory, NoOtherProcessCanBindItsPortBesideIt) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  const sockaddr_in port = Address("0.0.0.0", 8008);
  EXPECT_EQ(CoBindError(SO_REUSEADDR, port), EADDRINUSE);
  EXPECT_EQ(CoBindError(SO_REUSEPORT, port), EADDRINUSE);

  // And not as another user either, where the lab has one: the child tries
  // as user nobody before it runs `true`, which only reports its success.
  const test_support::Finished asNobody = test_support::RunToEnd(
      {.argv = {"true"}, .beforeExec = [&port] {
         if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
         return CoBindError(SO_REUSEADDR, port) == EADDRINUSE && CoBindError(SO_REUSEPORT, port) == EADDRINUSE ? 0
                                                                                                                : 1;
       }});
  if (asNobody.status == 2) GTEST_SKIP() << "no other user in this lab";
  EXPECT_EQ(asNobody.status, 0) << "another user shared the directory's port";
}

// A request whose source address no reply may go to, forged with a raw
// socket: a reply would be broadcast, multicast or sent to this host.
class UnanswerableSource : public ::testing::TestWithParam<const char*> {};

TEST_P(UnanswerableSource, GetsNoReply) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitForLog(kReady));
  // Where a reply to port 8002 of any of those addresses would arrive.
  const UdpPeer listener("0.0.0.0", 8002);

  UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!raw.IsOpen()) GTEST_SKIP() << "no raw sockets here: " << std::strerror(errno);
  const int on = 1;
  ASSERT_EQ(::setsockopt(raw.Get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on), 0);
  struct {
    iphdr ip;
    udphdr udp;
    ens::ResolveRequest request;
  } __attribute__((packed)) packet{};
  packet.ip.version = 4;
  packet.ip.ihl = 5;
  packet.ip.ttl = 64;
  packet.ip.protocol = IPPROTO_UDP;
  packet.ip.tot_len = htons(sizeof packet);
  packet.ip.saddr = Address(GetParam(), 0).sin_addr.s_addr;
  packet.ip.daddr = htonl(INADDR_LOOPBACK);
  packet.udp.source = htons(8002);
  packet.udp.dest = htons(8008);
  packet.udp.len = htons(sizeof packet - sizeof packet.ip);
  packet.request = ens::MakeResolveRequest();  // a checksum of 0: none, which UDP over IPv4 allows
  const sockaddr_in to = Address("127.0.0.1", 8008);
  ASSERT_EQ(::sendto(raw.Get(), &packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof packet));

  EXPECT_TRUE(server.WaitForLog(std::string("directory ignored a request from ") + GetParam() +
                                ":8002: no reply goes there (1 ignored so far)\n"));
  EXPECT_FALSE(listener.Receive(300ms));
  EXPECT_EQ(server.CountInLog("directory answered"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, UnanswerableSource,
                         // (0.0.0.0 cannot be forged: the kernel fills in a source of 0.)
                         ::testing::Values("127.255.255.255", "255.255.255.255", "224.0.0.1"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace ens_server::testing
