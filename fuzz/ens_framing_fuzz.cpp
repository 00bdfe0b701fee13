// The ENS server's record framing over real sockets: the server's own
// EventLoop and NotificationServer run in this process on loopback; four
// clients connect, write records whole or cut anywhere, half-close, reset
// and close as the input says. After each step the loop runs until it is
// quiet, and every client has received exactly the Updates a model of the
// server's rules gives it (byte for byte); once all clients have gone the
// server holds no connection and no subscription.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "ens_server/notification_server.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/server_loop.h"
#include "notification_core/wire_records.h"

namespace {

using ens_fuzz::Check;
constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);
constexpr std::size_t kClients = 4;
constexpr int kMaxSteps = 64;

ens_fuzz::ServerLoop* g_loop = nullptr;
ens_server::NotificationServer* g_server = nullptr;

// A few batches: the accept, the read and the sends of one step each take one.
void RunLoop() {
  g_loop->Run(4, [] { g_server->AfterBatch(); });
}

std::string Bytes(const ens::EnsMessage& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// One client, and what the server's rules say about its connection.
struct Client {
  int fd = -1;
  bool live = false;  // the server still serves it (as the model has it)
  std::string sent;   // since connecting, to find the record boundaries
  std::set<std::string> names;
  std::string expected;  // Updates it must receive, in order
  std::string received;
  sockaddr_in local{};
  bool peerGone = false;  // it has read the end of the stream or a reset

  void Close(bool reset) {
    if (fd < 0) return;
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    *this = Client{};
  }
};

std::array<Client, kClients> g_clients;

void Connect(Client& c) {
  if (c.fd >= 0) return;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(g_server->port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0,
        "connecting to the server");
  ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
  // Each step's bytes reach the server at once, not after the last ACK.
  const int on = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  socklen_t length = sizeof c.local;
  ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&c.local), &length);
  c.live = true;
}

// The server's rules for one whole record from `from`.
void Model(Client& from, const ens::EnsMessage& record) {
  const bool wellFormed = record.messageType <= 2 && ens::HasTerminator(record.eventName) &&
                          record.eventName[0] != '\0' && ens::HasTerminator(record.eventValue);
  if (!wellFormed) {
    from.live = false;  // closed; the records before it stand
    from.names.clear();
    return;
  }
  const std::string name = ens::ReadText(record.eventName);
  if (record.messageType == 0) from.names.insert(name);
  if (record.messageType == 1) from.names.erase(name);
  if (record.messageType != 2) return;
  const std::string update = Bytes(ens::MakeEnsMessage(
      ens::EnsMessageType::Update, name.c_str(), ens::ReadText(record.eventValue).c_str(), from.local));
  for (Client& c : g_clients) {
    if (c.live && c.names.count(name) != 0) c.expected += update;
  }
}

void Write(Client& c, const std::string& bytes) {
  if (c.fd < 0 || bytes.empty()) return;
  const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n <= 0) return;  // the server is gone already
  Check(static_cast<std::size_t>(n) == bytes.size(), "a small write goes whole");
  const std::size_t before = c.sent.size();
  c.sent += bytes;
  for (std::size_t end = (before / kRecordSize + 1) * kRecordSize; end <= c.sent.size(); end += kRecordSize) {
    if (!c.live) break;
    ens::EnsMessage record;
    std::memcpy(&record, c.sent.data() + end - kRecordSize, kRecordSize);
    Model(c, record);
  }
}

void ReadAll(Client& c) {
  if (c.fd < 0 || c.peerGone) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      c.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.peerGone = true;
    break;
  }
  Check(c.received.size() <= c.expected.size() &&
            c.expected.compare(0, c.received.size(), c.received) == 0,
        "a client receives only its Updates, in order, byte for byte");
  if (c.live) Check(c.received == c.expected, "a client served receives every Update at once");
  Check(!c.live || !c.peerGone, "the server keeps a well-behaved client");
}

// Steps, one byte each, then their arguments: client = byte >> 5.
enum Step { kConnect, kRaw, kRecord, kHalfClose, kReset, kClose, kKinds };

const char* const kNames[] = {"TemperatureChange", "HumidityChange", "A"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ens_fuzz::EnterPrivateNetwork();
  static ens_fuzz::ServerLoop loop;
  ens_server::NotificationConfig config;
  config.bindAddress.s_addr = htonl(INADDR_LOOPBACK);
  config.port = 0;
  // One thread, as ens-server --threads 1 runs it.
  static ens_server::ThreadMesh mesh(1);
  static ens_server::ConnectionCounts counts;
  static ens_server::QueueSharing queues(config.queueBudget, 1);
  static ens_server::NotificationServer server(config, mesh, 0, counts, queues);
  Check(server.Open(loop.loop()) == 0, "opening the server");
  g_loop = &loop;
  g_server = &server;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  const auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  for (int step = 0; step < kMaxSteps && i < size; ++step) {
    const std::uint8_t head = next();
    Client& c = g_clients[(head >> 5) % kClients];
    switch ((head & 0x1F) % kKinds) {
      case kConnect:
        Connect(c);
        break;
      case kRaw: {  // bytes as they come: records cut anywhere, or junk
        const std::size_t length = next() % 250 + 1;
        std::string bytes;
        while (bytes.size() < length && i < size) bytes += static_cast<char>(next());
        Write(c, bytes);
        break;
      }
      case kRecord: {  // one whole record, well formed unless its type says not
        const std::uint8_t type = next() % 5;
        const std::string value = std::to_string(next());
        const auto record = ens::MakeEnsMessage(static_cast<ens::EnsMessageType>(type),
                                                kNames[next() % 3], value.c_str(), {});
        // Cut where a record would begin, so a whole record follows.
        const std::size_t cut = c.sent.size() % kRecordSize;
        Write(c, cut == 0 ? Bytes(record) : std::string(kRecordSize - cut, '\0'));
        break;
      }
      case kHalfClose:
        if (c.fd >= 0) {
          ::shutdown(c.fd, SHUT_WR);
          c.live = false;
          c.names.clear();
        }
        break;
      case kReset:
      case kClose:
        c.Close((head & 0x1F) % kKinds == kReset);
        break;
    }
    RunLoop();
    for (Client& each : g_clients) ReadAll(each);
  }
  for (Client& c : g_clients) c.Close(false);
  RunLoop();
  Check(g_server->connections() == 0, "no connection is left once the clients have gone");
  Check(g_server->subscriptions().names() == 0 && g_server->subscriptions().subscriptions() == 0,
        "no subscription is left either");
  return 0;
}
