#include "ens_server/federation.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

#include <sodium.h>

#include "ens_server/cluster_link.h"
#include "ens_server/federation_key.h"
#include "ens_server/log.h"
#include "ens_server/log_text.h"
#include "ens_server/wall_clock.h"

namespace ens_server {
namespace {

using namespace std::chrono_literals;

// Applies to each of the three queues separately.
constexpr std::size_t kMaxRetainedExchanges = 1024;  // asks, requests and answers waiting for the worker
// A flood drops updates all the time: each kind of drop is told at most
// once per this, with the count since the last line.
constexpr auto kDropReportPeriod = 5s;

// Really opens the file, so permissions count as well as existence. On failure errno is left for
// the caller's message.
bool Readable(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.IsOpen();
}

}  // namespace

class Federation::LinkEvents final : public ClusterLink::Listener {
 public:
  explicit LinkEvents(Federation& federation) : m_federation(federation) {}
  void LinkUp(const std::string& url, bool again) override { m_federation.LinkUp(url, again); }
  void LinkDown(const std::string& url) override { m_federation.LinkDown(url); }
  void Noted(Priority priority, const std::string& line) override { m_federation.Note(priority, "%s", line.c_str()); }

 private:
  Federation& m_federation;
};

Federation::Federation(FederationConfig config, UpdateInlet& inlet, ReplayMemory* replayMemory)
    : m_config(std::move(config)),
      m_inlet(inlet),
      m_replayMemory(replayMemory),
      m_inbox(m_config.queueLimit),
      m_events(std::make_unique<LinkEvents>(*this)),
      m_link(std::make_unique<ClusterLink>(*m_events)) {}

Federation::~Federation() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  if (m_worker.joinable()) m_worker.join();
  m_link.reset();  // before the events it tells
}

std::string Federation::Start() {
  if (m_config.urls.empty()) return "no cluster URL";
  if (!IsValidPrefix(m_config.prefix)) return "bad subject prefix";
  // Checked here so that a mistyped path stops the server at once; the
  // file's contents are the library's business and never logged.
  if (!m_config.credentialsFile.empty() && !Readable(m_config.credentialsFile))
    return "cannot read the credentials file: " + std::string(std::strerror(errno));
  if (!m_config.tlsCaFile.empty() && !Readable(m_config.tlsCaFile))
    return "cannot read the CA file: " + std::string(std::strerror(errno));
  if (sodium_init() < 0) return "the crypto library would not start";
  std::optional<FederationSecret> secret;
  if (!m_config.keyFile.empty()) {
    secret.emplace();
    if (std::string error = LoadFederationKey(m_config.keyFile, *secret); !error.empty())
      return "bad key file " + m_config.keyFile + ": " + error;
  }
  if (::getrandom(m_id.data(), m_id.size(), 0) != static_cast<ssize_t>(m_id.size()))
    return "no random server id: " + std::string(std::strerror(errno));
  m_wire.emplace(m_config.prefix, secret, m_id, m_replayMemory);
  if (secret) sodium_memzero(secret->data(), secret->size());
  if (const int error = m_inbox.Open()) return "no eventfd: " + std::string(std::strerror(error));
  LinkSettings settings{m_config.urls, m_config.credentialsFile, m_config.tlsCaFile,
                        "ens-server " + Hex(m_id.data(), m_id.size()), static_cast<int>(m_config.queueLimit)};
  if (std::string error = m_link->Configure(settings); !error.empty()) return error;

  std::string joined;
  for (const auto& url : m_config.urls) joined += (joined.empty() ? "" : ",") + RedactUrl(url);
  Log(Priority::Notice, "federation: joining %s as server %s (subjects %s.*%s)", joined.c_str(),
      Hex(m_id.data(), m_id.size()).c_str(), m_config.prefix.c_str(),
      m_wire->keyed() ? ", sealed with the federation key" : "");
  if (!m_wire->keyed()) {
    Log(Priority::Warning,
        "federation: unauthenticated (no --federation-key): any client of the cluster can read these updates "
        "and the names in their subjects, and forge others");
  }
  m_worker = std::thread([this] {
    m_link->Join([this](std::chrono::milliseconds wait) {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, wait, [this] { return m_stopping; });
    });
    Work();
  });
  return {};
}

