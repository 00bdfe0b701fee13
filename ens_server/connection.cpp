#include "ens_server/connection.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "ens_server/log.h"
#include "ens_server/log_text.h"

namespace ens_server {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;  // per wake-up, so one publisher cannot starve the rest
constexpr std::size_t kMaxRecords = 512;      // per sendmsg: 60 KiB, what an empty send buffer takes

}  // namespace

Connection::Connection(EventLoop& loop, ConnectionEvents& events, ServerStats& stats, QueueUsage& usage, UniqueFd fd,
                       const sockaddr_in& peer)
    : m_loop(loop), m_events(events), m_stats(stats), m_usage(usage), m_fd(std::move(fd)), m_peer(peer),
      m_peerText(FormatAddress(peer)) {}

Connection::~Connection() {
  m_usage.slots -= m_out.size();
  if (!m_out.empty()) --m_usage.nonEmpty;
  m_usage.readingSlots -= m_countedReading;
  if (m_countedReading != 0) --m_usage.readingNonEmpty;
  if (m_countedReading >= m_usage.nearLimit) --m_usage.readersNearLimit;
  // A subscriber that leaves behind is no longer one.
  if (m_out.conflating()) --m_stats.conflating;
}

std::string Connection::Describe() const { return m_peerText + " (fd " + std::to_string(m_fd.Get()) + ")"; }

void Connection::OnEvents(std::uint32_t events) {
  if (marks.condemned) return;  // closed at the end of this batch
  if (events & EPOLLOUT) Flush();
  if (marks.condemned || m_parked) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Receive();
}

void Connection::Receive() {
  thread_local std::vector<char> buffer(kReadSize);
  // One read per wake-up; the level-triggered loop comes back for more.
  const ssize_t received = ::recv(m_fd.Get(), buffer.data(), buffer.size(), 0);
  if (received == 0) {
    m_events.Condemn(*this, m_framing.insideRecord() ? CloseReason::PeerClosedWithinRecord : CloseReason::PeerClosed,
                     "");
    return;
  }
  if (received < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      m_events.Condemn(*this, CloseReason::ReceiveFailed, std::strerror(errno));
    }
    return;
  }
  m_events.OnRead();
  const bool wasInside = m_framing.insideRecord();
  Take(buffer.data(), static_cast<std::size_t>(received));
  // A record begun anew, or left unfinished after a whole one, starts the clock again.
  if (m_framing.insideRecord() && (!wasInside || static_cast<std::size_t>(received) >= RecordAssembler::kRecordSize)) {
    m_partialSince = Clock::now();
  }
}

void Connection::Take(const char* data, std::size_t length) {
  bool later = false;
  ens::EnsMessage notYet;
  const std::size_t used = m_framing.Feed(data, length, [&](const ens::EnsMessage& record) {
    const RecordOutcome outcome = m_events.OnRecord(*this, record);
    if (outcome == RecordOutcome::Later) {
      notYet = record;
      later = true;
      return false;
    }
    ++m_stats.recordsIn;
    return outcome == RecordOutcome::Taken && !marks.condemned;
  });
  if (!later) return;
  // That record first, then what followed it: a stream cut at a record's start.
  m_held.resize(sizeof notYet + (length - used));
  std::memcpy(m_held.data(), &notYet, sizeof notYet);
  std::memcpy(m_held.data() + sizeof notYet, data + used, length - used);
  if (!m_parked) {
    m_parked = true;
    Watch();
  }
}

bool Connection::Resume() {
  std::vector<char> held;
  held.swap(m_held);
  Take(held.data(), held.size());
  const bool progressed = m_held.size() < held.size();
  if (m_held.empty()) {
    m_parked = false;
    Watch();
    // The peer's time to finish a record begun counts from now.
    if (m_framing.insideRecord()) m_partialSince = Clock::now();
  }
  return progressed;
}

bool Connection::PartialRecordOverdue(Clock::time_point now, Clock::duration limit) {
  if (m_parked || !m_framing.insideRecord() || now - m_partialSince < limit) return false;
  int unread = 0;
  if (::ioctl(m_fd.Get(), FIONREAD, &unread) == 0 && unread > 0) {
    m_partialSince = now;  // sent, and not read yet: the delay is the server's
    return false;
  }
  return true;
}

bool Connection::Enqueue(const RecordRef& update, std::size_t bound) {
  if (marks.condemned) return false;
  // The bound is for what the socket will not take: one busy batch may
  // queue more than it for a reader that keeps up.
  if (m_out.size() >= bound) Flush();
  if (marks.condemned) return false;
  ++m_stats.updatesQueued;
  const std::size_t before = m_out.size();
  const bool atBound = m_out.Push(update, bound);
  CountQueued(before);
  return atBound && Stall();
}

