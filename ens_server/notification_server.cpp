#include "ens_server/notification_server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ens_server/listening_socket.h"
#include "ens_server/log_text.h"

namespace ens_server {
namespace {

// Records a parked client may have taken on each turn it is given, and
// all of them together in one batch.
constexpr std::size_t kRecordsPerTurn = 64;
constexpr std::size_t kRecordsPerBatch = 4096;
// What a queued update costs, as the budget counts it: its slot in a queue
// (with the vector's room to grow), and its record, once per thread however
// many queues share it (with the allocator's header).
constexpr std::size_t kSlotBytes = 2 * sizeof(RecordRef);
constexpr std::size_t kRecordBytes = sizeof(PooledRecord) + 16;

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

NotificationServer::NotificationServer(const NotificationConfig& config, ThreadMesh& mesh, std::size_t self,
                                       ConnectionCounts& counts, QueueSharing& queues)
    : m_config(config),
      m_queues(queues),
      m_budget(queues.budget),
      m_meshPort(mesh, self, static_cast<MeshPort::Sink&>(*this)),
      m_nextThread(self),
      m_admission(counts, m_stats, config.perAddressLimit) {
  m_usage.nearLimit = std::max<std::size_t>(1, config.queueLimit / 2);
}

NotificationServer::~NotificationServer() {
  m_watched.clear();
  m_dirty.clear();
  m_condemned.clear();
  m_connections.clear();
}

int NotificationServer::Open(EventLoop& loop) {
  m_loop = &loop;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_config.port);
  address.sin_addr = m_config.bindAddress;
  if (const int error = OpenListener(address, SOMAXCONN, m_listener, address)) return error;
  m_port = ntohs(address.sin_port);
  m_admission.Open(m_config.connectionLimit, m_meshPort.threads());
  if (!loop.Add(m_listener.Get(), EPOLLIN, this)) return errno;
  if (const int error = JoinLoop(loop)) return error;
  Log(Priority::Notice,
      "ENS listening on %s/tcp (queue limit %zu records, queue budget %zu MiB, %zu names per connection, "
      "%zu connections per address, %zu in all)",
      FormatAddress(address).c_str(), m_config.queueLimit, m_config.queueBudget >> 20, m_config.nameLimit,
      m_config.perAddressLimit, m_admission.limit());
  return 0;
}

int NotificationServer::Join(EventLoop& loop) {
  m_loop = &loop;
  return JoinLoop(loop);
}

int NotificationServer::JoinLoop(EventLoop& loop) {
  if (const int error = m_observers.Open(loop)) return error;
  m_drainTimer.emplace([this] { JudgeDrains(); });
  if (const int error = m_drainTimer->Open(loop, DrainWatch::kWindow)) return error;
  return m_meshPort.Open(loop);
}

void NotificationServer::OnEvents(std::uint32_t /*events*/) { Accept(); }

void NotificationServer::Accept() {
  for (int i = 0; i < 256; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd(::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.IsOpen()) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE) {
        // Out of descriptors all the same (another process, or a lower
        // limit than at start).
        m_admission.RefuseOutOfDescriptors(m_listener.Get());
        continue;
      }
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED) {
        Log(Priority::Error, "accept failed: %s", std::strerror(error));
      }
      return;
    }
    if (!m_admission.Admit(fd.Get(), peer)) continue;  // closed here, before it was ever read
    // Newcomers go to each thread in turn.
    const std::size_t to = m_nextThread++ % m_meshPort.threads();
    if (to != m_meshPort.self()) {
      m_meshPort.HandOver(to, Arrival{std::move(fd), peer});
    } else {
      Adopt(std::move(fd), peer);
    }
  }
}

void NotificationServer::OnArrival(Arrival arrival) { Adopt(std::move(arrival.fd), arrival.peer); }

void NotificationServer::Adopt(UniqueFd fd, const sockaddr_in& peer) {
  const int on = 1;
  // Records are whole and small; waiting to coalesce them only adds latency.
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (m_config.sendBuffer > 0) {
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &m_config.sendBuffer, sizeof m_config.sendBuffer);
  }
  const int fdNumber = fd.Get();
  auto connection = std::make_unique<Connection>(*m_loop, static_cast<ConnectionEvents&>(*this), m_stats, m_usage,
                                                 std::move(fd), peer);
  if (!m_loop->Add(fdNumber, EPOLLIN | EPOLLRDHUP, connection.get())) {
    Log(Priority::Error, "refused %s: %s", connection->peerText().c_str(), std::strerror(errno));
    m_admission.Release(peer, fdNumber);
    return;
  }
  ++m_stats.accepted;
  Log(Priority::Info, "accepted %s", connection->Describe().c_str());
  Connection* key = connection.get();
  m_connections.emplace(key, std::move(connection));
  // What it sent already is read now, not in the loop's next round: under
  // a flood a round takes long, and a newcomer's first records (a
  // Subscribe, a publish) would wait for a whole one before they are seen.
  key->OnEvents(EPOLLIN);
}