void Federation::LinkUp(const std::string& url, bool again) {
  if (again) ++m_reconnects;
  if (m_linkUp.exchange(true)) return;
  if (m_retained) {
    // The asks the link kept from going out go now; and once it is back
    // after a loss, what came meanwhile is asked for every name followed.
    std::lock_guard lock(m_mutex);
    m_askSkipped = true;
    m_askAll = m_askAll || again;
    m_changed.notify_one();
  }
  const char* how = again ? "link back" : "link up";
  const std::uint64_t dropped = m_droppedWhileDown.exchange(0);
  if (dropped > 0) {
    Note(Priority::Notice, "federation: %s via %s; %llu updates for other servers were dropped meanwhile", how,
         url.c_str(), static_cast<unsigned long long>(dropped));
  } else {
    Note(Priority::Notice, "federation: %s via %s", how, url.c_str());
  }
}

void Federation::LinkDown(const std::string& url) {
  if (!m_linkUp.exchange(false)) return;
  Note(Priority::Warning, "federation: link down (was %s); updates for other servers are dropped until it is back",
       url.c_str());
}

template <typename Read, typename Take>
auto Federation::Handler(Read read, Take take) {
  return [this, read, take](const ClusterLink::Received& message) {
    const FederationWire::Incoming in = read(message);
    if (in.refusal != Refusal::None) {
      ++m_refused[static_cast<std::size_t>(in.refusal)];
      return;
    }
    take(in, message);
  };
}

void Federation::TakeUpdate(const FederationWire::Incoming& in) {
  // The cluster does not echo this connection's own messages; an id check
  // also covers a second connection of the same server.
  if (in.origin == m_id) return;
  if (in.lost > 0) {
    m_lost += in.lost;
    // The newest of the name may be among those lost.
    AskRetained(ens::ReadText(in.update.eventName));
    // Told at most once per period for each origin, with the count since.
    if (m_losses.size() >= kMaxStreams && m_losses.count(in.origin) == 0) m_losses.clear();  // bounded, as the guard
    Losses& losses = m_losses[in.origin];
    losses.untold += in.lost;
    const auto now = std::chrono::steady_clock::now();
    if (losses.toldAt == std::chrono::steady_clock::time_point{} || now - losses.toldAt >= kDropReportPeriod) {
      Note(Priority::Warning, "federation: %llu updates from server %s never came (gaps in its numbers)",
           static_cast<unsigned long long>(losses.untold), Hex(in.origin.data(), in.origin.size()).c_str());
      losses.untold = 0;
      losses.toldAt = now;
    }
  }
  m_inbox.Push(in.update);  // which counts it
}

void Federation::TakeRequest(const FederationWire::Incoming& in, const char* reply) {
  if (in.origin == m_id || reply == nullptr || *reply == '\0') return;
  std::lock_guard lock(m_mutex);
  // Past the bound the asker gets no answer from here, which it takes as none.
  if (m_requests.size() >= kMaxRetainedExchanges) return;
  m_requests.push_back(Request{ens::ReadText(in.update.eventName), reply});
  m_changed.notify_one();
}

void Federation::TakeRetainedAnswer(const FederationWire::Incoming& in) {
  std::lock_guard lock(m_mutex);
  if (m_answers.size() >= kMaxRetainedExchanges) return;
  m_answers.push_back(Answer{in.update, in.keptAtMs});
  m_changed.notify_one();
}

