#include "ens_server/mqtt_bridge.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ens_server/log_text.h"
#include "ens_server/wake_fd.h"

namespace ens_server {
namespace {

// Lines waiting for the loop; past this the counts tell the rest.
constexpr std::size_t kMaxNotes = 256;
// What the worker does per socket event before it looks at its outbox again.
constexpr int kPacketsPerTurn = 64;
// The broker is asked to keep the link alive at this interval.
constexpr int kKeepAliveSeconds = 30;

// libmosquitto's global state, taken once per process while any bridge
// lives (the library counts the calls).
struct LibraryUse {
  LibraryUse() { mosquitto_lib_init(); }
  ~LibraryUse() { mosquitto_lib_cleanup(); }
};

void UseLibrary() { static LibraryUse use; }

std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string text(2 * size + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

// The same on every start of this server, different for another server:
// the host's identity (machine id, else its name), the server's own address
// and port, and the prefix, hashed. 20 characters, within what every MQTT
// 3.1.1 broker must take (23).
std::string MakeClientId(const std::string& serverKey, const std::string& prefix) {
  std::string host;
  std::ifstream machine("/etc/machine-id");
  std::getline(machine, host);
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) host += name;
  const std::string key = host + '\n' + serverKey + '\n' + prefix;
  unsigned char hash[8];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  return "ens-" + Hex(hash, sizeof hash);
}

// The shared subscription's group: the same for every server of one
// federation bridging one prefix, another for another federation or prefix.
std::string MakeGroup(const std::string& federation, const std::string& prefix) {
  const std::string key = federation + '\n' + prefix;
  unsigned char hash[8];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  return "ens-" + Hex(hash, sizeof hash);
}

bool Unsupported(int protocol, int reason) {
  return protocol == MQTT_PROTOCOL_V5 &&
         (reason == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || reason == CONNACK_REFUSED_PROTOCOL_VERSION);
}

}  // namespace

void MqttBridge::ClientDeleter::operator()(mosquitto* client) const { mosquitto_destroy(client); }

void MqttBridge::PropertiesDeleter::operator()(mosquitto_property* properties) const {
  mosquitto_property_free_all(&properties);
}

namespace {

constexpr char kFederationMark[] = "ens-federation";

}  // namespace

// The library calls these on the worker, from within its loop calls.
struct MqttBridge::Callbacks {
  static void OnConnect(mosquitto* /*client*/, void* self, int reason, int /*flags*/,
                        const mosquitto_property* /*properties*/) {
    auto& bridge = *static_cast<MqttBridge*>(self);
    bridge.m_connecting = false;
    if (reason == 0) {
      bridge.LinkUp();
      return;
    }
    // Said here, once per outage: the close that follows is no news.
    const bool first = !bridge.m_downNoted;
    bridge.m_downNoted = true;
    if (Unsupported(bridge.m_protocol.load(), reason)) {
      bridge.Note(Priority::Notice, "mqtt: the broker does not speak MQTT 5; using 3.1.1");
      bridge.m_protocol = MQTT_PROTOCOL_V311;
      mosquitto_int_option(bridge.m_client.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      bridge.m_backoff = kFirstBackoff;
      bridge.m_nextAttempt = std::chrono::steady_clock::now();
      return;
    }
    if (!first) return;
    bridge.Note(Priority::Warning, "mqtt: the broker refused the connection: %s; retrying",
                bridge.m_protocol.load() == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(reason)
                                                             : mosquitto_connack_string(reason));
  }
  static void OnMessage(mosquitto* /*client*/, void* self, const mosquitto_message* message,
                        const mosquitto_property* properties) {
    static_cast<MqttBridge*>(self)->Receive(message->topic, message->payload, message->payloadlen, message->retain,
                                            properties);
  }
};

MqttBridge::MqttBridge(MqttConfig config, UpdateInlet& inlet, Context context)
    : m_config(std::move(config)),
      m_endpoint(ParseMqttUrl(m_config.url).value_or(MqttEndpoint{})),
      m_topics(m_config.prefix),
      m_inlet(inlet),
      m_context(std::move(context)),
      m_clientId(MakeClientId(m_context.serverKey, m_config.prefix)),
      m_filter(m_context.federation.empty() ? m_topics.Filter()
                                            : m_topics.SharedFilter(MakeGroup(m_context.federation, m_config.prefix))),
      m_gate(m_context.access ? m_context.access : std::make_shared<AccessPolicy>()) {
  for (std::size_t i = 1; i < m_refusalLines.size(); ++i) m_refusalLines[i].emplace("MQTT refusals");
}

MqttBridge::~MqttBridge() {
  {
    std::lock_guard lock(m_outboxMutex);
    m_stopping = true;
  }
  Wake(m_workerWake.Get());
  if (m_worker.joinable()) m_worker.join();
}

std::string MqttBridge::Start() {
  if (m_endpoint.host.empty()) return "bad broker URL '" + m_config.url + "'";
  if (!m_config.credentialsFile.empty()) {
    if (std::string error = LoadMqttCredentials(m_config.credentialsFile, m_credentials); !error.empty())
      return "credentials file " + m_config.credentialsFile + ": " + error;
  }
  m_loopWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  m_workerWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m_loopWake.IsOpen() || !m_workerWake.IsOpen()) return "cannot make an eventfd: " + std::string(std::strerror(errno));
  UseLibrary();
  // A persistent session would have the broker queue for us while we are
  // away, unbounded on its side and stale on ours: a clean one each time.
  m_client.reset(mosquitto_new(m_clientId.c_str(), true, this));
  if (!m_client) return "cannot make an MQTT client: " + std::string(std::strerror(errno));
  mosquitto* client = m_client.get();
  if (!m_context.federation.empty()) {
    mosquitto_property* mark = nullptr;
    if (mosquitto_property_add_string_pair(&mark, MQTT_PROP_USER_PROPERTY, kFederationMark,
                                           m_context.federation.c_str()) != MOSQ_ERR_SUCCESS)
      return "cannot mark the federation's updates";
    m_mark.reset(mark);
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(client, &Callbacks::OnConnect);
  mosquitto_message_v5_callback_set(client, &Callbacks::OnMessage);
  if (!m_credentials.user.empty() &&
      mosquitto_username_pw_set(client, m_credentials.user.c_str(), m_credentials.password.c_str()) != MOSQ_ERR_SUCCESS)
    return "the broker's credentials are not UTF-8";
  if (m_endpoint.tls) {
    const char* caFile = m_config.tlsCaFile.empty() ? nullptr : m_config.tlsCaFile.c_str();
    const char* caPath = caFile == nullptr ? "/etc/ssl/certs" : nullptr;
    if (const int rc = mosquitto_tls_set(client, caFile, caPath, nullptr, nullptr, nullptr); rc != MOSQ_ERR_SUCCESS)
      return "cannot use the CA certificates: " + std::string(mosquitto_strerror(rc));
  }
  Log(Priority::Notice, "mqtt: client %s of the broker at %s:%u%s, topics %s", m_clientId.c_str(),
      m_endpoint.host.c_str(), static_cast<unsigned>(m_endpoint.port), m_endpoint.tls ? " (TLS)" : "",
      m_filter.c_str());
  m_worker = std::thread([this] { Work(); });
  return {};
}

int MqttBridge::Attach(EventLoop& loop) { return loop.Add(m_loopWake.Get(), EPOLLIN, this) ? 0 : errno; }

void MqttBridge::Wake(int fd) {
  WakeEventFd(fd);
}

void MqttBridge::Note(Priority priority, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  bool wake = false;
  {
    std::lock_guard lock(m_inboxMutex);
    if (m_notes.size() >= kMaxNotes) return;  // the loop is far behind; the counts tell the rest
    wake = (m_inbox.empty() || m_held) && m_notes.empty();
    m_notes.emplace_back(priority, line);
  }
  if (wake) Wake(m_loopWake.Get());
}

void MqttBridge::Refuse(MqttRefusal reason, const std::string& what) {
  const auto index = static_cast<std::size_t>(reason);
  const std::uint64_t count = ++m_refused[index];
  if (m_refusalLines[index]->Allow())
    Note(Priority::Warning, "mqtt: not bridged (%s): %s; %llu so far", RefusalWords(reason), what.c_str(),
         static_cast<unsigned long long>(count));
}

void MqttBridge::Published(const std::string& name, const ens::EnsMessage& update) {
  if (const MqttRefusal reason = MqttTopics::CheckOutgoing(name); reason != MqttRefusal::kNone) {
    Refuse(reason, "the update of \"" + Printable(name) + "\"");
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(m_outboxMutex);
    if (m_outbox.size() >= m_config.queueLimit) {
      ++m_droppedOutgoing;
      return;
    }
    wake = m_outbox.empty();
    m_outbox.push_back({name, ens::ReadText(update.eventValue)});
  }
  if (wake) Wake(m_workerWake.Get());
}

void MqttBridge::DeliverPending() {
  std::uint64_t count = 0;
  const ssize_t ignored = ::read(m_loopWake.Get(), &count, sizeof count);
  (void)ignored;  // nothing to read: a spurious wake-up
  std::deque<Incoming> incoming;
  std::vector<std::pair<Priority, std::string>> notes;
  {
    std::lock_guard lock(m_inboxMutex);
    incoming.swap(m_inbox);
    notes.swap(m_notes);
    m_held = false;
  }
  for (const auto& [priority, note] : notes) Log(priority, "%s", note.c_str());
  for (; !incoming.empty(); incoming.pop_front()) {
    const Incoming& in = incoming.front();
    const std::string name = ens::ReadText(in.update.eventName);
    const sockaddr_in broker = ens::ReadSocketAddress(in.update.senderAddress);
    if (!m_gate.Allows(AccessKind::Publish, broker, name)) {
      const std::uint64_t refused = ++m_refusedByAcl;
      Log(m_aclLines, Priority::Warning,
          "mqtt: refused by the access rules: the update of \"%s\" from the broker %s; %llu so far",
          Printable(name).c_str(), FormatIp(broker.sin_addr).c_str(), static_cast<unsigned long long>(refused));
      continue;
    }
    if (in.retained) {
      m_inlet.Answer(in.update);
    } else if (!m_inlet.Inject(in.update, *this)) {
      break;
    }
  }
  if (incoming.empty()) return;
  // The core takes no more for now: the rest waits here, ahead of what came
  // meanwhile, and the inbox's bound holds for them all; the core calls
  // RoomAgain once it has room.
  std::lock_guard lock(m_inboxMutex);
  incoming.insert(incoming.end(), m_inbox.begin(), m_inbox.end());
  m_inbox.swap(incoming);
  m_held = true;
}

void MqttBridge::Work() {
  mosquitto* client = m_client.get();
  bool taken = false;
  for (;;) {
    {
      std::lock_guard lock(m_outboxMutex);
      if (m_stopping) break;
      // Only once what it took last has gone: while the broker does not
      // read, updates wait in the outbox, within its bound, and no more
      // than one outbox's worth here.
      if (m_pending.empty()) {
        for (Outgoing& out : m_outbox) m_pending.push_back(std::move(out));
        m_outbox.clear();
        taken = true;
      }
    }
    // Sent or dropped, each is the name's newest: what a reconnect sends again.
    if (taken && m_context.retain) {
      for (const Outgoing& out : m_pending) KeepNewest(out);
      taken = false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (mosquitto_socket(client) < 0 && now >= m_nextAttempt) Connect();
    const bool full = !SendPending();
    const int socket = mosquitto_socket(client);
    pollfd fds[2] = {{m_workerWake.Get(), static_cast<short>(full ? 0 : POLLIN), 0}, {socket, POLLIN, 0}};
    if (socket >= 0 && (mosquitto_want_write(client) || m_connecting)) fds[1].events |= POLLOUT;
    int timeout = 1000;  // the library's keep-alive, at least once a second
    if (socket < 0) {
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(m_nextAttempt - now).count()));
    }
    if (::poll(fds, socket >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      const ssize_t ignored = ::read(m_workerWake.Get(), &count, sizeof count);
      (void)ignored;
    }
    if (socket < 0) continue;
    int rc = MOSQ_ERR_SUCCESS;
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(client, kPacketsPerTurn);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0 && (fds[1].revents & POLLOUT) != 0)
      rc = mosquitto_loop_write(client, kPacketsPerTurn);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0) rc = mosquitto_loop_misc(client);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client) < 0) LinkLost(rc);
  }
  if (m_linkUp) {
    mosquitto_disconnect(client);
    mosquitto_loop_write(client, 1);
  }
}