RecordOutcome NotificationServer::OnRecord(Connection& connection, const ens::EnsMessage& record) {
  if (const char* fault = RecordFault(record)) {
    Condemn(connection, CloseReason::MalformedRecord, fault);
    return RecordOutcome::Refused;
  }
  // Taken up again: a bounded turn, then the next one waiting has its own.
  if (connection.parked() && m_turnLeft == 0) return RecordOutcome::Later;
  bool taken = true;
  switch (static_cast<ens::EnsMessageType>(record.messageType)) {
    case ens::EnsMessageType::Subscribe:
      taken = CanHandOver(record);
      if (taken) HandleSubscribe(connection, record);
      break;
    case ens::EnsMessageType::Unsubscribe:
      taken = CanHandOver(record);
      if (taken) HandleUnsubscribe(connection, record);
      break;
    case ens::EnsMessageType::Publish:
      taken = HandlePublish(connection, record);
      break;
    case ens::EnsMessageType::Update:
      break;  // refused above
  }
  if (!taken) {
    // This client waits for room; the thread goes on with the others.
    if (!connection.parked()) m_parked.push_back(&connection);
    return RecordOutcome::Later;
  }
  if (connection.parked()) --m_turnLeft;
  return connection.marks.condemned ? RecordOutcome::Refused : RecordOutcome::Taken;
}

bool NotificationServer::CanHandOver(const ens::EnsMessage& record) {
  // News for the other threads when a name gets its first subscriber here
  // or may lose its last: it must fit in every ring.
  const auto* subscribers = m_table.Subscribers(ens::ReadText(record.eventName));
  const bool subscribing = record.messageType == static_cast<std::uint8_t>(ens::EnsMessageType::Subscribe);
  const bool news = subscribing ? subscribers == nullptr : subscribers != nullptr && subscribers->size() == 1;
  // Never queued behind parked clients: news has room of its own in the rings.
  return !news || m_meshPort.CanAnnounce();
}

bool NotificationServer::MustQueue(const Connection& connection) const {
  // The room a consumer makes goes to the clients already waiting for it,
  // in turn, not to whichever client is read next.
  return !connection.parked() && !m_parked.empty();
}

void NotificationServer::ResumeParked() {
  // In turns: one that took nothing keeps its place ahead of those that got
  // on, so the room a consumer makes is shared out. Rounds of turns go on
  // while someone gets on, up to a budget per batch, so that what is taken
  // up is sent in as few sendmsg calls as what is read.
  std::size_t budget = kRecordsPerBatch;
  bool progressed = true;
  while (progressed && budget > 0 && !m_parked.empty()) {
    progressed = false;
    std::deque<Connection*> turn;
    turn.swap(m_parked);
    std::deque<Connection*> behind;
    for (Connection* connection : turn) {
      if (connection->marks.condemned || budget == 0) {
        m_parked.push_back(connection);  // Close takes a condemned one off
        continue;
      }
      m_turnLeft = std::min(kRecordsPerTurn, budget);
      const bool gotOn = connection->Resume();
      budget -= std::min(kRecordsPerTurn, budget) - m_turnLeft;
      progressed = progressed || gotOn;
      if (!connection->parked()) continue;
      (gotOn ? behind : m_parked).push_back(connection);
    }
    m_parked.insert(m_parked.end(), behind.begin(), behind.end());
  }
  // Left over for want of this batch's share, not of room: the loop comes
  // round again.
  if (progressed && !m_parked.empty()) m_loop->RunAgain();
}

void NotificationServer::HandleSubscribe(Connection& connection, const ens::EnsMessage& record) {
  const std::string name = ens::ReadText(record.eventName);
  if (!m_access.Allows(AccessKind::Subscribe, connection.peer(), name)) {
    RefuseByRules(connection, AccessKind::Subscribe, name);
    return;
  }
  // Allowed again before this thread judged its held ones: taken up now.
  m_held.Release(connection, name);
  // Held names keep their places under the limit, for when they come back.
  const std::size_t held = m_held.count(connection);
  Follow(connection, name, m_config.nameLimit - std::min(held, m_config.nameLimit));
}

