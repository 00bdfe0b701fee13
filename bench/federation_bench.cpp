// Federation benchmark: one publisher, N subscribers, in one run
//   - through one ens-server,
//   - through ens-servers A, B and C federated by a three-node NATS cluster
//     (publisher on A, subscribers spread over A, B and C),
//   - with --key, also through three more such servers whose messages are
//     sealed with a federation key (the key's cost),
//   - through NATS alone (its own clients on the same cluster, 136 bytes).
// Prints deliveries per second, latency p50/p99 and the CPU each process
// spent per update; asserts nothing. Run it inside the lab:
//   lab/lab run -- build/bench/ens_federation_bench [--key] [N...]
#include <nats/nats.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/allowed_cores.h"
#include "bench/wants_help.h"
#include "notification_core/wire_records.h"
#include "test_support/child_process.h"
#include "test_support/nats_cluster.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Fd;

// EnsScenario::Poll cuts each subscriber's byte stream into pieces of this size; nothing else
// marks where a record ends.
constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);
constexpr int kThroughputUpdates = 20000;
constexpr int kWindow = 500;  // updates in flight at most, so no queue overflows
constexpr int kLatencySamples = 1000;
// Every subscriber subscribes to this one name, so one update means N deliveries. NatsScenario
// spells the same string as its subject.
constexpr const char* kName = "bench.x";

// Steady-clock time. Publishing and receiving happen in this one process, so a stamp taken at the
// send can be subtracted directly on arrival.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU seconds (user + system) a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or ')', so
  // counting starts after the last ')'.
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::vector<std::string> fields;
  // Skips ") ", so fields[0] is the state, the third field of the line. That puts user and system
  // time, fields 14 and 15, at indexes 11 and 12.
  std::size_t at = end + 2;
  while (at < text.size()) {
    // With no space left, the end of the text closes the last field, and `at` then lies past the
    // end and stops the loop.
    const auto space = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  // Both times are in clock ticks. At 100 ticks a second, 150 + 50 ticks give 2.0 s, and one tick
  // spread over 20000 updates is 0.5 us, the finest step the CPU figures can show.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What one scenario offers the measurement: a way to publish a value and
// a count of deliveries per subscriber, with each delivery's latency.
struct Scenario {
  virtual ~Scenario() = default;
  // Sends one update without waiting for its deliveries; Measure does the pacing. The value must
  // come back unchanged through Poll, since the latency samples carry their send time in it.
  virtual void Publish(const std::string& value) = 0;
  // Waits up to the timeout for new deliveries; calls got(subscriber, value).
  virtual void Poll(std::chrono::milliseconds timeout, const std::function<void(int, const std::string&)>& got) = 0;
  // Measure and Warm size their per-subscriber vectors by this, so the index Poll passes to got
  // must stay between 0 and this number less one.
  virtual int subscribers() const = 0;
};

// ENS clients over plain sockets: the publisher and the subscribers.
class EnsScenario : public Scenario {
 public:
  // One subscriber per entry of subscriberPorts; a port may repeat. No answer to the Subscribe is
  // awaited here, so a subscription may not yet be in force when this returns; Warm waits for
  // that.
  EnsScenario(std::uint16_t publisherPort, const std::vector<std::uint16_t>& subscriberPorts) {
    m_publisher = Connect(publisherPort);
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < subscriberPorts.size(); ++i) {
      m_subscribers.push_back(Connect(subscriberPorts[i]));
      const auto record = Record(ens::EnsMessageType::Subscribe, "");
      test_support::SendAll(m_subscribers.back().Get(), &record, sizeof record);
      epoll_event event{};
      event.events = EPOLLIN;
      // The index ties an event to its socket in m_subscribers and its leftover bytes in
      // m_partial, so the two vectors must grow in step.
      event.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_subscribers.back().Get(), &event);
      m_partial.emplace_back();
    }
  }

  void Publish(const std::string& value) override {
    const auto record = Record(ens::EnsMessageType::Publish, value);
    test_support::SendAll(m_publisher.Get(), &record, sizeof record);
  }

  void Poll(std::chrono::milliseconds timeout, const std::function<void(int, const std::string&)>& got) override {
    // One call serves at most 64 ready sockets. The registration is level-triggered, so sockets
    // left out, and bytes beyond one read, are reported again by the next call.
    epoll_event events[64];
    const int count = ::epoll_wait(m_epoll.Get(), events, 64, static_cast<int>(timeout.count()));
    for (int e = 0; e < count; ++e) {
      const int i = static_cast<int>(events[e].data.u32);
      char buffer[64 * 1024];
      const ssize_t n = ::recv(m_subscribers[static_cast<std::size_t>(i)].Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      // A closed or failed connection yields no deliveries and raises no error here; Measure
      // notices it when the slowest subscriber stops advancing.
      if (n <= 0) continue;
      std::string& partial = m_partial[static_cast<std::size_t>(i)];
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t at = 0;
      // TCP keeps no record boundaries, so only whole records are taken. With 120-byte records,
      // 300 buffered bytes give two deliveries and leave 60 bytes for the next read to complete.
      for (; partial.size() - at >= kRecordSize; at += kRecordSize) {
        ens::EnsMessage record;
        // Copied out because a record may start at any offset in the string, where reading it in
        // place could be misaligned.
        std::memcpy(&record, partial.data() + at, kRecordSize);
        got(i, ens::ReadText(record.eventValue));
      }
      // Erased once after the loop, so the remaining bytes are moved once for each read and not
      // once for each record.
      partial.erase(0, at);
    }
  }

  int subscribers() const override { return static_cast<int>(m_subscribers.size()); }

 private:
  static Fd Connect(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = test_support::Address("127.0.0.1", port);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      test_support::ThrowSystemError("connect");
    return fd;
  }
  // Publisher and subscribers put the same name and address in their records; only the type and
  // the value differ. A Subscribe carries an empty value.
  static ens::EnsMessage Record(ens::EnsMessageType type, const std::string& value) {
    return ens::MakeEnsMessage(type, kName, value.c_str(), test_support::Address("127.0.0.2", 8002));
  }

  Fd m_publisher;
  Fd m_epoll;
  std::vector<Fd> m_subscribers;
  std::vector<std::string> m_partial;
};