void Federation::Work() {
  std::vector<ens::EnsMessage> batch;
  std::map<std::string, bool> changes;
  std::vector<std::string> asks;
  std::vector<Request> requests;
  std::vector<Answer> answers;
  const bool joined = m_link->joined();
  if (m_retained && joined) SubscribeRetained();
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait_for(lock, m_asked.UntilNext(std::chrono::steady_clock::now(), 1s), [&] {
        return m_stopping || !m_outbox.empty() || (joined && m_interest.changed()) || !m_asks.empty() ||
               !m_requests.empty() || !m_answers.empty() || m_askAll || m_askSkipped;
      });
      if (m_stopping) break;
      batch.swap(m_outbox);
      if (joined) changes = m_interest.TakeChanges();
      asks.swap(m_asks);
      if (std::exchange(m_askAll, false)) {
        const std::vector<std::string> followed = m_interest.names();
        asks.insert(asks.end(), followed.begin(), followed.end());
      }
      if (std::exchange(m_askSkipped, false)) {
        asks.insert(asks.end(), m_skippedAsks.begin(), m_skippedAsks.end());
        m_skippedAsks.clear();
      }
      requests.swap(m_requests);
      answers.swap(m_answers);
    }
    ApplyInterest(changes);
    changes.clear();
    Send(batch);
    batch.clear();
    ServeRetained(asks, requests, answers);
    asks.clear();
    requests.clear();
    answers.clear();
    m_libraryDropped = m_link->Dropped();
    LogDrops();
  }
  m_linkUp = false;  // leaving is no link failure to log
  m_link->Close();
  m_subscriptions.clear();
}

void Federation::ApplyInterest(const std::map<std::string, bool>& changes) {
  for (const auto& [name, wanted] : changes) {
    const auto found = m_subscriptions.find(name);
    if (wanted && found == m_subscriptions.end()) {
      FederationWire::Subscribed subscribed{name, m_wire->Subject(name), ++m_lastSince};
      const std::string subject = subscribed.subject;
      const auto subscription = m_link->Subscribe(
          subject, Handler(
                       [this, subscribed = std::move(subscribed)](const ClusterLink::Received& message) {
                         return m_wire->Read(subscribed, message.subject, message.data, message.length, WallClockMs());
                       },
                       [this](const FederationWire::Incoming& in, const ClusterLink::Received&) { TakeUpdate(in); }),
          m_config.pendingBytes);
      if (subscription != 0) m_subscriptions.emplace(name, subscription);
    } else if (!wanted && found != m_subscriptions.end()) {
      m_link->Unsubscribe(found->second);
      m_subscriptions.erase(found);
    }
  }
}

void Federation::AskRetained(const std::string& name) {
  if (!m_retained) return;
  std::lock_guard lock(m_mutex);
  if (m_asks.size() >= kMaxRetainedExchanges) return;
  m_asks.push_back(name);
  m_changed.notify_one();
}

void Federation::SubscribeRetained() {
  m_answerInbox = m_link->NewInbox();
  if (m_answerInbox.empty()) return;
  m_link->Subscribe(m_answerInbox, Handler(
                                       [this](const ClusterLink::Received& message) {
                                         return m_wire->ReadAnswer(message.subject, message.data, message.length,
                                                                   WallClockMs());
                                       },
                                       [this](const FederationWire::Incoming& in, const ClusterLink::Received&) {
                                         TakeRetainedAnswer(in);
                                       }));
  m_link->Subscribe(m_wire->RequestSubjects(),
                    Handler(
                        [this](const ClusterLink::Received& message) {
                          return m_wire->ReadRequest(message.subject, message.data, message.length, WallClockMs());
                        },
                        [this](const FederationWire::Incoming& in, const ClusterLink::Received& message) {
                          TakeRequest(in, message.reply);
                        }));
}

