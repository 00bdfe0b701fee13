// The Directory Service as a test scripts it: UDP port 8008 on every address
// of the test's network namespace, where the clients' broadcast lands. It
// answers only what and when the test tells it to.
#pragma once

#include <netinet/in.h>

#include "test_support/udp_peer.h"

namespace test_support {

// A datagram that is exactly a resolve request.
bool IsResolveRequest(const Datagram& datagram);

class ScriptedDirectory {
 public:
  ScriptedDirectory() : m_peer("0.0.0.0", 8008) {}

  std::optional<Datagram> Receive(std::chrono::milliseconds timeout) const {
    return m_peer.Receive(timeout);
  }
  bool HasPending() const { return m_peer.HasPending(); }
  void Send(const sockaddr_in& to, const Bytes& datagram) const { m_peer.Send(to, datagram); }
  void Send(const sockaddr_in& to, const void* bytes, std::size_t length) const {
    m_peer.Send(to, bytes, length);
  }
  // A ResolveReply naming the server's address and port.
  void Answer(const sockaddr_in& to, const sockaddr_in& server) const;

 private:
  UdpPeer m_peer;
};

}  // namespace test_support
