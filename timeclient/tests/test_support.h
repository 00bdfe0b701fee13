// What the timeclient tests share: a scripted NTP peer (a plain UDP socket,
// driven by the test itself, that sends what a real server would not:
// chosen timestamps, short datagrams, late or doubled answers, answers from
// the wrong sender) and a hosts file of the test's own choosing.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "test_support/fd.h"
#include "test_support/sockets.h"
#include "test_support/udp_peer.h"

namespace timeclient_test {

using test_support::Address;
using test_support::Dotted;
using test_support::WaitReadable;

// Writes content to a new file under $TMPDIR (or /tmp); returns its path.
std::string WriteTempFile(const std::string& content);

// Puts the calling process into a mount namespace of its own whose
// /etc/hosts is the file at path. Only system calls, so that a forked child
// may use it before exec. Returns 0 or the errno of the failing step.
int MountHostsFile(const char* path);

// The same for the whole test process: "" on success, else what failed.
std::string UsePrivateHostsFile(const std::string& content);

// A reply datagram of `length` bytes whose transmit seconds (bytes 40-43,
// when the datagram is long enough) are ntpSeconds; every other byte is
// `filler`, so that header fields hold values a client must not care about.
std::string NtpReply(std::uint32_t ntpSeconds, std::size_t length = 48,
                     unsigned char filler = 0);

// The 48-byte request every query must send: E3 and 47 zero bytes.
std::string ClientRequest();

using test_support::Datagram;

// The shared UDP peer as these tests use it: from responder threads too,
// where a failed send must fail the test rather than end it.
class UdpPeer {
 public:
  // Binds to address:port (port 0: any free port); throws if it cannot.
  UdpPeer(const char* address, std::uint16_t port) : m_peer(address, port) {}

  int fd() const { return m_peer.fd(); }
  // The next datagram, or nothing within timeoutMs.
  std::optional<Datagram> Receive(int timeoutMs = 2000) const {
    return m_peer.Receive(std::chrono::milliseconds(timeoutMs));
  }
  void SendTo(const std::string& bytes, const sockaddr_in& to) const;

 private:
  test_support::UdpPeer m_peer;
};

}  // namespace timeclient_test
