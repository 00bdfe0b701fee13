/*
 * Opens a connection to an ENS server and moves fixed-size records over it within time limits.
 * ConnectToServer goes straight to a given address through ServerLink::Open or asks the Directory
 * Service through Discover; both end in Adopt with a non-blocking socket. Send and Receive try the
 * socket first and, when it would block, wait in WaitFor against a deadline on the steady clock,
 * which changes to the wall clock do not move. A failed call fills Failure with an exit status and
 * a message.
 */
#include "ens_tools/ens_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/connected_to_itself.h"
#include "common/printable.h"
#include "notification_core/server_locator.h"
#include "platform/winsock.h"

namespace ens_tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A broadcast datagram can get lost, so the request is repeated at this interval. With a timeout
// of 5 seconds and no answer, about five requests go out.
constexpr milliseconds kResolveRepeat{1000};

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Waits for the events on fd until the deadline (none: for ever). Returns
// the events seen, 0 when the time is up, -1 with errno on failure.
int WaitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  // The time left is worked out anew on each turn, so a signal that interrupts poll does not
  // lengthen the wait.
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left poll waits 1 ms. Rounding down would give 0 and report the
      // time as up too early.
      const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
      timeoutMs = static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    // poll may report POLLERR or POLLHUP although they were not asked for. A positive result
    // therefore only means that the next call on the socket will not block, and that call tells
    // what happened.
    return entry.revents;
  }
}

// ETIMEDOUT is what a connection gets when the keepalive probes set up in Adopt go unanswered,
// hence its own wording.
std::string LostConnection(int error) {
  switch (error) {
    case ECONNRESET:
    case EPIPE:
      return "the server reset the connection";
    case ETIMEDOUT:
      return "the server stopped answering";
    default:
      return SystemError("the connection failed", error);
  }
}

}  // namespace

int Fail(const char* program, int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return status;
}

std::string CheckName(std::string_view name) {
  if (name.empty()) return "empty event name";
  // Record hands the text on as a C string, which would end at the first NUL, so such a name would
  // be cut short without notice.
  if (name.find('\0') != std::string_view::npos) return "event name holds a NUL byte";
  if (name.size() > ens::kTextFieldSize - 1) {
    return "event name of " + std::to_string(name.size()) + " bytes is too long (at most " +
           std::to_string(ens::kTextFieldSize - 1) + ")";
  }
  return {};
}

// Unlike a name, a value may be empty. The other limits are the same, with one byte of the field
// held back.
std::string CheckValue(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return "value holds a NUL byte";
  if (value.size() > ens::kTextFieldSize - 1) {
    return "value of " + std::to_string(value.size()) + " bytes is too long (at most " +
           std::to_string(ens::kTextFieldSize - 1) + ")";
  }
  return {};
}

std::string Printable(std::string_view text, bool escapeSpace) {
  return common::Printable(text, escapeSpace ? " " : "");
}