void MqttBridge::Connect() {
  mosquitto* client = m_client.get();
  const int rc = m_everUp || m_connecting ? mosquitto_reconnect_async(client)
                                         : mosquitto_connect_async(client, m_endpoint.host.c_str(), m_endpoint.port,
                                                                   kKeepAliveSeconds);
  m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
  m_backoff = std::min(m_backoff * 2, kMaxBackoff);
  if (rc == MOSQ_ERR_SUCCESS || mosquitto_socket(client) >= 0) {
    m_connecting = true;
    return;
  }
  NoteUnreachable(rc);
}

void MqttBridge::NoteUnreachable(int reason) {
  if (m_downNoted) return;
  m_downNoted = true;
  Note(Priority::Warning, "mqtt: cannot reach the broker at %s:%u: %s; retrying", m_endpoint.host.c_str(),
       static_cast<unsigned>(m_endpoint.port),
       reason == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(reason));
}

void MqttBridge::LinkUp() {
  mosquitto* client = m_client.get();
  sockaddr_in broker{};
  socklen_t length = sizeof broker;
  if (::getpeername(mosquitto_socket(client), reinterpret_cast<sockaddr*>(&broker), &length) != 0 ||
      broker.sin_family != AF_INET) {
    broker = sockaddr_in{};
    broker.sin_family = AF_INET;
  }
  m_brokerAddress = broker;
  const bool v5 = m_protocol.load() == MQTT_PROTOCOL_V5;
  // No-local: the broker never sends us our own messages (MQTT 5 only; a
  // shared subscription may not ask it, and the mark tells them there).
  const int options = v5 && m_context.federation.empty() ? MQTT_SUB_OPT_NO_LOCAL : 0;
  const int rc = mosquitto_subscribe_v5(client, nullptr, m_filter.c_str(), 0, options, nullptr);
  if (m_everUp) ++m_reconnects;
  const std::uint64_t dropped = m_droppedOutgoing.load();
  Note(Priority::Notice, "mqtt: link up to %s (MQTT %s)%s; %llu updates for the broker dropped so far",
       FormatAddress(broker).c_str(), v5 ? "5" : "3.1.1", rc == MOSQ_ERR_SUCCESS ? "" : ", but cannot subscribe",
       static_cast<unsigned long long>(dropped));
  m_everUp = true;
  m_downNoted = false;
  m_backoff = kFirstBackoff;
  m_linkUp = true;
  // The broker's view converges: each name's newest value, ahead of what
  // waits. Announcements again too, for a broker that lost its own.
  for (const auto& [name, value] : m_newest) m_pending.push_front({name, value});
  m_announced.clear();
}

