/*
 * Plays the two network peers that a client talks to, a UDP directory on port 8008 and a TCP
 * server on loopback. The directory has no thread: requests wait in the kernel until RequestCount
 * drains them, and Reply answers the last one counted. The TCP server runs Serve on its own
 * thread, which takes one connection and cuts its bytes into 120-byte records that Records and
 * RecordCount read under m_mutex.
 */
#include "publisher/tests/scripted_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "notification_core/wire_records.h"

namespace peers {

DirectoryPeer::DirectoryPeer() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (s < 0) return;
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8008);
  // Binding to every address lets the socket receive broadcasts, which Linux does not deliver to a
  // socket bound to one unicast address.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return;
  }
  m_socket = s;
}

DirectoryPeer::~DirectoryPeer() {
  if (m_socket >= 0) ::close(m_socket);
}

// The socket is non-blocking, so the loop ends when recvfrom finds the queue empty; the count is
// cumulative over calls.
int DirectoryPeer::RequestCount() {
  for (;;) {
    ens::ResolveRequest request{};
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = ::recvfrom(m_socket, &request, sizeof request, 0,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0) break;
    if (n == static_cast<ssize_t>(sizeof request) && ens::IsResolveRequest(request)) {
      ++m_requests;
      m_lastSender = sender;
    }
  }
  return m_requests;
}

// Only RequestCount records a sender, so it must have counted a request before this can succeed.
bool DirectoryPeer::Reply(const char* serverIp, std::uint32_t serverPort) {
  in_addr ip{};
  if (m_requests == 0 || ::inet_pton(AF_INET, serverIp, &ip) != 1) return false;
  const ens::ResolveReply reply = ens::MakeResolveReply(ip, serverPort);
  return ::sendto(m_socket, &reply, sizeof reply, 0,
                  reinterpret_cast<const sockaddr*>(&m_lastSender),
                  sizeof m_lastSender) == static_cast<ssize_t>(sizeof reply);
}

EnsPeer::EnsPeer() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port and getsockname reads it back.
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    return;
  }
  m_listener = s;
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

EnsPeer::~EnsPeer() {
  m_stop = true;
  // Serve still polls m_listener until it returns, so the join comes before the close.
  if (m_thread.joinable()) m_thread.join();
  if (m_listener >= 0) ::close(m_listener);
}

std::vector<Record> EnsPeer::Records() const {
  std::lock_guard lock(m_mutex);
  return m_records;
}

std::size_t EnsPeer::RecordCount() const {
  std::lock_guard lock(m_mutex);
  return m_records.size();
}

// Polls with a short timeout so that the destructor's stop is seen promptly.
void EnsPeer::Serve() {
  int client = -1;
  pollfd listening{m_listener, POLLIN, 0};
  while (!m_stop && client < 0) {
    if (::poll(&listening, 1, 20) > 0) client = ::accept(m_listener, nullptr, nullptr);
  }
  if (client < 0) return;
  m_accepted = true;

  std::vector<std::uint8_t> pending;
  pollfd connection{client, POLLIN, 0};
  while (!m_stop && !m_drop) {
    if (::poll(&connection, 1, 20) <= 0) continue;
    std::uint8_t buffer[512];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    const auto arrival = Clock::now();
    pending.insert(pending.end(), buffer, buffer + n);
    // TCP keeps no record boundaries: a 512-byte read yields four records and leaves 32 bytes for
    // the next read to complete.
    while (pending.size() >= 120) {
      Record record{};
      std::memcpy(record.bytes.data(), pending.data(), 120);
      record.arrival = arrival;
      pending.erase(pending.begin(), pending.begin() + 120);
      std::lock_guard lock(m_mutex);
      m_records.push_back(record);
    }
  }
  ::close(client);
  m_dropped = true;
}

}  // namespace peers