void NotificationServer::Follow(Connection& connection, const std::string& name, std::size_t limit) {
  bool overLimit = false;
  const auto change = m_table.Subscribe(connection.memberships(), name, limit, &overLimit);
  if (overLimit) {
    Condemn(connection, CloseReason::TooManyNames, "");
    return;
  }
  m_subscriptionCount.Set(m_table.subscriptions());
  if (change.nameChanged) {
    m_meshPort.Announce(name, true);
    m_observers.NameFollowed(name, true);
  }
  if (change.changed) {
    bool unknown = false;
    if (const ens::EnsMessage* kept = m_retention->Subscribed(name, change.nameChanged, &unknown)) {
      SendRetained(connection, *kept);
    } else if (unknown) {
      for (UpdateSource* source : m_sources) source->AskRetained(name);
    }
  }
  if (m_config.verbose) {
    Log(Priority::Debug, "%s subscribed to \"%s\"%s", connection.peerText().c_str(), Printable(name).c_str(),
        change.changed ? "" : " again");
  }
}

void NotificationServer::HandleUnsubscribe(Connection& connection, const ens::EnsMessage& record) {
  const std::string name = ens::ReadText(record.eventName);
  if (m_held.Release(connection, name)) {
    if (m_config.verbose) {
      Log(Priority::Debug, "%s unsubscribed from \"%s\" (held)", connection.peerText().c_str(), Printable(name).c_str());
    }
    return;
  }
  Unsubscribe(connection, name);
}

void NotificationServer::Unsubscribe(Connection& connection, const std::string& name) {
  const auto change = m_table.Unsubscribe(connection.memberships(), name);
  m_subscriptionCount.Set(m_table.subscriptions());
  if (change.nameChanged) {
    m_meshPort.Announce(name, false);
    m_observers.NameFollowed(name, false);
    m_retention->Unfollowed(name);
  }
  if (m_config.verbose) {
    Log(Priority::Debug, "%s unsubscribed from \"%s\"%s", connection.peerText().c_str(), Printable(name).c_str(),
        change.changed ? "" : " (was not subscribed)");
  }
}

void NotificationServer::RefuseByRules(Connection& connection, AccessKind kind, const std::string& name) {
  m_stats.Count(kind);
  Log(m_accessLog, Priority::Warning, "refused a %s from %s to \"%s\": not allowed by the access rules",
      kind == AccessKind::Publish ? "publish" : "subscribe", connection.peerText().c_str(), Printable(name).c_str());
}

void NotificationServer::JudgeSubscriptionsAgain() {
  for (const HeldSubscriptions::Held& held : m_held.All()) {
    Connection& connection = *held.connection;
    if (connection.marks.condemned || !m_access.Allows(AccessKind::Subscribe, connection.peer(), held.name)) continue;
    m_held.Release(connection, held.name);
    Follow(connection, held.name, m_config.nameLimit);
    Log(m_resumedLog, Priority::Notice, "resumed the subscription of %s to \"%s\": allowed by the access rules again",
        connection.peerText().c_str(), Printable(held.name).c_str());
  }
  for (auto& [key, connection] : m_connections) {
    for (const std::string& name : m_table.NamesOf(connection->memberships())) {
      if (m_access.Allows(AccessKind::Subscribe, connection->peer(), name)) continue;
      Unsubscribe(*connection, name);
      m_held.Hold(*connection, name);
      Log(m_heldLog, Priority::Notice,
          "held the subscription of %s to \"%s\": not allowed by the access rules now, it resumes once they allow it",
          connection->peerText().c_str(), Printable(name).c_str());
    }
  }
}

bool NotificationServer::HandlePublish(Connection& publisher, const ens::EnsMessage& record) {
  const std::string name = ens::ReadText(record.eventName);
  if (!m_access.Allows(AccessKind::Publish, publisher.peer(), name)) {
    RefuseByRules(publisher, AccessKind::Publish, name);
    return true;
  }
  // Once per read, not per publish: every publish a read brings was sent
  // before it, so news the other threads gave before the read is all seen.
  if (m_readSinceDrain) {
    m_readSinceDrain = false;
    m_meshPort.DrainIncoming();
  }
  // The sender is the publisher as the server sees it.
  const ens::EnsMessage update = ens::MakeUpdate(name.c_str(), record.eventValue, publisher.peer());
  // The other threads first: when one has no room, nobody gets it yet.
  if (MustQueue(publisher) && m_meshPort.OthersFollow(name)) return false;
  if (MustWaitForReaders(name)) return false;
  if (!m_meshPort.RoomToForward(name)) return false;
  Route(name, update, nullptr);
  return true;
}