void MqttBridge::LinkLost(int reason) {
  m_connecting = false;
  if (!m_linkUp.exchange(false)) {
    // A connection that never came up (refused after a while, TLS, a
    // refused CONNECT): once per outage, as an immediate refusal is.
    NoteUnreachable(reason);
    return;
  }
  Note(Priority::Warning, "mqtt: link to the broker lost (%s); reconnecting",
       reason == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(reason));
  m_echoes.clear();
  m_echoOrder.clear();
  m_nextAttempt = std::chrono::steady_clock::now();
}

bool MqttBridge::SendPending() {
  mosquitto* client = m_client.get();
  while (!m_pending.empty()) {
    if (!m_linkUp) {
      m_droppedOutgoing += m_pending.size();
      m_pending.clear();
      return true;
    }
    // What the socket would not take stays with the library: one turn's
    // worth at most, the rest waits here within the outbox's bound.
    if (mosquitto_want_write(client)) return false;
    Send(m_pending.front(), m_context.retain, true);
    m_pending.pop_front();
  }
  return true;
}

bool MqttBridge::Send(const Outgoing& out, bool retain, bool remember) {
  const std::string topic = m_topics.Topic(out.name);
  const mosquitto_property* mark = m_protocol.load() == MQTT_PROTOCOL_V5 ? m_mark.get() : nullptr;
  const int rc = mosquitto_publish_v5(m_client.get(), nullptr, topic.c_str(), static_cast<int>(out.value.size()),
                                      out.value.data(), 0, retain, mark);
  if (rc != MOSQ_ERR_SUCCESS) {
    ++m_droppedOutgoing;
    return false;
  }
  if (!remember) return true;
  ++m_sent;
  if (m_protocol.load() != MQTT_PROTOCOL_V5) {
    std::string key = topic + '\0' + out.value;
    ++m_echoes[key];
    m_echoOrder.push_back(std::move(key));
    // Bounded: an echo later than this many sends is not coming.
    while (m_echoOrder.size() > m_config.queueLimit) {
      const auto found = m_echoes.find(m_echoOrder.front());
      if (found != m_echoes.end() && --found->second == 0) m_echoes.erase(found);
      m_echoOrder.pop_front();
    }
  }
  if (m_config.discovery) Announce(out.name, out.value);
  return true;
}