// NATS clients of the C library: subscribers spread over the nodes.
class NatsScenario : public Scenario {
 public:
  // The publisher is on node 0 and subscriber i on node i modulo the cluster's size: with three
  // nodes, subscriber 4 is on node 1. This matches how the federated scenario spreads its clients
  // over A, B and C.
  NatsScenario(const test_support::NatsCluster& cluster, int subscribers) {
    m_publisher = Connect(cluster.Url(0));
    // Non-blocking, because Poll reads it even after a timeout, when the counter is zero and a
    // blocking read would hang.
    m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    for (int i = 0; i < subscribers; ++i) {
      m_connections.push_back(Connect(cluster.Url(i % cluster.size())));
      // The library keeps this pointer for the callback. Each Closure is allocated on its own so
      // its address stays the same when m_closures grows.
      m_closures.push_back(std::make_unique<Closure>(Closure{this, i}));
      natsSubscription* subscription = nullptr;
      natsConnection_Subscribe(&subscription, m_connections.back(), "bench.x", &OnMessage, m_closures.back().get());
      m_subscriptions.push_back(subscription);
      // Waits for a round trip to this subscriber's own node, so that node has handled the
      // subscription. Whether the publisher's node knows of it yet is left to Warm.
      natsConnection_Flush(m_connections.back());
    }
  }
  // The library's handles are plain pointers that nothing else frees; subscriptions go before the
  // connections they were made on.
  ~NatsScenario() override {
    for (auto* s : m_subscriptions) natsSubscription_Destroy(s);
    for (auto* c : m_connections) natsConnection_Destroy(c);
    natsConnection_Destroy(m_publisher);
  }

  void Publish(const std::string& value) override {
    // The whole zero-filled buffer is sent whatever the value's length, so the size stays constant
    // and the zero after the value marks its end for OnMessage.
    char payload[136] = {};  // the federation's message size
    std::snprintf(payload, sizeof payload, "%s", value.c_str());
    natsConnection_Publish(m_publisher, "bench.x", payload, sizeof payload);
  }