std::string FormatSeconds(milliseconds duration) {
  char text[32];
  // %g drops needless zeros: 5000 ms reads "5 s" and 500 ms reads "0.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

namespace {

// Whether the kernel has a route that carries the resolve broadcast from an
// unbound socket (none where the only network is loopback).
bool BroadcastIsRouted() {
  const common::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // Without SO_BROADCAST the kernel refuses a connect to the broadcast address, and the probe
  // would report no route even where there is one.
  if (!probe.IsOpen() || ::setsockopt(probe.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return false;
  sockaddr_in directory{};
  directory.sin_family = AF_INET;
  directory.sin_port = htons(kDirectoryUdpPort);
  directory.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // Connecting a UDP socket sends nothing: the kernel only looks up the route and fails if there
  // is none.
  return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&directory), sizeof directory) == 0;
}

// This computer's first IPv4 address, as the GUI clients use. Where its
// name does not resolve (a fresh container) the tools, which need no fixed
// address, take the wildcard and let the routes choose; with no route for a
// broadcast, only loopback is left, where this computer's own directory
// listens.
in_addr BroadcastSource() {
  in_addr address{};
  if (ServerLocator::GetLocalAddress(address)) return address;
  address.s_addr = htonl(BroadcastIsRouted() ? INADDR_ANY : INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::optional<ServerLink> Discover(milliseconds timeout, Failure& failure) {
  // The GUI clients' own locator, but on a UDP port the kernel picks.
  ServerLocator locator(BroadcastSource(), 0);
  if (!locator.IsReady()) {
    failure = {kExitOsError, SystemError("cannot prepare the broadcast to the Directory Service", errno)};
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  // The locator connects in blocking mode; Linux ends a blocking connect
  // after the send timeout, which keeps that wait bounded too.
  const auto connectTimeout = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  // timeval wants whole seconds and the remaining microseconds apart: 2500 ms becomes 2 and
  // 500000.
  const timeval limit{static_cast<time_t>(connectTimeout.count() / 1000000),
                      static_cast<suseconds_t>(connectTimeout.count() % 1000000)};
  ::setsockopt(locator.ServerSocket(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  // Each turn sends one request and then reads replies until the next request is due or the
  // deadline comes, whichever is first.
  while (Clock::now() < deadline) {
    if (!locator.SendResolveRequest()) {
      failure = {kExitUnavailable, SystemError("cannot ask the Directory Service at 255.255.255.255:8008", errno)};
      return std::nullopt;
    }
    const auto again = std::min(deadline, Clock::now() + kResolveRepeat);
    while (WaitFor(locator.DirectorySocket(), POLLIN, again) > 0) {
      const ServerLocator::Outcome outcome = locator.PollResolveReply();
      const sockaddr_in& server = locator.ServerAddress();
      switch (outcome) {
        case ServerLocator::Outcome::Waiting:
          // Goes back to the inner wait, not to the outer loop, so a datagram that settles nothing
          // does not trigger another request early.
          continue;
        case ServerLocator::Outcome::Stalled:
          failure = {kExitUnavailable, "the Directory Service answered with a datagram too short for a reply"};
          return std::nullopt;
        case ServerLocator::Outcome::NoServer:
          failure = {kExitUnavailable, "the Directory Service offers no ENS server"};
          return std::nullopt;
        case ServerLocator::Outcome::ConnectFailed:
          failure = {kExitUnavailable, ws::WSAGetLastError() == ws::WSAECONNREFUSED
                                           ? "connection to " + FormatAddress(server) + " refused"
                                           : "no connection to " + FormatAddress(server)};
          return std::nullopt;
        case ServerLocator::Outcome::Connected: {
          // Takes the socket over from the locator, so it is closed here if the switch below fails
          // and otherwise lives on in the ServerLink.
          common::UniqueFd fd(locator.ReleaseServerSocket());
          // The locator's socket is a blocking one, but Send and Receive count on EAGAIN to reach
          // their timed wait. Left blocking, a recv could hang past its deadline.
          if (::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK) != 0) {
            failure = {kExitOsError, SystemError("cannot switch the connection to non-blocking mode", errno)};
            return std::nullopt;
          }
          return ServerLink::Adopt(std::move(fd), server);
        }
      }
    }
  }
  failure = {kExitUnavailable, "no answer from the Directory Service (255.255.255.255:8008) within " +
                                   FormatSeconds(timeout) + "; name the server with --server HOST:PORT"};
  return std::nullopt;
}

ServerLink::ServerLink(common::UniqueFd fd, const sockaddr_in& server, const sockaddr_in& local)
    : m_fd(std::move(fd)), m_server(server), m_local(local) {}

std::optional<ServerLink> ServerLink::Open(const sockaddr_in& server, milliseconds timeout, Failure& failure) {
  const std::string where = FormatAddress(server);
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) {
    failure = {kExitOsError, SystemError("cannot open a socket", errno)};
    return std::nullopt;
  }
  int error = 0;
  // On a non-blocking socket connect normally returns EINPROGRESS, and the socket turns writable
  // once the attempt has ended, well or badly. SO_ERROR then tells which: 0 for connected,
  // otherwise the reason.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      if (WaitFor(fd.Get(), POLLOUT, Clock::now() + timeout) == 0) {
        failure = {kExitUnavailable, "no connection to " + where + " within " + FormatSeconds(timeout)};
        return std::nullopt;
      }
      socklen_t length = sizeof error;
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
  }
  // A TCP connect to a port of this computer where nobody listens can be given that same port as
  // its source and so reach itself. No server is there, so it is reported as refused.
  if (error == 0 && common::ConnectedToItself(fd.Get())) error = ECONNREFUSED;
  if (error != 0) {
    failure = {kExitUnavailable, error == ECONNREFUSED ? "connection to " + where + " refused"
                                                       : SystemError("cannot connect to " + where, error)};
    return std::nullopt;
  }
  return Adopt(std::move(fd), server);
}

ServerLink ServerLink::Adopt(common::UniqueFd fd, const sockaddr_in& server) {
  // A server that vanishes without closing (its host gone) is noticed within
  // about half a minute instead of never.
  const int on = 1, idle = 15, interval = 5, count = 3;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);

  // The connection's own end, as the kernel chose it. Record puts it into each message it builds,
  // so it has to be read after the connection stands.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &length);
  return ServerLink(std::move(fd), server, local);
}

ens::EnsMessage ServerLink::Record(ens::EnsMessageType type, const std::string& name,
                                   const std::string& value) const {
  return ens::MakeEnsMessage(type, name.c_str(), value.c_str(), m_local);
}

// The timeout covers the whole record, not each piece of it. After a failure part of the record
// may already be on its way, so another Send on this link would start in the middle of a record
// for the server.
bool ServerLink::Send(const ens::EnsMessage& record, milliseconds timeout, Failure& failure) {
  const auto* bytes = reinterpret_cast<const char*>(&record);
  std::size_t sent = 0;
  const auto deadline = Clock::now() + timeout;
  while (sent < sizeof record) {
    // MSG_NOSIGNAL makes a lost connection come back as EPIPE; otherwise SIGPIPE would by default
    // end the process before a message could be printed.
    const ssize_t n = ::send(m_fd.Get(), bytes + sent, sizeof record - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      failure = {kExitUnavailable, LostConnection(errno)};
      return false;
    }
    if (WaitFor(m_fd.Get(), POLLOUT, deadline) == 0) {
      failure = {kExitUnavailable, "the server took no data for " + FormatSeconds(timeout)};
      return false;
    }
  }
  return true;
}

// Waits until the send queue holds no unacknowledged bytes. That shows that the other end's TCP
// has them, not that the server program has read them.
bool ServerLink::Delivered(milliseconds timeout, Failure& failure) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A reset leaves the unacknowledged count as it was: the state first.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(m_fd.Get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) {
      failure = {kExitUnavailable, "the server reset the connection"};
      return false;
    }
    int unacknowledged = 0;
    if (::ioctl(m_fd.Get(), SIOCOUTQ, &unacknowledged) != 0) {
      failure = {kExitOsError, std::string("cannot read the send queue: ") + std::strerror(errno)};
      return false;
    }
    if (unacknowledged == 0) return true;
    // Checked after the look at the queue, so even a timeout of zero looks once and can succeed.
    if (Clock::now() >= deadline) {
      failure = {kExitUnavailable, "the server acknowledged nothing for " + FormatSeconds(timeout)};
      return false;
    }
    // No event tells of an acknowledgement: look again shortly (one round
    // trip, well under a millisecond on a local network).
    ::usleep(1000);
  }
}

