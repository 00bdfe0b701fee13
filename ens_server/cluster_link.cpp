#include "ens_server/cluster_link.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include "ens_server/federation_config.h"

namespace ens_server {
namespace {

using namespace std::chrono_literals;

// Published data the library keeps while it reconnects: a few hundred
// updates in flight at the moment a node goes; the rest are dropped here.
constexpr int kReconnectBuffer = 64 * 1024;
// Short, so that a server comes back within a second of its node or the
// network it crossed.
constexpr std::int64_t kMaxReconnectDelayMs = 500;

std::mutex g_libraryMutex;
int g_libraryUsers = 0;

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

}  // namespace

NatsLibrary::NatsLibrary() {
  std::lock_guard lock(g_libraryMutex);
  if (g_libraryUsers == 0) {
    if (nats_Open(-1) != NATS_OK) return;
    // One delivery thread for all subscriptions keeps updates in the order
    // they arrived, across names too.
    nats_SetMessageDeliveryPoolSize(1);
  }
  ++g_libraryUsers;
  m_ok = true;
}

NatsLibrary::~NatsLibrary() {
  if (!m_ok) return;
  std::lock_guard lock(g_libraryMutex);
  if (--g_libraryUsers == 0) nats_CloseAndWait(5000);
}

// The library's callbacks: the closure is the link, or a subscription's Route.
struct ClusterLink::Callbacks {
  static ClusterLink& Of(void* self) { return *static_cast<ClusterLink*>(self); }

  static void Message(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
    const NatsMsg message(raw);
    const Route& route = *static_cast<Route*>(closure);
    route.handler(Received{natsMsg_GetSubject(message.get()), natsMsg_GetData(message.get()),
                           static_cast<std::size_t>(natsMsg_GetDataLength(message.get())),
                           natsMsg_GetReply(message.get())});
  }

  static void RouteComplete(void* closure) {
    const std::unique_ptr<Route> route(static_cast<Route*>(closure));
    ClusterLink& link = *route->link;
    std::lock_guard lock(link.m_lifeMutex);
    --link.m_liveRoutes;
    link.m_lifeChanged.notify_all();
  }

  static void Up(natsConnection* connection, ClusterLink& link, bool again) {
    const std::string url = ConnectedUrl(connection);
    {
      std::lock_guard lock(link.m_lifeMutex);
      link.m_nodeUrl = url;
    }
    link.m_listener.LinkUp(url, again);
  }
  static void Connected(natsConnection* connection, void* self) { Up(connection, Of(self), false); }
  static void Reconnected(natsConnection* connection, void* self) { Up(connection, Of(self), true); }

  static void Disconnected(natsConnection*, void* self) {
    ClusterLink& link = Of(self);
    // By now the library may name the node it is trying next.
    std::string url;
    {
      std::lock_guard lock(link.m_lifeMutex);
      url = link.m_nodeUrl;
    }
    link.m_listener.LinkDown(url);
  }

  static void Closed(natsConnection*, void* self) {
    ClusterLink& link = Of(self);
    std::lock_guard lock(link.m_lifeMutex);
    link.m_closed = true;
    link.m_lifeChanged.notify_all();
  }

  // Once for any number of slow-consumer drops: Dropped() counts them.
  static void Error(natsConnection*, natsSubscription*, natsStatus, void*) {}

  static std::int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
    // Doubling from 100 ms to 500 ms, with jitter so servers do not come
    // back all at once.
    thread_local std::minstd_rand random{std::random_device{}()};
    const std::int64_t base = std::min<std::int64_t>(kMaxReconnectDelayMs, 100LL << std::min(attempts, 5));
    return base / 2 + static_cast<std::int64_t>(random() % static_cast<unsigned>(base / 2 + 1));
  }
};

ClusterLink::ClusterLink(Listener& listener) : m_listener(listener) {}

ClusterLink::~ClusterLink() { Close(); }

std::string ClusterLink::Configure(const LinkSettings& settings) {
  m_library.emplace();
  if (!m_library->ok()) return "the NATS library would not start";
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  if (s != NATS_OK) return "bad cluster option: " + LastError(s);
  m_options.reset(raw);
  natsOptions* options = m_options.get();
  std::vector<const char*> urls;
  for (const auto& url : settings.urls) urls.push_back(url.c_str());
  s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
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
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(options, settings.maxPendingMessages);
  // A node that stops answering is given up after about 1.5 s: a third
  // ping finds two unanswered.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 500);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, 5000);
  if (s == NATS_OK) s = natsOptions_SetName(options, settings.name.c_str());
  if (s != NATS_OK) return "bad cluster option: " + LastError(s);
  if (!settings.credentialsFile.empty() &&
      natsOptions_SetUserCredentialsFromFiles(options, settings.credentialsFile.c_str(), nullptr) != NATS_OK)
    return "bad credentials file";
  if (!settings.tlsCaFile.empty()) {
    s = natsOptions_LoadCATrustedCertificates(options, settings.tlsCaFile.c_str());
    if (s == NATS_OK) s = natsOptions_SetSecure(options, true);
    if (s != NATS_OK) return "bad CA file";
  }
  return {};
}