bool NotificationServer::MustWaitForReaders(const std::string& name) {
  if (!ReadersOverBudget()) return false;
  // The other threads' queues are not seen from here, only their sum.
  bool wait = m_meshPort.OthersFollow(name);
  if (const auto* subscribers = m_table.Subscribers(name); !wait && subscribers != nullptr) {
    // Those that keep up have short queues, or none: a publisher whose
    // subscribers all do goes on. At least the mean of the readers' queues
    // here is long (so is one near the queue limit).
    const std::size_t longest = std::max<std::size_t>(1, m_usage.readingSlots / std::max<std::size_t>(1, m_usage.readingNonEmpty));
    for (SubscriptionTable::Memberships* member : *subscribers) {
      const Connection& subscriber = member->owner();
      if (!subscriber.stalled() && subscriber.queued() >= longest) {
        wait = true;
        break;
      }
    }
  }
  m_waitingForReaders = m_waitingForReaders || wait;
  return wait;
}

void NotificationServer::Route(const std::string& name, const ens::EnsMessage& update, const UpdateSource* from) {
  const std::uint64_t sequence = m_retention->Keep(name, update);
  if (from == nullptr) {
    m_observers.Published(name, update);
  } else {
    m_observers.Injected(name, update, *from);
  }
  m_meshPort.Forward(name, update, sequence);  // the room was there
  if (m_retention->Admit(name, update, sequence)) Deliver(name, update);
}

void NotificationServer::OnHandedUpdate(const ens::EnsMessage& update, std::uint64_t sequence) {
  // To whoever follows the name on this thread now: a subscriber that left
  // meanwhile gets nothing, one that came meanwhile gets it (unless it was
  // given it, or a newer one, retained).
  const std::string name = ens::ReadText(update.eventName);
  if (m_retention->Admit(name, update, sequence)) Deliver(name, update);
}

bool NotificationServer::DeliverRemote(const ens::EnsMessage& remote, const UpdateSource& from) {
  const std::string name = ens::ReadText(remote.eventName);
  // As for a local publish: news of subscribers on other threads first.
  m_meshPort.DrainIncoming();
  const bool here = m_table.Subscribers(name) != nullptr;
  const bool elsewhere = m_meshPort.OthersFollow(name);
  const ens::EnsMessage update = ens::MakeUpdate(name.c_str(), remote.eventValue, remote.senderAddress);
  if (!here && !elsewhere) {  // its last subscriber left meanwhile
    m_retention->Keep(name, update);
    return true;
  }
  // Injected, not published: never sent back out. Like a client's record, it
  // waits while readers' queues fill the budget or a ring it needs has no
  // room: its source keeps it meanwhile, and AfterBatch has it offered again.
  if (MustWaitForReaders(name) || !m_meshPort.RoomToForward(name)) {
    m_remoteWaiting = true;
    return false;
  }
  Route(name, update, &from);
  return true;
}

void NotificationServer::DeliverRetainedAnswer(const ens::EnsMessage& answer) {
  const std::string name = ens::ReadText(answer.eventName);
  m_meshPort.DrainIncoming();
  const std::uint64_t sequence = m_retention->KeepAnswer(name, answer);
  if (sequence == 0) return;  // an update came meanwhile, newer than any answer
  m_meshPort.Forward(name, answer, sequence);
  if (m_retention->Admit(name, answer, sequence)) Deliver(name, answer);
}

std::size_t NotificationServer::DistinctNames() {
  m_meshPort.DrainIncoming();
  return m_table.names() + m_meshPort.namesOnlyElsewhere();
}

