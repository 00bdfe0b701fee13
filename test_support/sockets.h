// Addresses and plain BSD sockets for the tests' side of a connection, so
// that faults injected into the client's socket layer never touch them.
// A step that cannot be done throws: the test cannot go on without it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/fd.h"

namespace test_support {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <class Record>
Bytes BytesOf(const Record& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

// An IPv4 socket address from dotted text and a port in host order.
sockaddr_in Address(const char* dotted, std::uint16_t port);
std::string Dotted(const in_addr& address);
sockaddr_in LocalAddressOf(int fd);

// True when fd has data, an end of stream or an error within the timeout.
bool WaitReadable(int fd, std::chrono::milliseconds timeout = 2s);

// True once every byte sent on a TCP socket is in its peer's receive queue
// (acknowledged), or there is no connection for any more to go on.
bool AllAcknowledged(int fd);
// Bytes waiting unread on the TCP connection with these two ends, in
// whichever process holds it (this namespace's /proc/net/tcp): how a test
// sees that another program has read what was sent to it. Nothing when
// there is no such connection.
std::optional<std::size_t> UnreadOn(const sockaddr_in& local, const sockaddr_in& remote);

// A socket of the given type bound to the address (port 0: the kernel picks).
Fd BoundSocket(int type, const sockaddr_in& at);

// Sends the whole datagram or throws.
void SendDatagram(int fd, const sockaddr_in& to, const void* bytes, std::size_t length);
inline void SendDatagram(int fd, const sockaddr_in& to, std::string_view bytes) {
  SendDatagram(fd, to, bytes.data(), bytes.size());
}

// Sends all of the bytes on a connected stream socket, however the kernel
// splits them. False when the connection refuses them (errno says why): a
// peer that has gone is something tests look for, so this does not throw.
bool SendAll(int fd, const void* bytes, std::size_t length);

// The process's open descriptors, pipes left out: UBSan's check of a dynamic
// type (clang's) tests a vtable's memory through a pipe it opens and closes
// at once, on any thread (the scripted peers' too), so that a count taken
// meanwhile was one too many.
int OpenDescriptors();

[[noreturn]] void ThrowSystemError(const char* what);

}  // namespace test_support