void Federation::ServeRetained(const std::vector<std::string>& asks, const std::vector<Request>& requests,
                               const std::vector<Answer>& answers) {
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& name : asks) {
    // While the link is down nobody could answer: asked once it is up. An
    // ask already open will do.
    if (!m_linkUp || m_answerInbox.empty()) {
      std::lock_guard lock(m_mutex);
      if (m_skippedAsks.size() < kMaxRetainedExchanges) m_skippedAsks.insert(name);
      continue;
    }
    if (!m_asked.CanAsk(name)) continue;
    const FederationWire::Outgoing message = m_wire->EncodeRequest(name, WallClockMs());
    if (m_link->Publish(message.subject, message.bytes.data(), message.length, m_answerInbox.c_str()))
      m_asked.Open(name, now);
  }
  for (const Request& request : requests) {
    ens::EnsMessage update;
    std::uint64_t sequence = 0, keptAtMs = 0;
    // A copy not heard lately still counts: the asker takes the newest.
    if (!m_linkUp || !m_retained->Find(request.name, &update, &sequence, &keptAtMs)) continue;
    const FederationWire::Outgoing message = m_wire->EncodeAnswer(request.replyTo, update, keptAtMs, WallClockMs());
    m_link->Publish(message.subject, message.bytes.data(), message.length);
  }
  for (const Answer& answer : answers) m_asked.Answer(answer.update, answer.keptAtMs);
  for (const RetainedAsks::Closed& closed : m_asked.Due(now)) Settle(closed);
}

void Federation::Settle(const RetainedAsks::Closed& closed) {
  ens::EnsMessage kept;
  std::uint64_t sequence = 0, keptAtMs = 0;
  bool heard = false;
  const bool found = m_retained->Find(closed.name, &kept, &sequence, &keptAtMs, &heard);
  if (closed.newest && (!found || closed.keptAtMs > keptAtMs)) {
    // Newer than the copy here: an update the subscribers have not had,
    // routed and kept as any other server's. None here: an answer, which
    // an update that came meanwhile makes moot.
    if (found) {
      m_inbox.Push(*closed.newest);
    } else {
      m_inbox.Answered(*closed.newest);
    }
  } else if (found && !heard) {
    // Nobody has a newer one: the copy here, not heard lately, is current.
    m_inbox.Answered(kept);
  }
}

void Federation::Send(const std::vector<ens::EnsMessage>& batch) {
  for (const ens::EnsMessage& update : batch) {
    if (!m_linkUp) {
      ++m_droppedOutgoing;
      ++m_droppedWhileDown;
      continue;
    }
    const FederationWire::Outgoing message = m_wire->Encode(update, WallClockMs());
    // Numbered, so sent as the receivers count it, whatever the library
    // says: one it refuses as the node goes (a flush that failed) may still
    // go out from its buffer after the reconnect, and one that does not is
    // a gap the receivers count as lost.
    // Counted first, so that nobody sees it arrive before it is counted.
    ++m_sent;
    m_link->Publish(message.subject, message.bytes.data(), message.length);
  }
}

