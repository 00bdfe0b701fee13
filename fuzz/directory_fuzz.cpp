// The Directory Service's reading of requests, over real sockets: the
// server's own EventLoop and DirectoryService run in this process, and
// clients on three loopback hosts send it what the input says, to its
// unicast addresses or as a broadcast. Exactly the 50-byte RESOLVE:Event_NS
// requests are answered, once each, to their sender and from the address
// asked, naming that address (127.0.0.1 for a broadcast) and the ENS port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "ens_server/directory_service.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/server_loop.h"

namespace {

using ens_fuzz::Check;

constexpr std::uint16_t kDirectoryPort = 8008;
constexpr std::uint16_t kEnsPort = 4000;
constexpr int kMaxDatagrams = 16;

ens_fuzz::ServerLoop* g_loop = nullptr;

struct Sender {
  const char* address;
  int fd = -1;
};
Sender g_senders[] = {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.1"}};
// Where a request goes: two of the directory's unicast addresses, or everyone.
const char* const kDestinations[] = {"127.0.0.1", "127.0.0.9", "255.255.255.255"};

sockaddr_in Address(const char* text, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ens_fuzz::EnterPrivateNetwork();
  static ens_fuzz::ServerLoop loop;
  ens_server::DirectoryConfig config;
  config.port = kDirectoryPort;
  static ens_server::DirectoryService directory(config, in_addr{INADDR_ANY}, kEnsPort);
  Check(directory.Open(loop.loop()) == 0, "opening the directory");
  g_loop = &loop;
  for (Sender& s : g_senders) {
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    const sockaddr_in local = Address(s.address, 8002);
    Check(s.fd >= 0 && ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
              ::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0,
          "a client's socket");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char kRequest[] = "RESOLVE:Event_NS";  // with its NUL
  std::size_t i = 0;
  for (int n = 0; n < kMaxDatagrams && i < size; ++n) {
    const std::uint8_t head = data[i++];
    Sender& sender = g_senders[head % 3];
    const char* destination = kDestinations[(head / 3) % 3];
    // Mostly the request's own length, so that near-requests come often.
    const std::size_t length = (head & 0x80) ? 50 : (i < size ? data[i++] % 64 : 0);
    std::string datagram;
    while (datagram.size() < length && i < size) datagram += static_cast<char>(data[i++]);
    datagram.resize(length, '\0');

    const sockaddr_in to = Address(destination, kDirectoryPort);
    Check(::sendto(sender.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(datagram.size()),
          "sending to the directory");
    g_loop->Run(2);

    const bool request = length == 50 && std::memcmp(datagram.data(), kRequest, sizeof kRequest) == 0;
    unsigned char reply[64];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        ::recvfrom(sender.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (!request) {
      Check(got < 0, "anything but a request goes unanswered");
      continue;
    }
    Check(got == 8, "a request gets its 8-byte reply");
    const bool broadcast = destination[0] == '2';
    const sockaddr_in asked = Address(broadcast ? "127.0.0.1" : destination, kDirectoryPort);
    Check(std::memcmp(reply, &asked.sin_addr, 4) == 0, "naming the address asked (127.0.0.1 for a broadcast)");
    Check(reply[4] == (kEnsPort & 0xFF) && reply[5] == (kEnsPort >> 8) && reply[6] == 0 && reply[7] == 0,
          "and the ENS port, little-endian");
    Check(from.sin_port == htons(kDirectoryPort) &&
              (broadcast || from.sin_addr.s_addr == asked.sin_addr.s_addr),
          "from the directory's port, and from the address asked");
    Check(::recv(sender.fd, reply, sizeof reply, 0) < 0, "once");
  }
  return 0;
}