// Bytes of an unfinished record stay in m_partial when the time runs out. If 10 had come, the next
// call carries on at byte 10, so a caller may try again after a timeout without losing its place
// in the stream.
std::optional<ens::EnsMessage> ServerLink::Receive(std::optional<milliseconds> timeout, Failure& failure) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  auto* bytes = reinterpret_cast<char*>(&m_partial);
  while (m_partialLength < sizeof m_partial) {
    // Asks for no more than the current record still lacks, so the start of the next one stays in
    // the kernel until the next call.
    const ssize_t n = ::recv(m_fd.Get(), bytes + m_partialLength, sizeof m_partial - m_partialLength, 0);
    if (n > 0) {
      m_partialLength += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      failure = {kExitUnavailable, "the server closed the connection"};
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      failure = {kExitUnavailable, LostConnection(errno)};
      return std::nullopt;
    }
    const int events = WaitFor(m_fd.Get(), POLLIN, deadline);
    if (events < 0) {
      failure = {kExitOsError, SystemError("poll", errno)};
      return std::nullopt;
    }
    // Can be 0 only when there is a deadline, as poll otherwise waits without limit, so timeout
    // surely holds a value here. The status of its own lets a caller tell a quiet server from a
    // lost one.
    if (events == 0) {
      failure = {kExitTimeUp, "nothing from the server for " + FormatSeconds(*timeout)};
      return std::nullopt;
    }
  }
  // Makes the next call start a new record; the bytes are copied out by the return before they can
  // be overwritten.
  m_partialLength = 0;
  return m_partial;
}

// Ends the sending side, which lets queued data go out first, and then reads until the server
// closes too. Closing a socket with unread input makes TCP send a reset, which can destroy records
// the server has not read yet, so the input is drained and thrown away.
bool ServerLink::Finish(milliseconds timeout, Failure& failure) {
  if (::shutdown(m_fd.Get(), SHUT_WR) != 0) {
    failure = {kExitUnavailable, LostConnection(errno)};
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  char discard[512];
  while (WaitFor(m_fd.Get(), POLLIN, deadline) > 0) {
    const ssize_t n = ::recv(m_fd.Get(), discard, sizeof discard, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      failure = {kExitUnavailable, LostConnection(errno)};
      return false;
    }
  }
  // A server that keeps its side open until the time is up is no failure: the result is true as
  // well.
  return true;
}

std::optional<ServerLink> ConnectToServer(const std::optional<sockaddr_in>& server, milliseconds timeout,
                                          Failure& failure) {
  if (server) return ServerLink::Open(*server, timeout, failure);
  return Discover(timeout, failure);
}

}  // namespace ens_tools
