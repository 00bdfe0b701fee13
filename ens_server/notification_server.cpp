#include "ens_server/notification_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ens_server/federation.h"
#include "ens_server/log.h"

namespace ens_server {
namespace {

constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kMaxPieces = 256;  // records per sendmsg, well under IOV_MAX

// Why a record is refused, or nullptr when it is well formed.
const char* RecordFault(const ens::EnsMessage& record) {
  switch (static_cast<ens::EnsMessageType>(record.messageType)) {
    case ens::EnsMessageType::Subscribe:
    case ens::EnsMessageType::Unsubscribe:
    case ens::EnsMessageType::Publish:
      break;
    case ens::EnsMessageType::Update:
      return "an Update from a client";
    default:
      return "unknown record type";
  }
  if (!ens::HasTerminator(record.eventName)) return "event name without NUL";
  if (record.eventName[0] == '\0') return "empty event name";
  if (!ens::HasTerminator(record.eventValue)) return "event value without NUL";
  return nullptr;
}

}  // namespace

class NotificationServer::Connection : public EventHandler {
 public:
  Connection(NotificationServer& server, UniqueFd fd, const sockaddr_in& peer)
      : m_server(server), m_fd(std::move(fd)), m_peer(peer), m_peerText(FormatAddress(peer)) {}

  void OnEvents(std::uint32_t events) override;

  int fd() const { return m_fd.Get(); }
  const sockaddr_in& peer() const { return m_peer; }
  const std::string& peerText() const { return m_peerText; }

  // Records received so far that are not yet whole.
  ens::EnsMessage m_partial{};
  std::size_t m_partialLength = 0;

  // Records waiting to be sent, from m_outHead on; the first of them may be
  // partly sent already. One Update is shared by all its subscribers.
  std::vector<SharedRecord> m_out;
  std::size_t m_outHead = 0;
  std::size_t m_firstSent = 0;  // bytes of m_out[m_outHead] already sent
  bool m_writeArmed = false;
  bool m_dirty = false;

  bool m_condemned = false;
  std::string m_closeReason;

  // Topic -> this connection's index in its subscriber list.
  std::unordered_map<Topic*, std::size_t> m_subscriptions;

  std::size_t QueuedRecords() const { return m_out.size() - m_outHead; }

 private:
  void Receive();

  NotificationServer& m_server;
  UniqueFd m_fd;
  sockaddr_in m_peer;
  std::string m_peerText;
};

void NotificationServer::Connection::OnEvents(std::uint32_t events) {
  if (m_condemned) return;  // closed at the end of this batch
  if (events & EPOLLOUT) m_server.Flush(*this);
  if (m_condemned) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Receive();
}

void NotificationServer::Connection::Receive() {
  std::vector<char>& buffer = m_server.m_readBuffer;
  // One read per wake-up; the level-triggered loop comes back for more, so a
  // busy publisher cannot starve the other connections.
  const ssize_t received = ::recv(m_fd.Get(), buffer.data(), buffer.size(), 0);
  if (received == 0) {
    m_server.Condemn(*this, m_partialLength == 0 ? "peer closed" : "peer closed within a record");
    return;
  }
  if (received < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      m_server.Condemn(*this, std::string("receive failed: ") + std::strerror(errno));
    }
    return;
  }

  const char* data = buffer.data();
  std::size_t left = static_cast<std::size_t>(received);
  auto* partialBytes = reinterpret_cast<char*>(&m_partial);
  while (left > 0 && !m_condemned) {
    if (m_partialLength > 0 || left < kRecordSize) {
      // Reassemble a record that spans segments.
      const std::size_t take = std::min(left, kRecordSize - m_partialLength);
      std::memcpy(partialBytes + m_partialLength, data, take);
      m_partialLength += take;
      data += take;
      left -= take;
      if (m_partialLength == kRecordSize) {
        m_partialLength = 0;
        m_server.OnRecord(*this, m_partial);
      }
    } else {
      ens::EnsMessage record;
      std::memcpy(&record, data, kRecordSize);
      data += kRecordSize;
      left -= kRecordSize;
      m_server.OnRecord(*this, record);
    }
  }
}

NotificationServer::NotificationServer(const NotificationConfig& config)
    : m_config(config), m_readBuffer(kReadBufferSize) {}

NotificationServer::~NotificationServer() {
  // Connections go first: they hold pointers into the topics.
  m_dirty.clear();
  m_condemned.clear();
  m_connections.clear();
}

int NotificationServer::Open(EventLoop& loop) {
  m_loop = &loop;
  m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!m_listener.IsOpen()) return errno;
  const int on = 1;
  if (::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_config.port);
  address.sin_addr = m_config.bindAddress;
  if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  if (::listen(m_listener.Get(), SOMAXCONN) != 0) return errno;
  socklen_t length = sizeof address;
  if (::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return errno;
  m_port = ntohs(address.sin_port);
  m_spareFd.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!loop.Add(m_listener.Get(), EPOLLIN, this)) return errno;
  Log("ENS listening on %s/tcp (queue limit %zu records)", FormatAddress(address).c_str(), m_config.queueLimit);
  return 0;
}

