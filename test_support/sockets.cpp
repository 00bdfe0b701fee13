/*
 * Wraps the Linux socket calls that tests need on their side of a connection. Binding, sending a
 * datagram and asking for a local address turn a failed call into std::system_error with its
 * errno, while SendAll and the questions about a connection's state report by return value. Two
 * functions read /proc instead: one finds a connection in the TCP table, the other counts this
 * process's descriptors.
 */
#include "test_support/sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

void ThrowSystemError(const char* what) {
  // errno is read only here, so the call has to follow the failed one before anything else can
  // overwrite it.
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in Address(const char* dotted, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, dotted, &address.sin_addr) != 1) {
    throw std::invalid_argument(std::string("not an IPv4 address: ") + dotted);
  }
  return address;
}

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

sockaddr_in LocalAddressOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowSystemError("getsockname");
  }
  return address;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    // After a signal the wait starts again with the full timeout.
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool AllAcknowledged(int fd) {
  // A reset leaves the unacknowledged count as it was, so the state first.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state == TCP_CLOSE) return true;
  int unacknowledged = 0;
  // SIOCOUTQ counts from the first unacknowledged byte, including bytes not sent yet, so zero
  // means that the peer's kernel has everything.
  return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

std::optional<std::size_t> UnreadOn(const sockaddr_in& local, const sockaddr_in& remote) {
  // Each line: "sl: LOCAL:PORT REMOTE:PORT st tx_queue:rx_queue ...", an
  // address as its network-order word printed in hex, a port in host order.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
    unsigned long sending = 0, unread = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &localPort,
                    &remoteAddress, &remotePort, &state, &sending, &unread) != 7) {
      continue;
    }
    if (localAddress == local.sin_addr.s_addr && localPort == ntohs(local.sin_port) &&
        remoteAddress == remote.sin_addr.s_addr && remotePort == ntohs(remote.sin_port)) {
      return unread;
    }
  }
  return std::nullopt;
}

Fd BoundSocket(int type, const sockaddr_in& at) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!s.IsOpen()) ThrowSystemError("socket");
  // Fixed ports (the directory's 8008) are bound again by the next test.
  const int on = 1;
  ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ThrowSystemError(("bind " + Dotted(at.sin_addr) + ":" + std::to_string(ntohs(at.sin_port)))
                         .c_str());
  }
  return s;
}

void SendDatagram(int fd, const sockaddr_in& to, const void* bytes, std::size_t length) {
  if (::sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(length)) {
    ThrowSystemError("sendto");
  }
}

bool SendAll(int fd, const void* bytes, std::size_t length) {
  const auto* next = static_cast<const char*>(bytes);
  while (length > 0) {
    // MSG_NOSIGNAL: a peer that has closed gives EPIPE, not the end of the test.
    const ssize_t sent = ::send(fd, next, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may take only a part: if 600 of 1000 bytes went out, the next pass sends the
    // remaining 400 from where this one stopped.
    next += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      char target[64];
      // readlink writes no terminating zero, so the length bounds the view. A target longer than
      // the buffer is cut at its end, which leaves a leading "pipe:" intact.
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
      if (length < 0) continue;  // closed since the listing
      if (std::string_view(target, static_cast<std::size_t>(length)).starts_with("pipe:")) continue;
      // The descriptor that opendir holds is in the listing and is counted too. That does not
      // matter when two counts are compared, as both include it.
      ++count;
    }
    ::closedir(dir);
  }
  return count;
}

}  // namespace test_support
