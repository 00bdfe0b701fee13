#include "ens_server/federation.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>

#include <sodium.h>

#include "ens_server/federation_key.h"
#include "ens_server/log.h"
#include "ens_server/log_text.h"

namespace ens_server {
namespace {

using namespace std::chrono_literals;

// Published data the library keeps while it reconnects: a few hundred
// updates in flight at the moment a node goes; the rest are dropped here.
constexpr int kReconnectBuffer = 64 * 1024;
constexpr std::int64_t kMaxReconnectDelayMs = 2000;
constexpr std::size_t kMaxNotes = 64;  // log lines waiting for the event loop
constexpr std::size_t kMaxRetainedExchanges = 1024;  // asks, requests and answers waiting for the worker
// A flood drops updates all the time: each kind of drop is told at most
// once per this, with the count since the last line.
constexpr auto kDropReportPeriod = 5s;

// The library is opened once per process however many federations there
// are, and closed, waiting for its threads, with the last one.
std::mutex g_libraryMutex;
int g_libraryUsers = 0;

bool AcquireLibrary() {
  std::lock_guard lock(g_libraryMutex);
  if (g_libraryUsers == 0) {
    if (nats_Open(-1) != NATS_OK) return false;
    // One delivery thread for all subscriptions keeps updates in the order
    // they arrived, across names too.
    nats_SetMessageDeliveryPoolSize(1);
  }
  ++g_libraryUsers;
  return true;
}

void ReleaseLibrary() {
  std::lock_guard lock(g_libraryMutex);
  if (--g_libraryUsers == 0) nats_CloseAndWait(5000);
}

std::string LastError(natsStatus status) {
  const char* text = nats_GetLastError(nullptr);
  if (!text || !*text) return natsStatus_GetText(status);
  // Without the library's "(file.c:123): " in front.
  std::string_view message(text);
  if (message.front() == '(') {
    const auto end = message.find("): ");
    if (end != std::string_view::npos) message.remove_prefix(end + 3);
  }
  return std::string(message);
}

std::string ConnectedUrl(natsConnection* connection) {
  char url[256] = {};
  if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK) return "?";
  return RedactUrl(url);
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

bool Readable(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.IsOpen();
}

}  // namespace

// The library's callbacks: closure is the Federation.
struct Federation::Callbacks {
  static Federation& Of(void* self) { return *static_cast<Federation*>(self); }

  static void Message(natsConnection*, natsSubscription*, natsMsg* message, void* self) {
    Federation& federation = Of(self);
    const auto in = federation.m_wire->Read(natsMsg_GetSubject(message), natsMsg_GetData(message),
                                            static_cast<std::size_t>(natsMsg_GetDataLength(message)), NowMs());
    natsMsg_Destroy(message);
    if (in.refusal != Refusal::None) {
      ++federation.m_refused[static_cast<std::size_t>(in.refusal)];
      return;
    }
    // The cluster does not echo this connection's own messages; an id check
    // also covers a second connection of the same server.
    if (in.origin == federation.m_id) return;
    bool wake = false;
    {
      std::lock_guard lock(federation.m_inboxMutex);
      if (federation.m_inbox.size() >= federation.m_config.queueLimit) {
        ++federation.m_droppedIncoming;
        return;
      }
      wake = federation.m_inbox.empty() && federation.m_notes.empty();
      federation.m_inbox.push_back(in.update);
    }
    ++federation.m_received;
    if (wake) federation.Wake();
  }

  // Another server asks for a name's retained update.
  static void RetainedRequest(natsConnection*, natsSubscription*, natsMsg* message, void* self) {
    Federation& federation = Of(self);
    const auto in = federation.m_wire->ReadRequest(natsMsg_GetSubject(message), natsMsg_GetData(message),
                                                   static_cast<std::size_t>(natsMsg_GetDataLength(message)), NowMs());
    const char* reply = natsMsg_GetReply(message);
    std::string replyTo = reply != nullptr ? reply : "";
    natsMsg_Destroy(message);
    if (in.refusal != Refusal::None) {
      ++federation.m_refused[static_cast<std::size_t>(in.refusal)];
      return;
    }
    if (in.origin == federation.m_id || replyTo.empty()) return;
    std::lock_guard lock(federation.m_mutex);
    // Past the bound the asker gets no answer from here, which it takes as none.
    if (federation.m_requests.size() >= kMaxRetainedExchanges) return;
    federation.m_requests.push_back(Request{ens::ReadText(in.update.eventName), std::move(replyTo)});
    federation.m_changed.notify_one();
  }

