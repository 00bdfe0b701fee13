// The clients' reading of the Directory Service's reply, over real sockets:
// the real ServerLocator broadcasts its request, a directory here answers
// with the datagrams the input gives, and each poll's outcome must be what
// the datagram says: nothing yet for an empty or oversized one, a stall for
// a short one, and for a reply its address and port, connected exactly when
// the ENS listener here is at that address and port. Runs on a lab host
// (`lab/lab run --host 2`), whose name gives the client its address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "notification_core/server_locator.h"

namespace {

using ens_fuzz::Check;
using Outcome = ServerLocator::Outcome;

constexpr std::uint16_t kListenerPort = 4000;
constexpr std::size_t kMaxDatagrams = 8;

int g_directory = -1;  // 0.0.0.0:8008, as the real one
int g_listener = -1;   // an ENS server's listener on 127.0.0.1:4000

int Bound(int type, std::uint32_t address, std::uint16_t port) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(address);
  Check(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0, "binding");
  return s;
}

void AcceptAll() {
  for (int fd; (fd = ::accept4(g_listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) ::close(fd);
}

// What a poll must say after `datagram` arrived.
Outcome Expected(const std::string& datagram) {
  if (datagram.empty() || datagram.size() > 8) return Outcome::Waiting;
  if (datagram.size() < 8) return Outcome::Stalled;
  const auto byte = [&datagram](int i) { return std::uint32_t{static_cast<unsigned char>(datagram[i])}; };
  const std::uint32_t port = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
  if (port == 0) return Outcome::NoServer;
  const std::uint32_t ip = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Linux takes a connect to 0.0.0.0 to this host; nothing else listens.
  const bool listening = (ip == INADDR_LOOPBACK || ip == INADDR_ANY) && (port & 0xFFFF) == kListenerPort;
  return listening ? Outcome::Connected : Outcome::ConnectFailed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ens_fuzz::EnterPrivateNetwork();
  g_directory = Bound(SOCK_DGRAM, INADDR_ANY, 8008);
  g_listener = Bound(SOCK_STREAM | SOCK_NONBLOCK, INADDR_LOOPBACK, kListenerPort);
  Check(::listen(g_listener, 64) == 0, "listening");
  ServerLocator probe;
  Check(probe.IsReady(), "the locator gets its address (run on a lab host: lab/lab run --host 2)");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> datagrams;
  for (std::size_t i = 0; i < size && datagrams.size() < kMaxDatagrams;) {
    const std::size_t length = data[i++] % 12;  // up to 11: some too long
    std::string d;
    while (d.size() < length && i < size) d += static_cast<char>(data[i++]);
    datagrams.push_back(d);
  }

  ServerLocator locator;
  Check(locator.IsReady(), "the locator is ready");
  Check(locator.SendResolveRequest(), "the request goes out");
  char request[64];
  sockaddr_in client{};
  socklen_t clientLength = sizeof client;
  const ssize_t n = ::recvfrom(g_directory, request, sizeof request, 0,
                               reinterpret_cast<sockaddr*>(&client), &clientLength);
  static const char kRequest[] = "RESOLVE:Event_NS";
  Check(n == 50 && std::memcmp(request, kRequest, sizeof kRequest) == 0, "a 50-byte RESOLVE:Event_NS");
  for (ssize_t k = sizeof kRequest; k < n; ++k) Check(request[k] == 0, "the request ends in zeros");

  for (const std::string& d : datagrams) {
    Check(::sendto(g_directory, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client) ==
              static_cast<ssize_t>(d.size()),
          "answering");
    const Outcome expected = Expected(d);
    const Outcome outcome = locator.PollResolveReply();
    Check(outcome == expected, "the poll's outcome is what the datagram says");
    Check(locator.IsConnected() == (outcome == Outcome::Connected), "connected only when it says so");
    if (outcome == Outcome::NoServer || outcome == Outcome::Connected || outcome == Outcome::ConnectFailed) {
      const ServerLocator::Reply& reply = locator.LastReply();
      Check(std::memcmp(reply.address, d.data(), 4) == 0, "the reply's address as sent");
      std::uint32_t port = 0;
      for (int k = 3; k >= 0; --k) port = port << 8 | static_cast<unsigned char>(d[4 + k]);
      Check(reply.port == port, "the reply's whole port as sent");
    }
    if (outcome != Outcome::Waiting) break;  // final
  }
  AcceptAll();
  return 0;
}