  // Takes everything the library's threads have queued since the last call. The counter is read
  // before the queue is swapped: a message arriving in between is taken now and at worst causes
  // one empty wake-up. In the other order its signal could be cleared while it stayed queued until
  // the timeout.
  void Poll(std::chrono::milliseconds timeout, const std::function<void(int, const std::string&)>& got) override {
    test_support::WaitReadable(m_wake.Get(), timeout);
    std::uint64_t ignored;
    (void)!::read(m_wake.Get(), &ignored, sizeof ignored);
    std::vector<std::pair<int, std::string>> arrived;
    {
      std::lock_guard lock(m_mutex);
      // Swapping keeps the lock short, and got then runs without it, so the measurement's own work
      // does not hold up OnMessage.
      arrived.swap(m_arrived);
    }
    for (const auto& [i, value] : arrived) got(i, value);
  }

  int subscribers() const override { return static_cast<int>(m_connections.size()); }

 private:
  struct Closure {
    NatsScenario* scenario;
    int index;
  };
  static natsConnection* Connect(const std::string& url) {
    natsConnection* connection = nullptr;
    if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) throw std::runtime_error("cannot reach " + url);
    return connection;
  }
  // Runs on the library's threads, not the one that calls Poll, so it only queues the value under
  // the lock and signals m_wake.
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto* c = static_cast<Closure*>(closure);
    // Copies up to the first zero byte, dropping the padding, and does so before the message and
    // its data are destroyed.
    const std::string value(natsMsg_GetData(message));
    natsMsg_Destroy(message);
    std::lock_guard lock(c->scenario->m_mutex);
    c->scenario->m_arrived.emplace_back(c->index, value);
    const std::uint64_t one = 1;
    (void)!::write(c->scenario->m_wake.Get(), &one, sizeof one);
  }

  natsConnection* m_publisher = nullptr;
  std::vector<natsConnection*> m_connections;
  std::vector<natsSubscription*> m_subscriptions;
  std::vector<std::unique_ptr<Closure>> m_closures;
  Fd m_wake;
  std::mutex m_mutex;
  // Guarded by m_mutex: filled by OnMessage, emptied by Poll.
  std::vector<std::pair<int, std::string>> m_arrived;
};

struct Figures {
  double deliveriesPerSecond = 0;
  double p50Us = 0, p99Us = 0;
  // In the order of the pids given to Measure, which Print pairs with its names by position. Empty
  // if warming up failed.
  std::vector<double> cpuUsPerUpdate;  // per process watched
  bool complete = true;
};

// Waits until every subscriber has a probe, so interest is everywhere.
bool Warm(Scenario& s) {
  std::vector<bool> heard(static_cast<std::size_t>(s.subscribers()), false);
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    // A new probe each round, as one published before a subscription has reached the publisher's
    // server is not delivered to that subscriber later.
    s.Publish("w");
    s.Poll(50ms, [&](int i, const std::string&) { heard[static_cast<std::size_t>(i)] = true; });
    if (std::all_of(heard.begin(), heard.end(), [](bool b) { return b; })) {
      // Probes still under way are drained and dropped; otherwise they would be counted as
      // throughput deliveries and let a subscriber reach its total too early.
      const auto quiet = Clock::now() + 300ms;
      while (Clock::now() < quiet) s.Poll(50ms, [](int, const std::string&) {});
      return true;
    }
  }
  return false;
}