void Federation::LogDrops() {
  // Drops while the link is down are told when it comes back.
  if (!m_linkUp) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_droppedReportedAt && now - *m_droppedReportedAt < kDropReportPeriod) return;
  const auto told = [this] {
    return std::accumulate(m_reportedRefused.begin(), m_reportedRefused.end(),
                           m_reportedIncoming + m_reportedMerged + m_reportedBehind);
  };
  const std::uint64_t toldBefore = told();
  const std::uint64_t incoming = droppedIncoming();
  if (incoming != m_reportedIncoming) {
    Note(Priority::Warning, "federation: %llu updates from other servers dropped: this server fell behind",
         static_cast<unsigned long long>(incoming - m_reportedIncoming));
    m_reportedIncoming = incoming;
  }
  const std::uint64_t merged = m_inbox.merged();
  if (merged != m_reportedMerged) {
    Note(Priority::Warning,
         "federation: %llu updates from other servers replaced by newer ones of their names: this server fell behind",
         static_cast<unsigned long long>(merged - m_reportedMerged));
    m_reportedMerged = merged;
  }
  const std::uint64_t behind = m_droppedBehind.load();
  if (behind != m_reportedBehind) {
    Note(Priority::Warning, "federation: %llu updates for other servers dropped: the link fell behind",
         static_cast<unsigned long long>(behind - m_reportedBehind));
    m_reportedBehind = behind;
  }
  static const std::string kWhy[] = {
      "",
      "malformed messages",
      "messages that fail the federation key (forged, altered, or from servers without it)",
      "replayed messages",
      "messages sent more than " + std::to_string(kFreshness.count() / 1000) +
          " s from this server's clock (check the servers' clocks)",
      "messages older than one taken from their server already (out of order)",
  };
  static_assert(std::size(kWhy) == static_cast<std::size_t>(Refusal::kCount));
  for (std::size_t i = 1; i < m_refused.size(); ++i) {
    const std::uint64_t refused = m_refused[i].load();
    if (refused == m_reportedRefused[i]) continue;
    Note(Priority::Warning, "federation: refused %llu %s from the cluster",
         static_cast<unsigned long long>(refused - m_reportedRefused[i]), kWhy[i].c_str());
    m_reportedRefused[i] = refused;
  }
  if (told() != toldBefore) m_droppedReportedAt = now;
}

// Adds up counters that other threads may be raising, so the total is not a snapshot of one
// instant.
std::uint64_t Federation::rejected() const {
  std::uint64_t total = 0;
  for (const auto& count : m_refused) total += count.load();
  return total;
}

void Federation::Note(Priority priority, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  m_inbox.Note(priority, line);
}

int Federation::Attach(EventLoop& loop) { return loop.Add(m_inbox.wakeFd(), EPOLLIN, this) ? 0 : errno; }

void Federation::DeliverPending() {
  RemoteInbox::Taken taken = m_inbox.Take();
  for (const auto& [priority, note] : taken.notes) Log(priority, "%s", note.c_str());
  for (const auto& answer : taken.answered) m_inlet.Answer(answer);
  std::deque<ens::EnsMessage>& updates = taken.updates;
  // Of a name the server stopped following, an update still on its way
  // would make the copy kept look heard: it goes no further. Looked at as
  // each is offered, so what waits costs nothing until there is room.
  const auto followed = [this](const ens::EnsMessage& update) {
    std::lock_guard lock(m_mutex);
    return m_interest.follows(ens::ReadText(update.eventName));
  };
  while (!updates.empty() && (!followed(updates.front()) || m_inlet.Inject(updates.front(), *this))) updates.pop_front();
  // The server takes no more for now: the rest waits, ahead of what came
  // meanwhile, and the queue's bound holds for them all. No wake-up of our
  // own, which would spin the loop: the server calls again once it has room.
  if (!updates.empty()) m_inbox.Hold(std::move(updates));
}

void Federation::NameFollowed(const std::string& name, bool following) {
  std::lock_guard lock(m_mutex);
  if (!m_interest.Change(name, following)) return;
  if (!following && m_retained) m_retained->Unheard(name);
  m_changed.notify_one();
}

void Federation::Published(const std::string& /*name*/, const ens::EnsMessage& update) {
  if (!m_linkUp) {
    ++m_droppedOutgoing;
    ++m_droppedWhileDown;
    return;
  }
  std::lock_guard lock(m_mutex);
  if (m_outbox.size() >= m_config.queueLimit) {
    ++m_droppedOutgoing;
    ++m_droppedBehind;
    return;
  }
  m_outbox.push_back(update);
  if (m_outbox.size() == 1) m_changed.notify_one();
}

void Federation::Injected(const std::string& name, const ens::EnsMessage& update, const UpdateSource& from) {
  if (&from != this) Published(name, update);
}

}  // namespace ens_server