void Connection::CountQueued(std::size_t before) {
  const std::size_t after = m_out.size();
  m_usage.slots += after;
  m_usage.slots -= before;
  if ((before == 0) != (after == 0)) {
    if (after == 0) {
      --m_usage.nonEmpty;
    } else {
      ++m_usage.nonEmpty;
    }
  }
  CountReading();
}

void Connection::CountReading() {
  const std::size_t reading = m_out.conflating() ? 0 : m_out.size();
  if ((m_countedReading == 0) != (reading == 0)) {
    if (reading == 0) {
      --m_usage.readingNonEmpty;
    } else {
      ++m_usage.readingNonEmpty;
    }
  }
  const bool near = reading >= m_usage.nearLimit;
  if ((m_countedReading >= m_usage.nearLimit) != near) {
    if (near) {
      ++m_usage.readersNearLimit;
    } else {
      --m_usage.readersNearLimit;
    }
  }
  m_usage.readingSlots += reading;
  m_usage.readingSlots -= m_countedReading;
  m_countedReading = reading;
}

bool Connection::Stall() {
  if (!m_drain.Stall()) return false;
  Conflate();
  return true;
}

void Connection::Conflate() {
  ++m_stats.conflationsStarted;
  if (!m_out.conflating()) ++m_stats.conflating;
  const std::size_t before = m_out.size();
  m_out.StartConflating();
  CountQueued(before);
  // Writable only once the kernel holds nothing unsent: it then never
  // wakes the loop for a socket the reader does not drain.
  const int lowat = 1;
  ::setsockopt(m_fd.Get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

DrainWatch::Verdict Connection::Judge(std::uint64_t* merged) {
  const std::uint64_t left = m_given - Unsent();
  const auto verdict = m_drain.Judge(left, m_given + m_out.bytes());
  if (verdict == DrainWatch::Verdict::Stalled) {
    Conflate();
  } else if (verdict == DrainWatch::Verdict::Recovered) {
    if (m_out.conflating()) --m_stats.conflating;
    *merged = m_out.StopConflating();
    CountReading();
    m_stats.updatesMerged += *merged;
    const int lowat = 0;  // the system's default: no bound
    ::setsockopt(m_fd.Get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  return verdict;
}

std::size_t Connection::Unsent() const {
  int unsent = 0;
  if (::ioctl(m_fd.Get(), SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::size_t>(unsent);
}

void Connection::Flush() {
  // The loop's thread's, shared by all its connections: a record is copied
  // into it only on its way to the socket.
  thread_local std::vector<char> flat(kMaxRecords * OutboundQueue::kRecordSize);
  const bool stalled = m_drain.stalled();
  if (stalled && !m_out.empty() && Unsent() > 0) {
    WatchForRoom(true);
    return;
  }
  while (!m_out.empty()) {
    iovec piece{flat.data(), m_out.CopyOut(flat.data(), flat.size())};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const ssize_t sent = ::sendmsg(m_fd.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++m_stats.sendCalls;
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      m_events.Condemn(*this, CloseReason::SendFailed, std::strerror(errno));
      return;
    }
    const std::size_t before = m_out.size();
    m_out.Consume(static_cast<std::size_t>(sent));
    m_given += static_cast<std::uint64_t>(sent);
    m_stats.recordsSent += before - m_out.size();
    CountQueued(before);
    if (stalled) break;  // the rest once the kernel has sent this on
  }
  WatchForRoom(!m_out.empty());
}

void Connection::WatchForRoom(bool wanted) {
  if (wanted == m_writeArmed) return;
  m_writeArmed = wanted;
  Watch();
}

void Connection::Watch() {
  if (m_parked) {
    // Out of the loop altogether: a reset would report itself on every turn.
    if (m_watched) m_loop.Remove(m_fd.Get());
    m_watched = false;
    return;
  }
  const std::uint32_t events = EPOLLIN | EPOLLRDHUP | (m_writeArmed ? EPOLLOUT : 0u);
  if (m_watched ? m_loop.Modify(m_fd.Get(), events, this) : m_loop.Add(m_fd.Get(), events, this)) {
    m_watched = true;
  } else if (!m_watched) {
    m_events.Condemn(*this, CloseReason::ReceiveFailed, std::strerror(errno));
  }
}

}  // namespace ens_server