  // An answer to one of this server's asks.
  static void RetainedAnswer(natsConnection*, natsSubscription*, natsMsg* message, void* self) {
    Federation& federation = Of(self);
    const auto in = federation.m_wire->ReadAnswer(natsMsg_GetSubject(message), natsMsg_GetData(message),
                                                  static_cast<std::size_t>(natsMsg_GetDataLength(message)), NowMs());
    natsMsg_Destroy(message);
    if (in.refusal != Refusal::None) {
      ++federation.m_refused[static_cast<std::size_t>(in.refusal)];
      return;
    }
    std::lock_guard lock(federation.m_mutex);
    if (federation.m_answers.size() >= kMaxRetainedExchanges) return;
    federation.m_answers.push_back(Answer{in.update, in.keptAtMs});
    federation.m_changed.notify_one();
  }

  static void Connected(natsConnection* connection, void* self) { Of(self).LinkUp(connection, "link up"); }
  static void Reconnected(natsConnection* connection, void* self) {
    ++Of(self).m_reconnects;
    Of(self).LinkUp(connection, "link back");
  }

  static void Disconnected(natsConnection*, void* self) {
    Federation& federation = Of(self);
    if (!federation.m_linkUp.exchange(false)) return;
    // By now the library may name the node it is trying next.
    std::string url;
    {
      std::lock_guard lock(federation.m_lifeMutex);
      url = federation.m_nodeUrl;
    }
    federation.Note(Priority::Warning,
                    "federation: link down (was %s); updates for other servers are dropped until it is back",
                    url.c_str());
  }

  static void Closed(natsConnection*, void* self) {
    Federation& federation = Of(self);
    federation.m_linkUp = false;
    std::lock_guard lock(federation.m_lifeMutex);
    federation.m_closed = true;
    federation.m_lifeChanged.notify_all();
  }

  static void Error(natsConnection*, natsSubscription*, natsStatus status, void* self) {
    // The library's own queue for a subscription overflowed.
    if (status == NATS_SLOW_CONSUMER) ++Of(self).m_droppedIncoming;
  }

  static void SubscriptionComplete(void* self) {
    Federation& federation = Of(self);
    std::lock_guard lock(federation.m_lifeMutex);
    --federation.m_liveSubscriptions;
    federation.m_lifeChanged.notify_all();
  }

  static std::int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
    // Doubling from 100 ms to 2 s, with jitter so servers do not come back
    // all at once.
    thread_local std::minstd_rand random{std::random_device{}()};
    const std::int64_t base = std::min<std::int64_t>(kMaxReconnectDelayMs, 100LL << std::min(attempts, 5));
    return base / 2 + static_cast<std::int64_t>(random() % static_cast<unsigned>(base / 2 + 1));
  }
};

Federation::Federation(FederationConfig config, UpdateInlet& inlet) : m_config(std::move(config)), m_inlet(inlet) {}

Federation::~Federation() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  if (m_worker.joinable()) m_worker.join();
  if (m_libraryAcquired) ReleaseLibrary();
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
  m_wire.emplace(m_config.prefix, secret, m_id, m_config.replayMemory);
  if (secret) sodium_memzero(secret->data(), secret->size());
  m_wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m_wake.IsOpen()) return "no eventfd: " + std::string(std::strerror(errno));
  if (!AcquireLibrary()) return "the NATS library would not start";
  m_libraryAcquired = true;

  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  std::vector<const char*> urls;
  for (const auto& url : m_config.urls) urls.push_back(url.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(options, &Callbacks::ReconnectDelay, nullptr);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, &Callbacks::Disconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, &Callbacks::Reconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options, &Callbacks::Closed, this);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, &Callbacks::Error, this);
  if (s == NATS_OK) s = natsOptions_SetNoEcho(options, true);
  // Each update goes out as it comes: the library's own batching holds a
  // lone update back for most of a millisecond.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options, true);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options, kReconnectBuffer);
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(options, static_cast<int>(m_config.queueLimit));
  // A node that stops answering is given up after about four seconds.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, 5000);
  const std::string name = "ens-server " + Hex(m_id.data(), m_id.size());
  if (s == NATS_OK) s = natsOptions_SetName(options, name.c_str());
  if (s != NATS_OK) {
    natsOptions_Destroy(options);
    return "bad cluster option: " + LastError(s);
  }
  if (!m_config.credentialsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(options, m_config.credentialsFile.c_str(), nullptr);
    if (s != NATS_OK) {
      natsOptions_Destroy(options);
      return "bad credentials file";
    }
  }
  if (!m_config.tlsCaFile.empty()) {
    s = natsOptions_LoadCATrustedCertificates(options, m_config.tlsCaFile.c_str());
    if (s == NATS_OK) s = natsOptions_SetSecure(options, true);
    if (s != NATS_OK) {
      natsOptions_Destroy(options);
      return "bad CA file";
    }
  }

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
  m_worker = std::thread([this, options] {
    Connect(options);
    Work();
  });
  return {};
}

