// One client's TCP connection: its socket, the records it sends cut out of
// the stream, and the queue of what it still has to be sent.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/outbound_queue.h"
#include "ens_server/record_framing.h"
#include "ens_server/server_stats.h"
#include "ens_server/subscription_table.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class Connection;

// What a connection reports to the server that owns it.
class ConnectionEvents {
 public:
  // Bytes were read; the records in them follow.
  virtual void OnRead() = 0;
  // A whole record arrived. False: the connection is being closed, read no further.
  virtual bool OnRecord(Connection& connection, const ens::EnsMessage& record) = 0;
  // The connection is to be closed, once no loop over subscribers runs.
  virtual void Condemn(Connection& connection, CloseReason reason, std::string detail) = 0;
  // True while the owner takes no more records from its clients.
  virtual bool ReadsPaused() const = 0;

 protected:
  ~ConnectionEvents() = default;
};

class Connection : public EventHandler {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(EventLoop& loop, ConnectionEvents& events, ServerStats& stats, UniqueFd fd, const sockaddr_in& peer);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void OnEvents(std::uint32_t events) override;

  // Queues an update; past `bound` records waiting the queue is conflated.
  void Enqueue(const RecordRef& update, std::size_t bound);
  // Sends what the socket takes now and watches for room for the rest.
  void Flush();

  int fd() const { return m_fd.Get(); }
  const sockaddr_in& peer() const { return m_peer; }
  const std::string& peerText() const { return m_peerText; }
  // "127.0.0.3:41234 (fd 7)"
  std::string Describe() const;

  SubscriptionTable::Memberships& memberships() { return m_memberships; }
  std::size_t queued() const { return m_out.size(); }

  // Since when the bytes received end inside a record, if they do.
  bool insideRecord() const { return m_framing.insideRecord(); }
  Clock::time_point partialSince() const { return m_partialSince; }

  // Kept by the server: set once a batch must send this connection's
  // queue, and once the connection is condemned.
  bool dirty = false;
  bool condemned = false;
  CloseReason closeReason = CloseReason::PeerClosed;
  std::string closeDetail;

 private:
  void Receive();
  void WatchForRoom(bool wanted);

  EventLoop& m_loop;
  ConnectionEvents& m_events;
  ServerStats& m_stats;
  UniqueFd m_fd;
  sockaddr_in m_peer;
  std::string m_peerText;
  RecordAssembler m_framing;
  Clock::time_point m_partialSince{};
  OutboundQueue m_out;
  bool m_writeArmed = false;
  SubscriptionTable::Memberships m_memberships{*this};
};

}  // namespace ens_server
