// timeclient's reading of replies, over real sockets, with the server and
// three strays sending what the input says, some datagrams queued before a
// query and some during its wait. Each query's outcome must be what a model
// of the queue says: strays never count, the server's oldest datagram is
// the answer, and it is decoded only when it fits the packet and reaches the
// transmit seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "timeclient/time_service_client.h"

namespace {

using ens_fuzz::Check;

constexpr int kServer = 0;
constexpr int kSenderCount = 4;
constexpr int kMaxQueries = 4;
constexpr std::size_t kMaxDatagramsPerQuery = 32;
constexpr unsigned char kEndOfQuery = 0xFF;

struct Datagram {
  int sender;
  std::string bytes;
};

struct Query {
  std::vector<Datagram> before;  // queued before the query starts
  std::vector<Datagram> during;  // sent while the client waits
};

int g_senders[kSenderCount];  // the server 127.0.0.1:123, then the strays
sockaddr_in g_client{};
const std::vector<Datagram>* g_duringWait = nullptr;

int BoundUdpSocket(const char* address, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &where.sin_addr);
  Check(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0,
        "binding a sender");
  return s;
}

void Send(const Datagram& d) {
  const ssize_t sent = ::sendto(g_senders[d.sender], d.bytes.data(), d.bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&g_client), sizeof g_client);
  Check(sent == static_cast<ssize_t>(d.bytes.size()), "sending to the client");
}

// The client's fixed wait: on loopback a datagram is queued at the client
// by the time sendto returns, so no real waiting is needed.
void SendDuringWait(ws::SOCKET, ws::DWORD milliseconds) {
  Check(milliseconds == 500, "the wait is 500 ms");
  if (g_duringWait != nullptr) {
    for (const Datagram& d : *g_duringWait) Send(d);
  }
}

// The request the server got: 48 bytes, E3 then zeros. Returns its sender.
sockaddr_in TakeRequest() {
  unsigned char request[64];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = ::recvfrom(g_senders[kServer], request, sizeof request, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
  Check(n == 48 && request[0] == 0xE3, "a 48-byte request starting E3");
  for (int i = 1; i < 48; ++i) Check(request[i] == 0, "the request is zeros after E3");
  return from;
}

std::vector<Query> ReadQueries(const std::uint8_t* data, std::size_t size) {
  std::vector<Query> queries(1);
  std::size_t i = 0;
  while (i < size) {
    const unsigned char head = data[i++];
    if (head == kEndOfQuery) {
      if (queries.size() == kMaxQueries) break;
      queries.emplace_back();
      continue;
    }
    const std::size_t length = i < size ? data[i++] % 72 : 0;  // up to 71: some too long
    Datagram d{head & 3, std::string(length, '\0')};
    for (std::size_t k = 0; k < length && i < size; ++k) d.bytes[k] = static_cast<char>(data[i++]);
    std::vector<Datagram>& phase = (head & 4) ? queries.back().during : queries.back().before;
    if (phase.size() < kMaxDatagramsPerQuery) phase.push_back(std::move(d));
  }
  return queries;
}

// What the client must make of the queue, read the way it reads it.
struct Expected {
  TimeQueryStatus status = TimeQueryReceiveFailed;
  TimeQueryResult result{0, 0, 0, 0};
};

bool Fits(const Datagram& d) { return d.bytes.size() <= 48; }

Expected ModelQuery(std::deque<Datagram>& queue, const Query& query) {
  // Before the request, everything ahead of the server's first datagram is
  // gone.
  while (!queue.empty() && queue.front().sender != kServer) queue.pop_front();
  for (const Datagram& d : query.during) queue.push_back(d);
  Expected expected;
  while (!queue.empty()) {
    const Datagram d = queue.front();
    queue.pop_front();
    if (d.sender != kServer) continue;
    if (!Fits(d) || d.bytes.size() < 44) return expected;
    const auto byte = [&d](int k) { return std::uint32_t{static_cast<unsigned char>(d.bytes[k])}; };
    const std::uint32_t ntp = byte(40) << 24 | byte(41) << 16 | byte(42) << 8 | byte(43);
    const std::uint32_t unixTime = ntp - 2208988800u;  // wraps as the 32-bit count does
    expected.status = TimeQueryOk;
    expected.result = {unixTime, unixTime / 3600 % 24, unixTime / 60 % 60, unixTime % 60};
    return expected;
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ens_fuzz::EnterPrivateNetwork();
  g_senders[0] = BoundUdpSocket("127.0.0.1", 123);
  g_senders[1] = BoundUdpSocket("127.0.0.1", 124);    // the server's address, another port
  g_senders[2] = BoundUdpSocket("127.0.0.5", 123);    // the server's port, another address
  g_senders[3] = BoundUdpSocket("127.0.0.5", 40000);  // neither
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Query> queries = ReadQueries(data, size);
  bool ok = false;
  TimeServiceClient client(ok, SendDuringWait);
  Check(ok, "the client has its socket");
  Check(client.SetTimeServer("127.0.0.1").sin_port == htons(123), "the server is on port 123");

  // A first query with no answer gives the client its port.
  g_duringWait = nullptr;
  TimeQueryResult result{};
  Check(client.QueryTime(result) == TimeQueryReceiveFailed, "no answer fails");
  g_client = TakeRequest();

  std::deque<Datagram> queue;
  for (const Query& query : queries) {
    for (const Datagram& d : query.before) {
      Send(d);
      queue.push_back(d);
    }
    const Expected expected = ModelQuery(queue, query);
    g_duringWait = &query.during;
    result = {1, 2, 3, 4};
    const TimeQueryStatus status = client.QueryTime(result);
    g_duringWait = nullptr;
    TakeRequest();
    Check(status == expected.status, "the query's outcome");
    Check(result.unixTime == expected.result.unixTime && result.hour == expected.result.hour &&
              result.minute == expected.result.minute && result.second == expected.result.second,
          "the decoded time (all zero on failure)");
  }
  return 0;
}