void Federation::Connect(natsOptions* options) {
  // A first attempt in the foreground says why joining fails (no node
  // answers, a refused login); later ones run in the library's background
  // without end. Anything the library cannot even try again (a broken
  // credentials file) is retried here, slowly, until the server stops.
  for (int attempt = 0;; ++attempt) {
    natsConnection* connection = nullptr;
    natsOptions_SetRetryOnFailedConnect(options, false, nullptr, nullptr);
    natsStatus s = natsConnection_Connect(&connection, options);
    if (s == NATS_OK) {
      LinkUp(connection, "link up");
      m_connection = connection;
      break;
    }
    if (attempt == 0) Note(Priority::Warning, "federation: cannot join yet: %s; retrying", LastError(s).c_str());
    natsOptions_SetRetryOnFailedConnect(options, true, &Callbacks::Connected, this);
    s = natsConnection_Connect(&connection, options);
    if (s == NATS_OK || s == NATS_NOT_YET_CONNECTED) {
      if (s == NATS_OK) LinkUp(connection, "link up");
      m_connection = connection;
      break;
    }
    std::unique_lock lock(m_mutex);
    if (m_changed.wait_for(lock, std::chrono::milliseconds(kMaxReconnectDelayMs), [this] { return m_stopping; })) break;
  }
  natsOptions_Destroy(options);
}

void Federation::LinkUp(natsConnection* connection, const char* how) {
  const std::string url = ConnectedUrl(connection);
  {
    std::lock_guard lock(m_lifeMutex);
    m_nodeUrl = url;
  }
  if (m_linkUp.exchange(true)) return;
  const std::uint64_t dropped = m_droppedWhileDown.exchange(0);
  if (dropped > 0) {
    Note(Priority::Notice, "federation: %s via %s; %llu updates for other servers were dropped meanwhile", how,
         url.c_str(), static_cast<unsigned long long>(dropped));
  } else {
    Note(Priority::Notice, "federation: %s via %s", how, url.c_str());
  }
}

void Federation::Work() {
  std::vector<ens::EnsMessage> batch;
  std::map<std::string, bool> changes;
  std::vector<std::string> asks;
  std::vector<Request> requests;
  std::vector<Answer> answers;
  if (m_retained && m_connection) SubscribeRetained();
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait_for(lock, UntilNextDeadline(), [this] {
        return m_stopping || !m_outbox.empty() || (m_connection && !m_interestChanges.empty()) || !m_asks.empty() ||
               !m_requests.empty() || !m_answers.empty();
      });
      if (m_stopping) break;
      batch.swap(m_outbox);
      if (m_connection) changes.swap(m_interestChanges);
      asks.swap(m_asks);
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
    LogDrops();
  }

  if (!m_connection) return;
  m_linkUp = false;  // leaving is no link failure to log
  // Closing ends every subscription; the library then calls back once for
  // each and once for the connection, after which nothing refers to us.
  natsConnection_Close(m_connection);
  {
    std::unique_lock lock(m_lifeMutex);
    m_lifeChanged.wait_for(lock, 5s, [this] { return m_closed && m_liveSubscriptions == 0; });
  }
  for (auto& [name, subscription] : m_subscriptions) natsSubscription_Destroy(subscription);
  m_subscriptions.clear();
  for (natsSubscription* subscription : m_retainedSubscriptions) natsSubscription_Destroy(subscription);
  m_retainedSubscriptions.clear();
  natsConnection_Destroy(m_connection);
  m_connection = nullptr;
}