void NotificationServer::OnEvents(std::uint32_t /*events*/) { Accept(); }

void NotificationServer::Accept() {
  for (int i = 0; i < 256; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd(::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.IsOpen()) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: take the connection with the spare one and
        // close it at once, or the listener would wake the loop forever.
        m_spareFd.Reset();
        UniqueFd refused(::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (refused.IsOpen()) Log("refused %s: out of file descriptors", FormatAddress(peer).c_str());
        refused.Reset();
        m_spareFd.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        Log("accept failed: %s", std::strerror(errno));
      }
      return;
    }
    const int on = 1;
    // Records are whole and small; waiting to coalesce them only adds latency.
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int fdNumber = fd.Get();
    auto connection = std::make_unique<Connection>(*this, std::move(fd), peer);
    if (!m_loop->Add(fdNumber, EPOLLIN | EPOLLRDHUP, connection.get())) {
      Log("refused %s: %s", connection->peerText().c_str(), std::strerror(errno));
      continue;
    }
    Log("accepted %s (fd %d)", connection->peerText().c_str(), fdNumber);
    Connection* key = connection.get();
    m_connections.emplace(key, std::move(connection));
  }
}

void NotificationServer::OnRecord(Connection& connection, const ens::EnsMessage& record) {
  if (const char* fault = RecordFault(record)) {
    Condemn(connection, std::string("refused a malformed record (") + fault + ")");
    return;
  }
  const std::string name = ens::ReadText(record.eventName);
  switch (static_cast<ens::EnsMessageType>(record.messageType)) {
    case ens::EnsMessageType::Subscribe:
      Subscribe(connection, name);
      break;
    case ens::EnsMessageType::Unsubscribe:
      Unsubscribe(connection, name);
      break;
    case ens::EnsMessageType::Publish:
      Publish(connection, record);
      break;
    case ens::EnsMessageType::Update:
      break;  // refused above
  }
}

void NotificationServer::Subscribe(Connection& connection, const std::string& name) {
  auto& topic = m_topics[name];
  if (!topic) {
    topic = std::make_unique<Topic>(Topic{name, {}});
    if (m_federation) m_federation->AddInterest(name);
  }
  const auto [position, added] = connection.m_subscriptions.emplace(topic.get(), topic->subscribers.size());
  if (added) topic->subscribers.push_back(&connection);
  if (m_config.verbose) {
    Log("%s subscribed to \"%s\"%s", connection.peerText().c_str(), Printable(name).c_str(), added ? "" : " again");
  }
}

void NotificationServer::Unsubscribe(Connection& connection, const std::string& name) {
  const auto found = m_topics.find(name);
  Topic* topic = found == m_topics.end() ? nullptr : found->second.get();
  const auto subscription = topic ? connection.m_subscriptions.find(topic) : connection.m_subscriptions.end();
  const bool wasSubscribed = subscription != connection.m_subscriptions.end();
  if (wasSubscribed) {
    // Swap with the last subscriber so removal stays O(1) with many of them.
    const std::size_t index = subscription->second;
    Connection* last = topic->subscribers.back();
    topic->subscribers[index] = last;
    last->m_subscriptions[topic] = index;
    topic->subscribers.pop_back();
    connection.m_subscriptions.erase(topic);
    if (topic->subscribers.empty()) {
      if (m_federation) m_federation->RemoveInterest(name);
      m_topics.erase(found);
    }
  }
  if (m_config.verbose) {
    Log("%s unsubscribed from \"%s\"%s", connection.peerText().c_str(), Printable(name).c_str(),
        wasSubscribed ? "" : " (was not subscribed)");
  }
}

void NotificationServer::Publish(Connection& publisher, const ens::EnsMessage& record) {
  const std::string name = ens::ReadText(record.eventName);
  const bool local = m_topics.count(name) > 0;
  if (!local && !m_federation) return;
  // Built afresh, so bytes after the texts' NULs are zero whatever was sent,
  // and the sender is the publisher as the server sees it.
  auto update = std::make_shared<ens::EnsMessage>();
  update->messageType = static_cast<std::uint8_t>(ens::EnsMessageType::Update);
  ens::CopyText(update->eventName, name.c_str());
  ens::CopyText(update->eventValue, ens::ReadText(record.eventValue).c_str());
  ens::WriteSocketAddress(update->senderAddress, publisher.peer());
  if (m_federation) m_federation->Publish(*update);
  if (local) Deliver(name, std::move(update));
}

