/*
 * Plays both servers the client talks to, over blocking BSD sockets. ScriptedDirectory takes a
 * datagram and sends bytes back to its sender; ScriptedEnsServer listens from its constructor on,
 * so its address can be handed out before Accept runs. Accept has to succeed before the test reads
 * or sends on the connection. Waits go through WaitReadable with a timeout, so a silent client
 * makes a test fail instead of hang. Failures to bind, listen or send throw, while a timed-out
 * receive or accept gives an empty or false result.
 */
#include "consumer/tests/scripted_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrum_test {

namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Retries after a signal, each time with the full timeout again. End of stream and socket errors
// also count as readable, because poll reports them too.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

void Fd::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    // Makes a second Close, such as the destructor's, do nothing instead of closing a number that
    // may have been reused.
    m_fd = -1;
  }
}

ScriptedDirectory::ScriptedDirectory() : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (!m_socket.IsOpen()) Fail("directory socket");
  const int on = 1;
  ::setsockopt(m_socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(8008);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(m_socket.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    Fail("directory bind");
  }
}

std::optional<Datagram> ScriptedDirectory::Receive(std::chrono::milliseconds timeout) {
  if (!WaitReadable(m_socket.Get(), timeout)) return std::nullopt;
  Datagram datagram;
  datagram.bytes.resize(2048);
  socklen_t length = sizeof datagram.sender;
  const ssize_t n = ::recvfrom(m_socket.Get(), datagram.bytes.data(), datagram.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&datagram.sender), &length);
  if (n < 0) Fail("directory recvfrom");
  datagram.bytes.resize(static_cast<std::size_t>(n));
  return datagram;
}

void ScriptedDirectory::Send(const sockaddr_in& to, const void* bytes, std::size_t length) {
  if (::sendto(m_socket.Get(), bytes, length, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(length)) {
    Fail("directory sendto");
  }
}

ScriptedEnsServer::ScriptedEnsServer()
    : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!m_listener.IsOpen()) Fail("server socket");
  m_address.sin_family = AF_INET;
  m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one. getsockname below writes the chosen port back, so
  // Address returns what a client can connect to.
  m_address.sin_port = 0;
  if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) !=
      0) {
    Fail("server bind");
  }
  socklen_t length = sizeof m_address;
  ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&m_address), &length);
  if (::listen(m_listener.Get(), 4) != 0) Fail("server listen");
}

bool ScriptedEnsServer::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(m_listener.Get(), timeout)) return false;
  // The move assignment closes a connection accepted earlier.
  m_connection = Fd(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  return m_connection.IsOpen();
}

std::optional<Record> ScriptedEnsServer::ReadRecord(std::chrono::milliseconds timeout) {
  Record record{};
  std::size_t filled = 0;
  // One deadline covers the whole record, however many pieces it comes in. On a timeout or end of
  // stream the bytes read so far are dropped, so a later call would start in the middle of a
  // record.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (filled < record.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(m_connection.Get(), left)) return std::nullopt;
    const ssize_t n = ::recv(m_connection.Get(), record.data() + filled, record.size() - filled, 0);
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  return record;
}

bool ScriptedEnsServer::Silent(std::chrono::milliseconds timeout) {
  // End of stream or an error also ends the silence, not only data.
  return !WaitReadable(m_connection.Get(), timeout);
}

void ScriptedEnsServer::SendBytes(const void* bytes, std::size_t length) {
  // Without MSG_NOSIGNAL, a send on a broken connection would raise SIGPIPE and by default kill
  // the test program instead of throwing.
  if (::send(m_connection.Get(), bytes, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
    Fail("server send");
  }
}

void ScriptedEnsServer::Close() { m_connection.Close(); }

void ScriptedEnsServer::ShutdownSending() { ::shutdown(m_connection.Get(), SHUT_WR); }

void ScriptedEnsServer::Reset() {
  const linger abort{1, 0};
  ::setsockopt(m_connection.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  m_connection.Close();
}

ens::EnsMessage MakeRecordOfType(std::uint8_t type, const std::string& eventName,
                                 const std::string& eventValue) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ens::EnsMessage message = ens::MakeEnsMessage(ens::EnsMessageType::Update, eventName.c_str(),
                                                eventValue.c_str(), server);
  // Overwritten as a raw byte, so a test can make kinds such as 0x83 with the other fields just as
  // an Update has them.
  message.messageType = type;
  return message;
}

ens::EnsMessage MakeUpdate(const std::string& eventName, const std::string& eventValue) {
  return MakeRecordOfType(static_cast<std::uint8_t>(ens::EnsMessageType::Update), eventName,
                          eventValue);
}

std::string UpdateLine(const std::string& eventName, const std::string& eventValue) {
  return "Update received   Event:" + eventName + "   Value:" + eventValue;
}

}  // namespace ostrum_test
