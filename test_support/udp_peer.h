// A scripted UDP peer: a plain socket bound where the test says, that takes
// each datagram with its sender and the address it was sent to, and sends
// whatever the test tells it to, when it tells it to.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/fd.h"
#include "test_support/sockets.h"

namespace test_support {

struct Datagram {
  Bytes bytes;
  sockaddr_in sender{};
  in_addr destination{};  // the address it was sent to: a broadcast shows as such

  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

class UdpPeer {
 public:
  // Binds to the address (port 0: the kernel picks); throws if it cannot.
  explicit UdpPeer(const sockaddr_in& at);
  UdpPeer(const char* dotted, std::uint16_t port) : UdpPeer(Address(dotted, port)) {}

  int fd() const { return m_socket.Get(); }
  // Lets it send to a broadcast address, as a starting client does.
  void AllowBroadcast();
  sockaddr_in LocalAddress() const { return LocalAddressOf(m_socket.Get()); }

  // The next datagram, or nothing within the timeout.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = 2s) const;
  bool HasPending() const;

  // The whole datagram or an exception.
  void Send(const sockaddr_in& to, const void* bytes, std::size_t length) const;
  void Send(const sockaddr_in& to, const Bytes& datagram) const {
    Send(to, datagram.data(), datagram.size());
  }
  void Send(const sockaddr_in& to, std::string_view datagram) const {
    Send(to, datagram.data(), datagram.size());
  }

 private:
  Fd m_socket;
};

}  // namespace test_support