void MqttBridge::KeepNewest(const Outgoing& out) {
  const auto found = m_newest.find(out.name);
  if (found != m_newest.end()) {
    found->second = out.value;
  } else if (m_newest.size() < m_context.maxRetained) {
    m_newest.emplace(out.name, out.value);
  }
}

void MqttBridge::Announce(const std::string& name, const std::string& value) {
  if (m_announced.size() >= std::max<std::size_t>(m_context.maxRetained, m_config.queueLimit) ||
      !m_announced.insert(name).second)
    return;
  const std::string topic = MqttTopics::DiscoveryTopic(m_clientId, name);
  const std::string config = m_topics.DiscoveryConfig(m_clientId, name, value);
  mosquitto_publish_v5(m_client.get(), nullptr, topic.c_str(), static_cast<int>(config.size()), config.data(), 0, true,
                       nullptr);
}

bool MqttBridge::IsEcho(const std::string& topic, const std::string& payload) {
  if (m_protocol.load() == MQTT_PROTOCOL_V5) return false;  // no-local: the broker sends none
  const auto found = m_echoes.find(topic + '\0' + payload);
  if (found == m_echoes.end()) return false;
  if (--found->second == 0) m_echoes.erase(found);
  return true;
}

bool MqttBridge::FromOurFederation(const mosquitto_property* properties) const {
  if (m_context.federation.empty()) return false;
  bool ours = false;
  for (bool skip = false;; skip = true) {
    char* name = nullptr;
    char* value = nullptr;
    properties = mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value, skip);
    if (properties == nullptr) break;
    ours = ours || (std::strcmp(name, kFederationMark) == 0 && m_context.federation == value);
    std::free(name);
    std::free(value);
  }
  return ours;
}