void NotificationServer::Deliver(const std::string& name, const ens::EnsMessage& update) {
  const auto* subscribers = m_table.Subscribers(name);
  if (subscribers == nullptr) return;
  // This thread's own copy, shared by its subscribers' queues.
  const RecordRef record = m_records.Make(update);
  // The last resort, once stalled subscribers' queues alone fill the
  // budget: the longest queues (at least as long as this thread's mean) are
  // conflated as they grow, whatever their readers' pace.
  const bool overBudget = m_othersStalled + StalledBytes() > m_budget.bytes();
  const std::size_t longest = overBudget ? std::max<std::size_t>(1, m_usage.slots / std::max<std::size_t>(1, m_usage.nonEmpty)) : 0;
  for (SubscriptionTable::Memberships* member : *subscribers) {
    Connection& subscriber = member->owner();
    if (subscriber.Enqueue(record, m_config.queueLimit)) {
      LogStall(subscriber, "its queue reached the queue limit");
    } else if (overBudget && !subscriber.stalled() && subscriber.queued() >= longest && subscriber.Stall()) {
      LogStall(subscriber, "stalled subscribers' queues use up the queue budget and its queue is among the longest");
    }
    if (!subscriber.marks.dirty && !subscriber.marks.condemned) {
      subscriber.marks.dirty = true;
      m_dirty.push_back(&subscriber);
    }
  }
}

void NotificationServer::SendRetained(Connection& subscriber, const ens::EnsMessage& update) {
  if (subscriber.Enqueue(m_records.Make(update), m_config.queueLimit)) {
    LogStall(subscriber, "its queue reached the queue limit");
  }
  MarkDirty(subscriber);
}

void NotificationServer::MarkDirty(Connection& connection) {
  if (connection.marks.dirty || connection.marks.condemned) return;
  connection.marks.dirty = true;
  m_dirty.push_back(&connection);
}

std::size_t NotificationServer::QueuedBytes() const {
  return m_usage.slots * kSlotBytes + m_records.live() * kRecordBytes;
}

std::size_t NotificationServer::ReadingBytes() const {
  const std::size_t slots = m_usage.readingSlots;
  return slots * kSlotBytes + std::min(slots, m_records.live()) * kRecordBytes;
}

std::size_t NotificationServer::StalledBytes() const {
  const std::size_t slots = m_usage.slots - m_usage.readingSlots;
  return slots * kSlotBytes + std::min(slots, m_records.live()) * kRecordBytes;
}

void NotificationServer::LogStall(const Connection& connection, const char* why) {
  Log(m_queues.fellBehindLog, Priority::Warning, "%s fell behind (%s): keeping only the newest update of each event for it",
      connection.Describe().c_str(), why);
}

void NotificationServer::Watch(Connection& connection) {
  if (connection.marks.watched) return;
  connection.marks.watched = true;
  connection.marks.watchIndex = m_watched.size();
  m_watched.push_back(&connection);
}

void NotificationServer::Unwatch(Connection& connection) {
  if (!connection.marks.watched) return;
  connection.marks.watched = false;
  Connection* last = m_watched.back();
  m_watched[connection.marks.watchIndex] = last;
  last->marks.watchIndex = connection.marks.watchIndex;
  m_watched.pop_back();
}

void NotificationServer::JudgeDrains() {
  for (std::size_t i = 0; i < m_watched.size();) {
    Connection& connection = *m_watched[i];
    std::uint64_t merged = 0;
    switch (connection.marks.condemned ? DrainWatch::Verdict::Unchanged : connection.Judge(&merged)) {
      case DrainWatch::Verdict::Stalled:
        LogStall(connection, "updates have waited for it over a second");
        break;
      case DrainWatch::Verdict::Recovered:
        Log(m_queues.caughtUpLog, Priority::Notice, "%s caught up; %llu updates were merged into newer ones meanwhile",
            connection.Describe().c_str(), static_cast<unsigned long long>(merged));
        break;
      case DrainWatch::Verdict::Idle:
        Unwatch(connection);  // the last one takes its place
        continue;
      case DrainWatch::Verdict::Unchanged:
        break;
    }
    ++i;
  }
}

void NotificationServer::Condemn(Connection& connection, CloseReason reason, std::string detail) {
  if (connection.marks.condemned) return;
  connection.marks.condemned = true;
  connection.marks.closeReason = reason;
  connection.marks.closeDetail = std::move(detail);
  m_condemned.push_back(&connection);
}

void NotificationServer::ShareRoom() {
  if (m_waitingForReaders && !m_waitedBefore) ++m_stats.holdsForReaders;
  m_waitedBefore = m_waitingForReaders;
  if (ReadersOverBudget()) {
    if (!m_waitingForReaders) return;
    // Asked, then looked again: room made meanwhile on another thread is
    // either seen here or that thread sees the ask.
    m_budget.Wait(m_meshPort.self());
    m_othersReading = m_budget.OthersReading(m_meshPort.self());
    if (ReadersOverBudget()) return;
  }
  m_meshPort.WakeNow(m_budget.TakeWaiting());
  // What waits here is taken up in the next batch, whether or not a
  // descriptor is ready by then.
  if (m_waitingForReaders) m_loop->RunAgain();
}