void NotificationServer::DeliverRemote(const ens::EnsMessage& remote) {
  const std::string name = ens::ReadText(remote.eventName);
  if (m_topics.count(name) == 0) return;  // its last subscriber left meanwhile
  auto update = std::make_shared<ens::EnsMessage>();
  update->messageType = static_cast<std::uint8_t>(ens::EnsMessageType::Update);
  ens::CopyText(update->eventName, name.c_str());
  ens::CopyText(update->eventValue, ens::ReadText(remote.eventValue).c_str());
  std::memcpy(update->senderAddress, remote.senderAddress, sizeof update->senderAddress);
  Deliver(name, std::move(update));
}

void NotificationServer::Deliver(const std::string& name, const SharedRecord& update) {
  const auto found = m_topics.find(name);
  if (found == m_topics.end()) return;
  for (Connection* subscriber : found->second->subscribers) Enqueue(*subscriber, update);
}

void NotificationServer::Enqueue(Connection& subscriber, const SharedRecord& update) {
  if (subscriber.m_condemned) return;
  if (subscriber.QueuedRecords() >= m_config.queueLimit) {
    // The bound is for what the subscriber's socket will not take: one busy
    // batch may queue more than the limit for a reader that keeps up.
    Flush(subscriber);
    if (subscriber.m_condemned) return;
  }
  if (subscriber.QueuedRecords() >= m_config.queueLimit) {
    Condemn(subscriber, "fell behind by " + std::to_string(m_config.queueLimit) + " records (too slow)");
    return;
  }
  subscriber.m_out.push_back(update);
  if (!subscriber.m_dirty) {
    subscriber.m_dirty = true;
    m_dirty.push_back(&subscriber);
  }
}

void NotificationServer::Flush(Connection& connection) {
  while (connection.QueuedRecords() > 0) {
    iovec pieces[kMaxPieces];
    std::size_t count = 0;
    for (std::size_t i = connection.m_outHead; i < connection.m_out.size() && count < kMaxPieces; ++i, ++count) {
      const std::size_t skip = count == 0 ? connection.m_firstSent : 0;
      // sendmsg only reads what iov_base points to.
      pieces[count].iov_base = const_cast<char*>(reinterpret_cast<const char*>(connection.m_out[i].get())) + skip;
      pieces[count].iov_len = kRecordSize - skip;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(connection.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Condemn(connection, std::string("send failed: ") + std::strerror(errno));
      return;
    }
    // Drop the records sent whole; remember how much of the next one went.
    std::size_t left = static_cast<std::size_t>(sent) + connection.m_firstSent;
    while (left >= kRecordSize) {
      connection.m_out[connection.m_outHead++].reset();
      left -= kRecordSize;
    }
    connection.m_firstSent = left;
  }

  if (connection.QueuedRecords() == 0) {
    // An idle connection holds no buffer: with ten thousand of them the
    // room kept from past bursts would outweigh everything else.
    std::vector<SharedRecord>().swap(connection.m_out);
    connection.m_outHead = 0;
    connection.m_firstSent = 0;
  } else if (connection.m_outHead >= kMaxPieces && connection.m_outHead * 2 >= connection.m_out.size()) {
    connection.m_out.erase(connection.m_out.begin(),
                           connection.m_out.begin() + static_cast<std::ptrdiff_t>(connection.m_outHead));
    connection.m_outHead = 0;
  }

  const bool wantWrite = connection.QueuedRecords() > 0;
  if (wantWrite != connection.m_writeArmed) {
    const std::uint32_t events = EPOLLIN | EPOLLRDHUP | (wantWrite ? EPOLLOUT : 0u);
    if (m_loop->Modify(connection.fd(), events, &connection)) connection.m_writeArmed = wantWrite;
  }
}

void NotificationServer::Condemn(Connection& connection, std::string reason) {
  if (connection.m_condemned) return;
  connection.m_condemned = true;
  connection.m_closeReason = std::move(reason);
  m_condemned.push_back(&connection);
}

void NotificationServer::AfterBatch() {
  // Sending first: a connection condemned meanwhile is skipped and closed next.
  for (std::size_t i = 0; i < m_dirty.size(); ++i) {
    Connection* connection = m_dirty[i];
    connection->m_dirty = false;
    if (!connection->m_condemned) Flush(*connection);
  }
  m_dirty.clear();
  for (std::size_t i = 0; i < m_condemned.size(); ++i) Close(*m_condemned[i]);
  m_condemned.clear();
}

void NotificationServer::Close(Connection& connection) {
  while (!connection.m_subscriptions.empty()) {
    // A copy: the topic, and its name with it, may go with the last subscriber.
    const std::string name = connection.m_subscriptions.begin()->first->name;
    Unsubscribe(connection, name);
  }
  m_loop->Remove(connection.fd());
  Log("closed %s (fd %d): %s", connection.peerText().c_str(), connection.fd(), connection.m_closeReason.c_str());
  m_connections.erase(&connection);  // closes the socket
}

}  // namespace ens_server
