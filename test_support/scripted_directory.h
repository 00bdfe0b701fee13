// The Directory Service as a test scripts it: UDP port 8008 on every address
// of the test's network namespace, where the clients' broadcast lands. It
// answers only what and when the test tells it to.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "test_support/fd.h"
#include "test_support/sockets.h"

namespace test_support {

struct Datagram {
  Bytes bytes;
  sockaddr_in sender{};
  in_addr destination{};  // the address it was sent to: a broadcast shows as such

  bool IsResolveRequest() const;
};

class ScriptedDirectory {
 public:
  ScriptedDirectory();

  // The next datagram, or nothing within the timeout.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout);
  bool HasPending() const;

  void Send(const sockaddr_in& to, const void* bytes, std::size_t length) const;
  void Send(const sockaddr_in& to, const Bytes& datagram) const {
    Send(to, datagram.data(), datagram.size());
  }
  // A ResolveReply naming the server's address and port.
  void Answer(const sockaddr_in& to, const sockaddr_in& server) const;

 private:
  Fd m_socket;
};

}  // namespace test_support