void MqttBridge::Receive(const std::string& topic, const void* payload, int length, bool retained,
                         const mosquitto_property* properties) {
  const std::string bytes(static_cast<const char*>(payload), static_cast<std::size_t>(std::max(length, 0)));
  MqttTopics::Incoming in;
  if (const MqttRefusal reason = m_topics.ReadIncoming(topic, bytes, in); reason != MqttRefusal::kNone) {
    Refuse(reason, "a message on \"" + Printable(topic) + "\"");
    return;
  }
  // Without --retain the broker's old values are not news.
  if (retained && !m_context.retain) return;
  if (!retained && (IsEcho(topic, bytes) || FromOurFederation(properties))) return;
  if (m_config.discovery) Announce(in.name, in.value);
  Incoming incoming{ens::MakeUpdate(in.name.c_str(), in.value.c_str(), m_brokerAddress), retained};
  bool wake = false;
  {
    std::lock_guard lock(m_inboxMutex);
    if (m_inbox.size() >= m_config.queueLimit) {
      ++m_droppedIncoming;
      return;
    }
    wake = m_inbox.empty() && m_notes.empty() && !m_held;
    m_inbox.push_back(incoming);
  }
  ++m_received;
  if (wake) Wake(m_loopWake.Get());
}

}  // namespace ens_server
