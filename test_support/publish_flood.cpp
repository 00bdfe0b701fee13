/*
 * Connects a number of clients, subscribes each to its name, then has one thread publish to those
 * names as fast as the sockets accept bytes. The constructor finishes all setup before it starts
 * the thread, and the destructor sets m_stop and joins it. Write works on m_clients round by round
 * and counts the bytes sent, the clients that have backed up and those lost.
 */
#include "test_support/publish_flood.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "notification_core/wire_records.h"
#include "test_support/sockets.h"

namespace test_support {
namespace {

ens::EnsMessage Record(ens::EnsMessageType type, const std::string& name, const std::string& value) {
  // The claimed sender is a lie: the server must not use it.
  return ens::MakeEnsMessage(type, name.c_str(), value.c_str(), Address("10.9.8.7", 8002));
}

Fd Connect(const std::string& from, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A small send buffer fills soon after the server stops reading, so backing up shows early.
  const int sendBuffer = 16 * 1024;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  // Port 0 lets the kernel choose the port; only the source address is fixed.
  const sockaddr_in local = Address(from.c_str(), 0);
  const sockaddr_in server = Address("127.0.0.1", port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return Fd();
  }
  return fd;
}

}  // namespace

PublishFlood::PublishFlood(std::uint16_t port, int clients, const std::function<std::string(int)>& nameOf) {
  for (int i = 0; i < clients; ++i) {
    const std::string name = nameOf(i);
    Flooder client;
    client.fd = Connect("127.0.1." + std::to_string(i % 254 + 1), port);
    const ens::EnsMessage subscribe = Record(ens::EnsMessageType::Subscribe, name, "");
    // The subscription goes out while the socket still blocks. A failure here ends the constructor
    // with no thread started, which is why the destructor checks joinable().
    if (!client.fd.IsOpen() || !SendAll(client.fd.Get(), &subscribe, sizeof subscribe)) return;
    ::fcntl(client.fd.Get(), F_SETFL, ::fcntl(client.fd.Get(), F_GETFL) | O_NONBLOCK);
    // Prepares one block of whole records with values counting from 0, which Write sends over and
    // over.
    for (std::size_t k = 0; k < kRecordsPerWrite; ++k) {
      const ens::EnsMessage record = Record(ens::EnsMessageType::Publish, name, std::to_string(k));
      const auto* bytes = reinterpret_cast<const char*>(&record);
      client.write.insert(client.write.end(), bytes, bytes + sizeof record);
    }
    m_clients.push_back(std::move(client));
  }
  m_writer = std::thread([this] { Write(); });
}

PublishFlood::~PublishFlood() {
  m_stop = true;
  if (m_writer.joinable()) m_writer.join();
}

void PublishFlood::Write() {
  std::vector<pollfd> watched(m_clients.size());
  while (!m_stop) {
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
      // poll ignores a negative descriptor, so a lost client keeps its place and the indexes of
      // both vectors still match.
      watched[i] = pollfd{m_clients[i].gone ? -1 : m_clients[i].fd.Get(), POLLOUT, 0};
    }
    // The 50 ms limit lets the loop notice m_stop even when no socket takes data.
    if (::poll(watched.data(), watched.size(), 50) < 0) continue;
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
      Flooder& client = m_clients[i];
      if (client.gone) continue;
      if (watched[i].revents == 0) {
        // The socket takes no more now: the server has more from it than it took.
        if (!client.full) ++m_backedUp;
        // Not cleared again, so m_backedUp counts a client once however often it stalls.
        client.full = true;
        continue;
      }
      // Always the rest of the current write first, so the stream stays cut into records.
      const ssize_t sent = ::send(client.fd.Get(), client.write.data() + client.offset,
                                  client.write.size() - client.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        // Wraps to 0 when the block is finished. With a 1000-byte block at offset 900, sending 60
        // gives 960, and sending the last 40 gives 0.
        client.offset = (client.offset + static_cast<std::size_t>(sent)) % client.write.size();
        m_sent += static_cast<std::uint64_t>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // MSG_NOSIGNAL turns a broken connection into an error here instead of a SIGPIPE that
        // could end the process.
        client.gone = true;
        ++m_lost;
      }
    }
  }
}

}  // namespace test_support