void ClusterLink::Join(const std::function<bool(std::chrono::milliseconds)>& stopped) {
  natsOptions* options = m_options.get();
  for (int attempt = 0;; ++attempt) {
    natsConnection* connection = nullptr;
    natsOptions_SetRetryOnFailedConnect(options, false, nullptr, nullptr);
    natsStatus s = natsConnection_Connect(&connection, options);
    if (s == NATS_OK) {
      m_connection.reset(connection);
      Callbacks::Connected(connection, this);
      break;
    }
    if (attempt == 0) m_listener.Noted(Priority::Warning, "federation: cannot join yet: " + LastError(s) + "; retrying");
    natsOptions_SetRetryOnFailedConnect(options, true, &Callbacks::Connected, this);
    s = natsConnection_Connect(&connection, options);
    if (s == NATS_OK || s == NATS_NOT_YET_CONNECTED) {
      m_connection.reset(connection);
      if (s == NATS_OK) Callbacks::Connected(connection, this);
      break;
    }
    if (stopped(std::chrono::milliseconds(kMaxReconnectDelayMs))) break;
  }
  m_options.reset();
}

ClusterLink::Subscription ClusterLink::Subscribe(const std::string& subject, Handler handler,
                                                std::size_t pendingBytes) {
  if (!m_connection) return 0;
  auto route = std::make_unique<Route>(Route{this, std::move(handler)});
  natsSubscription* raw = nullptr;
  natsStatus s = natsConnection_Subscribe(&raw, m_connection.get(), subject.c_str(), &Callbacks::Message, route.get());
  NatsSubscription subscription(raw);
  if (s == NATS_OK) {
    std::lock_guard lock(m_lifeMutex);
    s = natsSubscription_SetOnCompleteCB(subscription.get(), &Callbacks::RouteComplete, route.get());
    // Bounded in bytes alone (-1: no count of messages).
    if (s == NATS_OK && pendingBytes > 0) {
      s = natsSubscription_SetPendingLimits(subscription.get(), -1,
                                            static_cast<int>(std::min<std::size_t>(pendingBytes, INT32_MAX)));
    }
    if (s == NATS_OK) {
      ++m_liveRoutes;
      route.release();  // RouteComplete's now
    }
  }
  if (s != NATS_OK) {
    // Unsubscribed first, so no callback of it is left to come.
    if (subscription) natsSubscription_Unsubscribe(subscription.get());
    m_listener.Noted(Priority::Error, "federation: cannot subscribe to " + subject + ": " + LastError(s));
    return 0;
  }
  m_subscriptions.emplace(++m_lastSubscription, std::move(subscription));
  return m_lastSubscription;
}

void ClusterLink::Unsubscribe(Subscription subscription) {
  const auto found = m_subscriptions.find(subscription);
  if (found == m_subscriptions.end()) return;
  natsSubscription_Unsubscribe(found->second.get());
  std::int64_t dropped = 0;
  if (natsSubscription_GetDropped(found->second.get(), &dropped) == NATS_OK) m_droppedBefore += static_cast<std::uint64_t>(dropped);
  m_subscriptions.erase(found);
}

std::uint64_t ClusterLink::Dropped() const {
  std::uint64_t total = m_droppedBefore;
  for (const auto& [id, subscription] : m_subscriptions) {
    std::int64_t dropped = 0;
    if (natsSubscription_GetDropped(subscription.get(), &dropped) == NATS_OK) total += static_cast<std::uint64_t>(dropped);
  }
  return total;
}

bool ClusterLink::Publish(const std::string& subject, const void* bytes, std::size_t length, const char* reply) {
  if (!m_connection) return false;
  const int size = static_cast<int>(length);
  if (reply != nullptr)
    return natsConnection_PublishRequest(m_connection.get(), subject.c_str(), reply, bytes, size) == NATS_OK;
  return natsConnection_Publish(m_connection.get(), subject.c_str(), bytes, size) == NATS_OK;
}

std::string ClusterLink::NewInbox() const {
  char* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return {};
  std::string subject = inbox;
  natsInbox_Destroy(inbox);
  return subject;
}

void ClusterLink::Close() {
  if (m_connection) {
    // Closing ends every subscription; the library then calls back once for
    // each and once for the connection, after which nothing refers to us.
    natsConnection_Close(m_connection.get());
    std::unique_lock lock(m_lifeMutex);
    m_lifeChanged.wait_for(lock, 5s, [this] { return m_closed && m_liveRoutes == 0; });
  }
  m_subscriptions.clear();
  m_connection.reset();
  m_options.reset();
}

}  // namespace ens_server