void NotificationServer::AfterBatch() {
  if (m_access.TakeChange()) JudgeSubscriptionsAgain();
  // Asked again by whatever still waits for room in the budget.
  m_waitingForReaders = false;
  m_othersReading = m_budget.OthersReading(m_meshPort.self());
  // Whoever connected during a long batch is let in and read now, so its
  // first records go out with this batch's sends: waiting for the
  // listener's turn in the next round would cost it a whole round more.
  if (m_listener.IsOpen() && m_loop->longBatch()) Accept();
  if (!m_parked.empty()) ResumeParked();
  // Like the parked clients: at each batch, which a consumer that made
  // room wakes this thread for.
  if (m_remoteWaiting) {
    m_remoteWaiting = false;
    for (UpdateSource* source : m_sources) source->RoomAgain();
  }
  // What the other threads are to send goes first, so they work while this one does.
  m_meshPort.AfterBatch();
  m_observers.AfterBatch();
  // Sending first: a connection condemned meanwhile is skipped and closed next.
  for (std::size_t i = 0; i < m_dirty.size(); ++i) {
    Connection* connection = m_dirty[i];
    connection->marks.dirty = false;
    if (connection->marks.condemned) continue;
    connection->Flush();
    Watch(*connection);
  }
  m_dirty.clear();
  const std::size_t self = m_meshPort.self();
  m_budget.Publish(self, QueuedBytes(), ReadingShare());
  m_othersReading = m_budget.OthersReading(self);
  m_othersStalled = m_budget.Others(self) - std::min(m_budget.Others(self), m_othersReading);
  ShareRoom();
  // The room a closed subscriber's queue leaves is shared in the next batch.
  if (!m_condemned.empty()) m_loop->RunAgain();
  for (std::size_t i = 0; i < m_condemned.size(); ++i) Close(*m_condemned[i]);
  m_condemned.clear();
}

void NotificationServer::Tick() {
  const auto now = Connection::Clock::now();
  for (auto& [key, connection] : m_connections) {
    if (!connection->marks.condemned && connection->PartialRecordOverdue(now, m_config.partialRecordTimeout)) {
      Condemn(*connection, CloseReason::PartialRecordTimeout, "");
    }
  }
  // Closed by the loop after this batch, not here: events for them may
  // still wait later in the same batch.

  // Each thread's free records are its own; the heap is the process's
  // (HeapTrim).
  m_records.ReleaseUnused();
}

std::string NotificationServer::CloseText(const Connection& connection) const {
  switch (connection.marks.closeReason) {
    case CloseReason::PeerClosed:
      return "peer closed";
    case CloseReason::PeerClosedWithinRecord:
      return "peer closed within a record";
    case CloseReason::ReceiveFailed:
      return "receive failed: " + connection.marks.closeDetail;
    case CloseReason::SendFailed:
      return "send failed: " + connection.marks.closeDetail;
    case CloseReason::MalformedRecord:
      return "refused a malformed record (" + connection.marks.closeDetail + ")";
    case CloseReason::TooManyNames:
      return "subscribed to more than " + std::to_string(m_config.nameLimit) + " names";
    case CloseReason::PartialRecordTimeout:
      return "sent part of a record and nothing more for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_config.partialRecordTimeout).count()) +
             " s";
    case CloseReason::kCount:
      break;
  }
  return "closed";
}

void NotificationServer::Close(Connection& connection) {
  if (connection.parked()) m_parked.erase(std::find(m_parked.begin(), m_parked.end(), &connection));
  while (!connection.memberships().empty()) {
    // A copy: the name goes with its last subscriber.
    const std::string name = m_table.AnyNameOf(connection.memberships());
    Unsubscribe(connection, name);
  }
  m_held.Forget(connection);
  Unwatch(connection);
  m_loop->Remove(connection.fd());
  m_stats.Count(connection.marks.closeReason);
  // Counted out before the line is logged: whoever reads the line and then
  // the metrics sees the connection gone.
  m_admission.Release(connection.peer(), connection.fd());
  const bool peerCaused = connection.marks.closeReason == CloseReason::PeerClosed;
  Log(peerCaused ? Priority::Info : Priority::Warning, "closed %s: %s", connection.Describe().c_str(),
      CloseText(connection).c_str());
  m_connections.erase(&connection);  // closes the socket
}

}  // namespace ens_server
