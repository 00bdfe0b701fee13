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

// What became of a record handed to the server.
enum class RecordOutcome {
  Taken,
  Refused,  // the connection is being closed: read no further
  Later,    // not now: kept, with what followed it, until Resume()
};

// What a connection reports to the server that owns it.
class ConnectionEvents {
 public:
  // Bytes were read; the records in them follow.
  virtual void OnRead() = 0;
  // A whole record arrived.
  virtual RecordOutcome OnRecord(Connection& connection, const ens::EnsMessage& record) = 0;
  // The connection is to be closed, once no loop over subscribers runs.
  virtual void Condemn(Connection& connection, CloseReason reason, std::string detail) = 0;

 protected:
  ~ConnectionEvents() = default;
};

class Connection : public EventHandler {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(EventLoop& loop, ConnectionEvents& events, ServerStats& stats, UniqueFd fd, const sockaddr_in& peer);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void OnEvents(std::uint32_t events) override;

  // Queues an update; past `bound` records waiting the queue is conflated.
  void Enqueue(const RecordRef& update, std::size_t bound);
  // Sends what the socket takes now and watches for room for the rest.
  void Flush();

  // True while a record the server could not take yet waits here, with
  // what was read after it; nothing more is read meanwhile.
  bool parked() const { return m_parked; }
  // Hands those records in again; reads resume once all are taken.
  // Returns true if any was taken.
  bool Resume();

  int fd() const { return m_fd.Get(); }
  const sockaddr_in& peer() const { return m_peer; }
  const std::string& peerText() const { return m_peerText; }
  // "127.0.0.3:41234 (fd 7)"
  std::string Describe() const;

  SubscriptionTable::Memberships& memberships() { return m_memberships; }
  std::size_t queued() const { return m_out.size(); }

  // True when the bytes received end inside a record, begun at least
  // `limit` ago, and the peer has sent nothing since that the server could
  // have read: bytes waiting unread, or records kept while parked, are the
  // server's delay, not the peer's.
  bool PartialRecordOverdue(Clock::time_point now, Clock::duration limit);

  // Kept by the server: set once a batch must send this connection's
  // queue, and once the connection is condemned.
  bool dirty = false;
  bool condemned = false;
  CloseReason closeReason = CloseReason::PeerClosed;
  std::string closeDetail;

 private:
  void Receive();
  // Hands the records in the bytes to the server; parks on the first it cannot take yet.
  void Take(const char* data, std::size_t length);
  void WatchForRoom(bool wanted);
  // The loop watches for what is wanted now: reads unless parked, room while a queue waits.
  void Watch();

  EventLoop& m_loop;
  ConnectionEvents& m_events;
  ServerStats& m_stats;
  UniqueFd m_fd;
  sockaddr_in m_peer;
  std::string m_peerText;
  RecordAssembler m_framing;
  Clock::time_point m_partialSince{};
  std::vector<char> m_held;  // while parked: the record not taken and the bytes after it
  bool m_parked = false;
  OutboundQueue m_out;
  bool m_writeArmed = false;
  bool m_watched = true;  // registered with the loop (the server adds it)
  SubscriptionTable::Memberships m_memberships{*this};
};

}  // namespace ens_server