// Warms up, then measures throughput, then latency, on the same connections. The CPU readings
// enclose the throughput part only, so neither probes nor latency samples are in them.
Figures Measure(Scenario& s, const std::vector<pid_t>& watched) {
  Figures figures;
  if (!Warm(s)) {
    figures.complete = false;
    return figures;
  }
  const int n = s.subscribers();
  // Throughput: at most kWindow updates ahead of the slowest subscriber.
  std::vector<int> received(static_cast<std::size_t>(n), 0);
  // The window follows the subscriber furthest behind: with 500, 480 and 500 received, publishing
  // goes on until 980 are sent.
  auto slowest = [&] { return *std::min_element(received.begin(), received.end()); };
  auto count = [&](int i, const std::string&) { ++received[static_cast<std::size_t>(i)]; };
  std::vector<double> cpuBefore;
  for (pid_t pid : watched) cpuBefore.push_back(CpuSeconds(pid));
  const auto start = Clock::now();
  int sent = 0;
  auto last = Clock::now();
  while (slowest() < kThroughputUpdates) {
    while (sent < kThroughputUpdates && sent - slowest() < kWindow) s.Publish(std::to_string(sent++));
    const int before = slowest();
    s.Poll(10ms, count);
    // Only progress of the slowest subscriber resets the timer, so one that has lost an update
    // ends the run after 3 s even if the others received everything.
    if (slowest() != before) last = Clock::now();
    if (Clock::now() - last > 3s) {
      figures.complete = false;  // something was lost
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0;
  for (int r : received) total += r;
  // Summed over all subscribers: 3 subscribers with 20000 updates each in 0.5 s make 120000
  // deliveries/s.
  figures.deliveriesPerSecond = static_cast<double>(total) / seconds;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    // Per update published, not per delivery, so a server's figure includes the sends to all its
    // subscribers: 0.4 s of CPU over 20000 updates is 20 us.
    figures.cpuUsPerUpdate.push_back((CpuSeconds(watched[i]) - cpuBefore[i]) * 1e6 / kThroughputUpdates);
  }

  // Latency: one update at a time, each delivery's time from publish.
  std::vector<double> latencies;
  for (int sample = 0; sample < kLatencySamples; ++sample) {
    const std::int64_t sentNs = NowNs();
    // The value carries its own send time, so no table of sends is needed. The 't' sets it apart
    // from the warm-up's "w" and the throughput run's bare numbers.
    s.Publish("t" + std::to_string(sentNs));
    int got = 0;
    const auto deadline = Clock::now() + 2s;
    while (got < n && Clock::now() < deadline) {
      s.Poll(100ms, [&](int, const std::string& value) {
        // Throughput updates that arrive late, after a run that was broken off, are not samples.
        if (value.empty() || value[0] != 't') return;
        latencies.push_back(static_cast<double>(NowNs() - std::stoll(value.substr(1))) / 1000.0);
        ++got;
      });
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    figures.p50Us = latencies[latencies.size() / 2];
    // With 3 subscribers and 1000 samples there are 3000 latencies, and p99 is the one at index
    // 2970. The index stays below the size for any non-empty list.
    figures.p99Us = latencies[latencies.size() * 99 / 100];
  }
  return figures;
}

// Returns once the server reports it is ready and, if federated, that its link is up. An empty
// federation or keyFile leaves that option out.
std::unique_ptr<ChildProcess> Server(std::uint16_t port, const std::string& federation,
                                     const std::string& keyFile = "") {
  std::vector<std::string> argv{test_support::BuiltProgram("ens_server/ens-server"), "--no-directory"};
  // A queue limit no burst of the measurement reaches: every update counts;
  // every subscriber comes from 127.0.0.1.
  for (const std::string& word : {std::string("--ens-port"), std::to_string(port), std::string("--queue-limit"),
                                   std::string("100000"), std::string("--max-connections-per-address"),
                                   std::string("1000")}) {
    argv.push_back(word);
  }
  if (!federation.empty()) {
    argv.push_back("--federation");
    argv.push_back(federation);
  }
  if (!keyFile.empty()) {
    argv.push_back("--federation-key");
    argv.push_back(keyFile);
  }
  auto server = std::make_unique<ChildProcess>(argv);
  server->WaitForLog("ens-server: ready");
  if (!federation.empty()) server->WaitForLog("federation: link up");
  return server;
}

void Print(const char* what, int n, const Figures& f, const std::vector<std::string>& names) {
  std::printf("  %-34s N=%-4d %10.0f deliveries/s  p50 %7.1f us  p99 %7.1f us%s\n", what, n, f.deliveriesPerSecond,
              f.p50Us, f.p99Us, f.complete ? "" : "  (INCOMPLETE: deliveries missing)");
  std::printf("  %-34s        CPU per update:", "");
  // Stops at the shorter list, so a scenario that never warmed up prints no CPU figures.
  for (std::size_t i = 0; i < names.size() && i < f.cpuUsPerUpdate.size(); ++i) {
    std::printf(" %s %.1f us", names[i].c_str(), f.cpuUsPerUpdate[i]);
  }
  std::printf("\n");
}

// A fresh federation key, as `openssl rand -hex 32` would write it, in a
// file of the benchmark's own; removed when it goes.
struct KeyFile {
  KeyFile() {
    std::uint8_t key[32];
    if (::getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) test_support::ThrowSystemError("getrandom");
    // Holds 64 digits, a newline and a final zero. Each snprintf below writes two digits and a
    // zero that the next pair overwrites; the last zero gives way to the newline.
    char hex[2 * sizeof key + 2] = {};
    for (std::size_t i = 0; i < sizeof key; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    hex[2 * sizeof key] = '\n';
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char name[] = "/tmp/ens-federation-bench-XXXXXX";
    Fd fd(::mkstemp(name));
    if (!fd.IsOpen()) test_support::ThrowSystemError("mkstemp");
    path = name;
    ::fchmod(fd.Get(), 0600);
    if (::write(fd.Get(), hex, 2 * sizeof key + 1) != static_cast<ssize_t>(2 * sizeof key + 1))
      test_support::ThrowSystemError("write the key");
  }
  ~KeyFile() { ::unlink(path.c_str()); }
  std::string path;
};

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: ens_federation_bench [--key] [N...]\n"
        "Deliveries per second, latency and CPU per update from one publisher to N subscribers\n"
        "(default 3 30 300): through one ens-server, three federated through a NATS cluster\n"
        "(--key: also three with a federation key), and NATS alone.\n"
        "Run it inside the lab: lab/lab run -- ens_federation_bench\n");
    return 0;
  }
  std::vector<int> sizes;
  bool keyed = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--key") == 0) {
      keyed = true;
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {3, 30, 300};
  if (test_support::FindPeerProgram("nats-server").empty()) {
    std::fprintf(stderr, "%s\n", test_support::PeerProgramNotFound("nats-server").c_str());
    return 1;
  }

  // Declared before the servers so that it is destroyed after them; likewise the key file outlives
  // the servers started with it.
  test_support::NatsCluster cluster;
  if (!cluster.WaitFormed()) {
    std::fprintf(stderr, "the NATS cluster did not form\n");
    return 1;
  }
  auto single = Server(4010, "");
  auto a = Server(4001, cluster.Url(0));
  auto b = Server(4002, cluster.Url(1));
  auto c = Server(4003, cluster.Url(2));
  // Must keep the order of federatedNames, which also labels the keyed run.
  const std::vector<pid_t> federated{a->pid(), b->pid(), c->pid(), cluster.pid(0), cluster.pid(1), cluster.pid(2)};
  const std::vector<std::string> federatedNames{"A", "B", "C", "nats1", "nats2", "nats3"};
  std::optional<KeyFile> key;
  std::unique_ptr<ChildProcess> keyedA, keyedB, keyedC;
  std::vector<pid_t> keyedFederated;
  if (keyed) {
    key.emplace();
    keyedA = Server(4004, cluster.Url(0), key->path);
    keyedB = Server(4005, cluster.Url(1), key->path);
    keyedC = Server(4006, cluster.Url(2), key->path);
    keyedFederated = {keyedA->pid(), keyedB->pid(), keyedC->pid(), cluster.pid(0), cluster.pid(1), cluster.pid(2)};
  }

  std::printf(
      "federation benchmark: %d updates of %zu bytes per throughput run (at most %d in flight), "
      "%d one-at-a-time latency samples; cores to run on: %zu\n",
      kThroughputUpdates, kRecordSize, kWindow, kLatencySamples, AllowedCores().size());
  // Each scenario lives in its own block, so its connections are closed before the next one starts
  // and add no load to it. The servers run throughout.
  for (const int n : sizes) {
    {
      EnsScenario s(4010, std::vector<std::uint16_t>(static_cast<std::size_t>(n), 4010));
      Print("one ens-server", n, Measure(s, {single->pid()}), {"server"});
    }
    {
      std::vector<std::uint16_t> ports;
      // Ports 4001, 4002, 4003 in turn. The publisher is on 4001, so about two thirds of the
      // subscribers are reached across the federation.
      for (int i = 0; i < n; ++i) ports.push_back(static_cast<std::uint16_t>(4001 + i % 3));
      EnsScenario s(4001, ports);
      Print("federated A,B,C over 3 NATS nodes", n, Measure(s, federated), federatedNames);
    }
    if (keyed) {
      std::vector<std::uint16_t> ports;
      for (int i = 0; i < n; ++i) ports.push_back(static_cast<std::uint16_t>(4004 + i % 3));
      EnsScenario s(4004, ports);
      Print("the same, sealed with a key", n, Measure(s, keyedFederated), federatedNames);
    }
    {
      NatsScenario s(cluster, n);
      // Only the NATS servers are watched; the client library's own work is done in this process
      // and is not in the CPU figures.
      Print("NATS alone, 3 nodes", n, Measure(s, {cluster.pid(0), cluster.pid(1), cluster.pid(2)}),
            {"nats1", "nats2", "nats3"});
    }
  }
  return 0;
}