void Federation::ApplyInterest(const std::map<std::string, bool>& changes) {
  for (const auto& [name, wanted] : changes) {
    const auto found = m_subscriptions.find(name);
    if (wanted && found == m_subscriptions.end()) {
      natsSubscription* subscription = nullptr;
      const std::string subject = m_wire->Subject(name);
      natsStatus s = natsConnection_Subscribe(&subscription, m_connection, subject.c_str(), &Callbacks::Message, this);
      if (s == NATS_OK) {
        std::lock_guard lock(m_lifeMutex);
        s = natsSubscription_SetOnCompleteCB(subscription, &Callbacks::SubscriptionComplete, this);
        if (s == NATS_OK) ++m_liveSubscriptions;
      }
      if (s != NATS_OK) {
        Note(Priority::Error, "federation: cannot subscribe to \"%s\": %s", Printable(name).c_str(),
             LastError(s).c_str());
        if (subscription) natsSubscription_Destroy(subscription);
        continue;
      }
      m_subscriptions.emplace(name, subscription);
    } else if (!wanted && found != m_subscriptions.end()) {
      natsSubscription_Unsubscribe(found->second);
      natsSubscription_Destroy(found->second);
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

natsSubscription* Federation::SubscribeTo(const std::string& subject,
                                          void (*handler)(natsConnection*, natsSubscription*, natsMsg*, void*)) {
  natsSubscription* subscription = nullptr;
  natsStatus s = natsConnection_Subscribe(&subscription, m_connection, subject.c_str(), handler, this);
  if (s == NATS_OK) {
    std::lock_guard lock(m_lifeMutex);
    s = natsSubscription_SetOnCompleteCB(subscription, &Callbacks::SubscriptionComplete, this);
    if (s == NATS_OK) ++m_liveSubscriptions;
  }
  if (s != NATS_OK) {
    Note(Priority::Error, "federation: cannot subscribe to %s: %s", subject.c_str(), LastError(s).c_str());
    if (subscription) natsSubscription_Destroy(subscription);
    return nullptr;
  }
  return subscription;
}

void Federation::SubscribeRetained() {
  char* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return;
  m_answerInbox = inbox;
  natsInbox_Destroy(inbox);
  for (natsSubscription* subscription : {SubscribeTo(m_answerInbox, &Callbacks::RetainedAnswer),
                                         SubscribeTo(m_wire->RequestSubjects(), &Callbacks::RetainedRequest)}) {
    if (subscription) m_retainedSubscriptions.push_back(subscription);
  }
}

std::chrono::milliseconds Federation::UntilNextDeadline() const {
  std::chrono::milliseconds wait = 1s;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [name, asked] : m_asked) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(asked.deadline - now);
    wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  return wait;
}

void Federation::ServeRetained(const std::vector<std::string>& asks, const std::vector<Request>& requests,
                               const std::vector<Answer>& answers) {
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& name : asks) {
    // While the link is down nobody could answer; an ask already open will do.
    if (!m_linkUp || !m_connection || m_answerInbox.empty() || m_asked.count(name) != 0) continue;
    const FederationWire::Outgoing message = m_wire->EncodeRequest(name, NowMs());
    if (natsConnection_PublishRequest(m_connection, message.subject.c_str(), m_answerInbox.c_str(), message.bytes.data(),
                                      static_cast<int>(message.length)) == NATS_OK) {
      m_asked.emplace(name, Asked{now + kAnswerWait, std::nullopt});
    }
  }
  for (const Request& request : requests) {
    ens::EnsMessage update;
    std::uint64_t sequence = 0, keptAtMs = 0;
    if (!m_linkUp || !m_retained->Find(request.name, &update, &sequence, &keptAtMs)) continue;
    const FederationWire::Outgoing message = m_wire->EncodeAnswer(request.replyTo, update, keptAtMs, NowMs());
    natsConnection_Publish(m_connection, message.subject.c_str(), message.bytes.data(),
                           static_cast<int>(message.length));
  }
  for (const Answer& answer : answers) {
    const auto asked = m_asked.find(ens::ReadText(answer.update.eventName));
    if (asked == m_asked.end()) continue;  // late: its time is up
    if (!asked->second.newest || answer.keptAtMs > asked->second.newest->keptAtMs) asked->second.newest = answer;
  }
  bool wake = false;
  for (auto asked = m_asked.begin(); asked != m_asked.end();) {
    if (asked->second.deadline > now) {
      ++asked;
      continue;
    }
    if (asked->second.newest) {
      std::lock_guard lock(m_inboxMutex);
      m_answered.push_back(asked->second.newest->update);
      wake = true;
    }
    asked = m_asked.erase(asked);
  }
  if (wake) Wake();
}

void Federation::Send(const std::vector<ens::EnsMessage>& batch) {
  for (const ens::EnsMessage& update : batch) {
    if (!m_linkUp || !m_connection) {
      ++m_droppedOutgoing;
      ++m_droppedWhileDown;
      continue;
    }
    const FederationWire::Outgoing message = m_wire->Encode(update, NowMs());
    if (natsConnection_Publish(m_connection, message.subject.c_str(), message.bytes.data(),
                               static_cast<int>(message.length)) != NATS_OK) {
      ++m_droppedOutgoing;
      ++m_droppedWhileDown;
    } else {
      ++m_sent;
    }
  }
}

void Federation::LogDrops() {
  // Drops while the link is down are told when it comes back.
  if (!m_linkUp) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_droppedReportedAt && now - *m_droppedReportedAt < kDropReportPeriod) return;
  const auto told = [this] {
    return std::accumulate(m_reportedRefused.begin(), m_reportedRefused.end(), m_reportedIncoming + m_reportedBehind);
  };
  const std::uint64_t toldBefore = told();
  const std::uint64_t incoming = m_droppedIncoming.load();
  if (incoming != m_reportedIncoming) {
    Note(Priority::Warning, "federation: %llu updates from other servers dropped: this server fell behind",
         static_cast<unsigned long long>(incoming - m_reportedIncoming));
    m_reportedIncoming = incoming;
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
  bool wake = false;
  {
    std::lock_guard lock(m_inboxMutex);
    if (m_notes.size() >= kMaxNotes) return;  // the loop is far behind; drop counts say the rest
    wake = (m_inbox.empty() || m_held) && m_notes.empty();
    m_notes.emplace_back(priority, line);
  }
  if (wake) Wake();
}

void Federation::Wake() {
  const std::uint64_t one = 1;
  const ssize_t ignored = ::write(m_wake.Get(), &one, sizeof one);
  (void)ignored;  // a full counter is readable already
}

int Federation::Attach(EventLoop& loop) { return loop.Add(m_wake.Get(), EPOLLIN, this) ? 0 : errno; }

void Federation::DeliverPending() {
  std::uint64_t count = 0;
  const ssize_t ignored = ::read(m_wake.Get(), &count, sizeof count);
  (void)ignored;  // nothing to read: a spurious wake-up
  std::deque<ens::EnsMessage> updates;
  std::vector<std::pair<Priority, std::string>> notes;
  std::vector<ens::EnsMessage> answered;
  {
    std::lock_guard lock(m_inboxMutex);
    updates.swap(m_inbox);
    notes.swap(m_notes);
    answered.swap(m_answered);
    m_held = false;
  }
  for (const auto& [priority, note] : notes) Log(priority, "%s", note.c_str());
  for (const auto& answer : answered) m_inlet.Answer(answer);
  while (!updates.empty() && m_inlet.Inject(updates.front())) updates.pop_front();
  if (updates.empty()) return;
  // The server takes no more for now: the rest waits here, ahead of what
  // came meanwhile, and the queue's bound holds for them all. No wake-up
  // of our own, which would spin the loop: the server calls again once it
  // has room.
  std::lock_guard lock(m_inboxMutex);
  updates.insert(updates.end(), m_inbox.begin(), m_inbox.end());
  m_inbox.swap(updates);
  m_held = true;
}

void Federation::NameFollowed(const std::string& name, bool following) {
  std::lock_guard lock(m_mutex);
  if (following) {
    if (++m_interest[name] > 1) return;
  } else {
    const auto found = m_interest.find(name);
    if (found == m_interest.end() || --found->second > 0) return;
    m_interest.erase(found);
  }
  m_interestChanges[name] = following;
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

}  // namespace ens_server
