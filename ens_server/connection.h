// One client's TCP connection: its socket, the records it sends cut out of
// the stream, and the queue of what it still has to be sent.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ens_server/drain_watch.h"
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

// What one thread's queues hold, for the queue budget: the thread's, kept
// by its connections.
struct QueueUsage {
  std::size_t slots = 0;     // records waiting, over all queues
  std::size_t nonEmpty = 0;  // queues with any
  // Of those, the queues not conflated: readers', which hold publishers back.
  std::size_t readingSlots = 0;
  std::size_t readingNonEmpty = 0;
  // Readers' queues at half the queue limit or more (set by the server),
  // which hold publishers back as a full budget does.
  std::size_t nearLimit = SIZE_MAX;
  std::size_t readersNearLimit = 0;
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

  Connection(EventLoop& loop, ConnectionEvents& events, ServerStats& stats, QueueUsage& usage, UniqueFd fd,
             const sockaddr_in& peer);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void OnEvents(std::uint32_t events) override;

  // Queues an update. True when the queue stood at `bound` records, which
  // stalls it (see Stall) from this update on.
  bool Enqueue(const RecordRef& update, std::size_t bound);
  // Sends what the socket takes now and watches for room for the rest. A
  // stalled connection is sent its newest updates only once the kernel has
  // sent on all it was given before, so no more than one send waits there
  // behind a closed window: the rest stays in the queue, conflated.
  void Flush();

  // True while a record the server could not take yet waits here, with
  // what was read after it; nothing more is read meanwhile.
  bool parked() const { return m_parked; }
  // Hands those records in again; reads resume once all are taken.
  // Returns true if any was taken.
  bool Resume();
  // Conflated from now on, until judged recovered. True if it was not yet.
  bool Stall();
  // The half-second judgement (DrainWatch); *merged says, on Recovered,
  // how many updates the conflation merged.
  DrainWatch::Verdict Judge(std::uint64_t* merged);
  bool stalled() const { return m_drain.stalled(); }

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

  // The owning server's marks on the connection, written by it alone; the
  // connection only reads `condemned`, to take no more records once set.
  struct ServerMarks {
    bool dirty = false;      // a batch must send its queue
    bool condemned = false;  // closed at the end of the batch
    bool watched = false;    // judged every half second while set
    std::size_t watchIndex = 0;
    CloseReason closeReason = CloseReason::PeerClosed;
    std::string closeDetail;
  };
  ServerMarks marks;

 private:
  void Receive();
  // Hands the records in the bytes to the server; parks on the first it cannot take yet.
  void Take(const char* data, std::size_t length);
  void WatchForRoom(bool wanted);
  // The loop watches for what is wanted now: reads unless parked, room while a queue waits.
  void Watch();
  // Bytes given to the kernel that it has not sent yet.
  std::size_t Unsent() const;
  void CountQueued(std::size_t before);
  // Moves the queue's share between the readers' and the stalled ones' counts.
  void CountReading();
  // Conflates the queue and keeps the kernel's share small (see Flush).
  void Conflate();

  EventLoop& m_loop;
  ConnectionEvents& m_events;
  ServerStats& m_stats;
  QueueUsage& m_usage;
  UniqueFd m_fd;
  sockaddr_in m_peer;
  std::string m_peerText;
  RecordAssembler m_framing;
  Clock::time_point m_partialSince{};
  std::vector<char> m_held;  // while parked: the record not taken and the bytes after it
  bool m_parked = false;
  OutboundQueue m_out;
  std::uint64_t m_given = 0;  // bytes the kernel took from the queue, in all
  std::size_t m_countedReading = 0;  // this queue's part of m_usage.readingSlots
  DrainWatch m_drain;
  bool m_writeArmed = false;
  bool m_watched = true;  // registered with the loop (the server adds it)
  SubscriptionTable::Memberships m_memberships{*this};
};

}  // namespace ens_server
