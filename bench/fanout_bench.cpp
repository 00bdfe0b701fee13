// Fan-out benchmark: 120-byte records from one publisher per topic to many
// subscribers, through ens-server on K cores and, in the same run and with
// the same load generators, through Debian's nats-server (on the same K
// cores), mosquitto (one thread), K separate one-thread ens-servers (one per
// core) and a bare loopback sender that writes pre-built batches of records
// to the same kind of sockets with nothing to wait for: in batches of 512
// (the loopback limit) and in batches of the generators' window, the most a
// send can carry under this load (the window limit: the fair ceiling). The
// least server (least_server.h) is the least a server can do for the load,
// its records released as the publishers release them; its paced latency is
// the floor. Per row: the server's CPU split into user and kernel time, the
// generators' CPU and busiest thread (to show they are not the limit), and
// with --perf the server's top symbols. Prints figures; asserts nothing.
//
// Each load generator is a process of its own with one topic, one publisher
// and its share of the subscribers; the servers run on the first K cores this
// process may use and the generators on the others, so neither takes time
// from the other. Records per sendmsg are counted where they arrive (the data
// segments each subscriber's socket received under load), the same way for
// every server. Build it Release for figures, and run it inside the lab:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target ens_fanout_bench
//   lab/lab run -- build-release/bench/ens_fanout_bench
// With --flood N,...: each generator (1,000 subscribers) sends N publishes
// at once instead, nothing paced, against ens-server and nats-server on the
// same cores; each row says how many records arrived of those sent and the
// rate to the last arrival.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // tcp_info with the data segments counted
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/allowed_cores.h"
#include "bench/least_server.h"
#include "bench/load_setup.h"
#include "bench/wants_help.h"
#include "common/unique_fd.h"
#include "notification_core/wire_records.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"

extern char** environ;

namespace {

using common::UniqueFd;
using test_support::SendAll;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);
// ens-server's send buffer per connection (its default), which the bare
// loopback sender sets on its sockets too.
constexpr int kServerSendBuffer = 32 * 1024;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

enum class Protocol { Ens, Mqtt, Nats };

// --- the three wire forms ----------------------------------------------------

// Every measured record carries its publish time; warm-up ones say "w".
ens::EnsMessage TimedRecord(ens::EnsMessageType type, const std::string& topic, std::int64_t sentNs) {
  const std::string value = sentNs < 0 ? "w" : std::to_string(sentNs);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  return ens::MakeEnsMessage(type, topic.c_str(), value.c_str(), self);
}

void AppendRemainingLength(std::string& packet, std::size_t length) {
  do {
    std::uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    packet.push_back(static_cast<char>(byte));
  } while (length > 0);
}

void AppendString(std::string& body, const std::string& text) {
  body.push_back(static_cast<char>(text.size() >> 8));
  body.push_back(static_cast<char>(text.size() & 0xFF));
  body += text;
}

std::string MqttPacket(std::uint8_t header, const std::string& body) {
  std::string packet(1, static_cast<char>(header));
  AppendRemainingLength(packet, body.size());
  return packet + body;
}

std::string MqttConnect(const std::string& clientId) {
  std::string body;
  AppendString(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);     // keep-alive 0: none
  body.push_back(0);
  AppendString(body, clientId);
  return MqttPacket(0x10, body);
}

std::string MqttSubscribe(const std::string& topic) {
  std::string body;
  body.push_back(0);
  body.push_back(1);  // packet identifier 1
  AppendString(body, topic);
  body.push_back(0);  // QoS 0
  return MqttPacket(0x82, body);
}

std::string AsBytes(const ens::EnsMessage& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

constexpr const char* kNatsConnect = "CONNECT {\"verbose\":false,\"pedantic\":false,\"echo\":false}\r\n";

std::string HelloFor(Protocol protocol, const std::string& topic, int index) {
  switch (protocol) {
    case Protocol::Ens:
      return AsBytes(TimedRecord(ens::EnsMessageType::Subscribe, topic, -1));
    case Protocol::Mqtt:
      return MqttConnect("sub-" + std::to_string(index)) + MqttSubscribe(topic);
    case Protocol::Nats:
      return std::string(kNatsConnect) + "SUB " + topic + " 1\r\n";
  }
  return {};
}

std::string PublishFor(Protocol protocol, const std::string& topic, std::int64_t sentNs) {
  const std::string record = AsBytes(TimedRecord(ens::EnsMessageType::Publish, topic, sentNs));
  switch (protocol) {
    case Protocol::Ens:
      return record;
    case Protocol::Mqtt: {
      std::string body;
      AppendString(body, topic);
      return MqttPacket(0x30, body + record);
    }
    case Protocol::Nats:
      return "PUB " + topic + " " + std::to_string(record.size()) + "\r\n" + record + "\r\n";
  }
  return {};
}

// --- sockets -----------------------------------------------------------------

// Subscribers come from 40 loopback addresses so that tens of thousands of
// connections per run never run short of source ports.
// From 127.0.0.(first + index % 40); receiveBuffer 0: the kernel's default.
UniqueFd Connect(std::uint16_t port, int index, int first = 10, int receiveBuffer = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (receiveBuffer > 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(first + index % 40));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool ReadAll(int fd, void* into, std::size_t length) {
  auto* bytes = static_cast<char*>(into);
  while (length > 0) {
    const ssize_t n = ::read(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* from, std::size_t length) {
  const auto* bytes = static_cast<const char*>(from);
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Segments with data this socket has received: on loopback one per send
// that found room, so records over segments is records per sendmsg.
std::uint64_t DataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_data_segs_in;
}

// --- cores and CPU time ----------------------------------------------------

struct CpuTimes {
  double user = 0, system = 0;  // seconds
  double Total() const { return user + system; }
  CpuTimes operator-(const CpuTimes& other) const { return {user - other.user, system - other.system}; }
  CpuTimes& operator+=(const CpuTimes& other) {
    user += other.user;
    system += other.system;
    return *this;
  }
};

// utime and stime of a /proc/.../stat file: a process's, all its threads
// together, or one thread's (/proc/self/task/TID/stat).
CpuTimes CpuTimesOf(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  CpuTimes times;
  if (text.empty()) return times;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) times.user = static_cast<double>(std::atol(field.c_str())) / tick;
    if (i == 15) times.system = static_cast<double>(std::atol(field.c_str())) / tick;
  }
  return times;
}


void PinTo(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cores) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

std::string CoreList(const std::vector<int>& cores) {
  std::string text;
  for (const int cpu : cores) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

// --- subscribers ---------------------------------------------------------------

struct Subscriber {
  UniqueFd fd;
  std::string pending;  // bytes of a frame not yet whole
  bool warm = false;
};

// Reads a shard of one generator's subscribers on one thread.
class Receiver {
 public:
  Receiver(Protocol protocol, std::string topic, std::atomic<long>& delivered, std::atomic<long>& warmed)
      : m_protocol(protocol), m_topic(std::move(topic)), m_delivered(delivered), m_warmed(warmed) {}

  void Add(Subscriber* subscriber) { m_subscribers.push_back(subscriber); }

  void Start(bool measure) {
    m_measure = measure;
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    for (Subscriber* subscriber : m_subscribers) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = subscriber;
      ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, subscriber->fd.Get(), &event);
    }
    m_thread = std::thread([this] { Run(); });
  }

  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  // Latencies of the measured records, in nanoseconds; first and last arrival.
  std::vector<std::int64_t>& Latencies() { return m_latencies; }
  std::int64_t FirstNs() const { return m_firstNs; }
  std::int64_t LastNs() const { return m_lastNs; }
  // This thread's CPU time so far, or in all once it has ended.
  CpuTimes Cpu() const {
    if (m_ended) return m_cpuAtEnd;
    return CpuTimesOf("/proc/self/task/" + std::to_string(m_tid.load()) + "/stat");
  }

 private:
  void Run() {
    m_tid = static_cast<pid_t>(::gettid());
    std::vector<char> buffer(256 * 1024);
    epoll_event events[64];
    while (!m_stop) {
      const int count = ::epoll_wait(m_epoll.Get(), events, 64, 50);
      for (int i = 0; i < count; ++i) {
        auto* subscriber = static_cast<Subscriber*>(events[i].data.ptr);
        const ssize_t n = ::recv(subscriber->fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, subscriber->fd.Get(), nullptr);
          }
          continue;
        }
        if (subscriber->pending.empty()) {
          const std::size_t used = Parse(*subscriber, buffer.data(), static_cast<std::size_t>(n));
          subscriber->pending.assign(buffer.data() + used, static_cast<std::size_t>(n) - used);
        } else {
          subscriber->pending.append(buffer.data(), static_cast<std::size_t>(n));
          const std::size_t used = Parse(*subscriber, subscriber->pending.data(), subscriber->pending.size());
          subscriber->pending.erase(0, used);
        }
      }
    }
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    m_cpuAtEnd = {seconds(usage.ru_utime), seconds(usage.ru_stime)};
    m_ended = true;
  }

  // Counts the whole records in bytes; returns how many bytes they took.
  std::size_t Parse(Subscriber& subscriber, const char* bytes, std::size_t size) {
    std::size_t at = 0;
    const std::int64_t now = NowNs();
    long delivered = 0;
    for (;;) {
      const char* record = nullptr;  // the 120 bytes of an Update
      if (m_protocol == Protocol::Ens) {
        if (size - at < kRecordSize) break;
        record = bytes + at;
        at += kRecordSize;
      } else if (m_protocol == Protocol::Mqtt) {
        // Fixed header, remaining length, then for PUBLISH topic and payload.
        std::size_t length = 0, multiplier = 1, header = 1;
        bool whole = false;
        while (at + header < size && header <= 4) {
          const auto byte = static_cast<std::uint8_t>(bytes[at + header]);
          length += (byte & 0x7F) * multiplier;
          multiplier *= 128;
          ++header;
          if ((byte & 0x80) == 0) {
            whole = true;
            break;
          }
        }
        if (!whole || size - at < header + length) break;
        const auto type = static_cast<std::uint8_t>(bytes[at]) & 0xF0;
        if (type == 0x30 && length >= 2 + m_topic.size() + kRecordSize) record = bytes + at + header + 2 + m_topic.size();
        at += header + length;
      } else {
        // "MSG <subject> <sid> <length>\r\n<payload>\r\n"; PING wants a PONG.
        const char* end = static_cast<const char*>(::memmem(bytes + at, size - at, "\r\n", 2));
        if (end == nullptr) break;
        const std::size_t eol = static_cast<std::size_t>(end - bytes);
        if (eol - at > 4 && std::memcmp(bytes + at, "MSG ", 4) == 0) {
          std::size_t space = eol;
          while (space > at && bytes[space - 1] != ' ') --space;
          const std::size_t length = std::strtoul(bytes + space, nullptr, 10);
          if (size < eol + 2 + length + 2) break;
          if (length >= kRecordSize) record = bytes + eol + 2;
          at = eol + 2 + length + 2;
        } else {
          if (eol - at == 4 && std::memcmp(bytes + at, "PING", 4) == 0) SendAll(subscriber.fd.Get(), "PONG\r\n", 6);
          at = eol + 2;
        }
      }
      if (record == nullptr) continue;  // CONNACK, SUBACK, INFO
      const char* value = record + offsetof(ens::EnsMessage, eventValue);
      if (value[0] == 'w' && value[1] == '\0') {
        if (!subscriber.warm) {
          subscriber.warm = true;
          ++m_warmed;
        }
        continue;
      }
      if (m_measure) {
        char text[ens::kTextFieldSize];
        std::memcpy(text, value, sizeof text);
        text[sizeof text - 1] = '\0';
        m_latencies.push_back(now - std::strtoll(text, nullptr, 10));
      }
      ++delivered;
    }
    if (delivered) {
      if (m_firstNs == 0) m_firstNs = now;
      m_lastNs = now;
      m_delivered += delivered;
    }
    return at;
  }

  Protocol m_protocol;
  std::string m_topic;
  std::atomic<long>& m_delivered;
  std::atomic<long>& m_warmed;
  std::vector<Subscriber*> m_subscribers;
  UniqueFd m_epoll;
  std::thread m_thread;
  std::atomic<pid_t> m_tid{0};
  std::atomic<bool> m_ended{false};
  CpuTimes m_cpuAtEnd;
  std::atomic<bool> m_stop{false};
  bool m_measure = false;
  std::vector<std::int64_t> m_latencies;
  std::int64_t m_firstNs = 0;
  std::int64_t m_lastNs = 0;
};

// --- a load generator: one topic, its publisher and its subscribers ----------

struct GeneratorPlan {
  Protocol protocol = Protocol::Ens;
  std::uint16_t port = 0;
  std::string topic;
  int subscribers = 0;
  int firstIndex = 0;  // of its subscribers among all, for their addresses
  long loadedPublishes = 0;
  int pacedPublishes = 0;
  long loopbackRecords = 0;  // > 0: no publisher; this many records per subscriber arrive
  bool flood = false;        // the loaded publishes all at once, with nothing to wait for
  std::vector<int> cores;
};

struct LoadedReport {
  int ok = 0;
  std::int64_t startNs = 0, endNs = 0;
  long delivered = 0;
  std::uint64_t segments = 0;  // data segments the subscribers received meanwhile
  double cpuSeconds = 0;       // the generator's, all its threads
  double busiestSeconds = 0;   // its busiest receiving thread's
};

struct PacedReport {
  int ok = 0;
  long samples = 0;  // followed by that many latencies in nanoseconds
};

// Publishes a generator may have in flight: enough to keep a server busy
// without letting anything queue unbounded.
long PublishWindow(long subscribers) { return std::clamp<long>(40000 / subscribers, 4, 1000); }

class Generator {
 public:
  explicit Generator(const GeneratorPlan& plan) : m_plan(plan) {}

  // Runs in the generator's process: connects, warms up, reports ready,
  // then runs each phase the orchestrator asks for.
  int Main(int commands, int reports) {
    PinTo(m_plan.cores);
    // Its naps while it waits for its window last what they say, not 50 us more.
    ::prctl(PR_SET_TIMERSLACK, 1);
    const char ready = Prepare() ? 'R' : 'F';
    if (!WriteAll(reports, &ready, 1)) return 1;
    if (ready != 'R') return 1;
    char command = 0;
    while (ReadAll(commands, &command, 1)) {
      if (command == 'L') {
        const std::uint64_t segmentsBefore = SegmentsIn();
        const CpuTimes cpuBefore = CpuTimesOf("/proc/self/stat");
        std::vector<CpuTimes> threadsBefore;
        for (auto& receiver : m_receivers) threadsBefore.push_back(receiver->Cpu());
        LoadedReport report = m_plan.loopbackRecords > 0 ? AwaitLoopback() : m_plan.flood ? Flooded() : Loaded();
        report.segments = SegmentsIn() - segmentsBefore;
        report.cpuSeconds = (CpuTimesOf("/proc/self/stat") - cpuBefore).Total();
        for (std::size_t i = 0; i < m_receivers.size(); ++i) {
          report.busiestSeconds = std::max(report.busiestSeconds, (m_receivers[i]->Cpu() - threadsBefore[i]).Total());
        }
        if (!WriteAll(reports, &report, sizeof report)) return 1;
      } else if (command == 'P') {
        std::vector<std::int64_t> latencies;
        PacedReport report;
        report.ok = Paced(latencies) ? 1 : 0;
        report.samples = static_cast<long>(latencies.size());
        if (!WriteAll(reports, &report, sizeof report) ||
            !WriteAll(reports, latencies.data(), latencies.size() * sizeof latencies[0])) {
          return 1;
        }
      } else {
        break;
      }
    }
    for (auto& receiver : m_receivers) receiver->Stop();
    return 0;
  }

 private:
  bool Prepare() {
    // A receiving thread per 80 subscribers, up to 4: at a thousand
    // subscribers over 6 generators one thread alone took 0.7 of a core
    // under ens-server on 8 cores, near being the limit itself.
    const int threads = std::clamp(m_plan.subscribers / 80, 1, 4);
    m_subscribers.resize(static_cast<std::size_t>(m_plan.subscribers));
    for (int i = 0; i < m_plan.subscribers; ++i) {
      Subscriber& subscriber = m_subscribers[static_cast<std::size_t>(i)];
      subscriber.fd = Connect(m_plan.port, m_plan.firstIndex + i + 1);
      if (!subscriber.fd.IsOpen()) return false;
      const std::string hello = HelloFor(m_plan.protocol, m_plan.topic, m_plan.firstIndex + i);
      if (!SendAll(subscriber.fd.Get(), hello.data(), hello.size())) return false;
    }
    StartReceivers(threads, false);
    if (m_plan.loopbackRecords > 0) return true;

    m_publisher = Connect(m_plan.port, m_plan.firstIndex);
    if (!m_publisher.IsOpen()) return false;
    if (m_plan.protocol == Protocol::Mqtt) {
      const std::string connect = MqttConnect("publisher-" + m_plan.topic);
      char connack[4];
      if (!SendAll(m_publisher.Get(), connect.data(), connect.size()) ||
          ::recv(m_publisher.Get(), connack, sizeof connack, MSG_WAITALL) != 4 || connack[0] != 0x20) {
        return false;
      }
    } else if (m_plan.protocol == Protocol::Nats) {
      if (!SendAll(m_publisher.Get(), kNatsConnect, std::strlen(kNatsConnect))) return false;
    }
    return WarmUp();
  }

  std::uint64_t SegmentsIn() const {
    std::uint64_t segments = 0;
    for (const Subscriber& subscriber : m_subscribers) segments += DataSegmentsIn(subscriber.fd.Get());
    return segments;
  }

  void StartReceivers(int threads, bool measure) {
    for (auto& receiver : m_receivers) receiver->Stop();
    m_receivers.clear();
    for (int i = 0; i < threads; ++i) {
      m_receivers.push_back(std::make_unique<Receiver>(m_plan.protocol, m_plan.topic, m_delivered, m_warmed));
    }
    for (std::size_t i = 0; i < m_subscribers.size(); ++i) m_receivers[i % m_receivers.size()]->Add(&m_subscribers[i]);
    for (auto& receiver : m_receivers) receiver->Start(measure);
  }

  bool Publish(std::int64_t sentNs) {
    const std::string packet = PublishFor(m_plan.protocol, m_plan.topic, sentNs);
    return SendAll(m_publisher.Get(), packet.data(), packet.size());
  }

  // Subscriptions are in place once every subscriber has seen a warm-up
  // record. The next one goes out only when the last has stopped spreading,
  // so no backlog is built that would inflate the server's memory.
  bool WarmUp() {
    const auto deadline = Clock::now() + 60s;
    while (m_warmed.load() < m_plan.subscribers && Clock::now() < deadline) {
      if (!Publish(-1)) return false;
      long seen = m_warmed.load();
      auto lastChange = Clock::now();
      while (m_warmed.load() < m_plan.subscribers && Clock::now() - lastChange < 200ms) {
        std::this_thread::sleep_for(5ms);
        if (m_warmed.load() != seen) {
          seen = m_warmed.load();
          lastChange = Clock::now();
        }
      }
    }
    std::this_thread::sleep_for(300ms);  // let the last warm-up records drain
    return m_warmed.load() == m_plan.subscribers;
  }

  // Waits until `delivered` records have arrived; false when deliveries
  // stalled for 10 s (records went missing). It naps rather than spins: a
  // spinning publisher would take its receivers' core.
  bool AwaitDelivered(long delivered) {
    long last = m_delivered.load();
    auto lastProgress = Clock::now();
    while (m_delivered.load() < delivered) {
      const long now = m_delivered.load();
      if (now != last) {
        last = now;
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress > 10s) {
        return false;
      }
      std::this_thread::sleep_for(20us);
    }
    return true;
  }

  // As fast as the server takes them, with at most `window` publishes in
  // flight: enough to keep it busy without letting anything queue unbounded.
  // Those the window lets go together leave in one write (up to
  // kPublishesPerWrite), or a publisher writing one record per system call
  // would be the limit at a hundred subscribers, whatever the server.
  LoadedReport Loaded() {
    constexpr long kPublishesPerWrite = 16;
    LoadedReport report;
    const long count = m_plan.subscribers;
    const long window = PublishWindow(count);
    m_delivered = 0;
    report.startNs = NowNs();
    std::string packets;
    for (long k = 0; k < m_plan.loadedPublishes;) {
      if (!AwaitDelivered((k - window) * count + 1)) return report;
      // Publish j may go once (j - window) * count + 1 records have arrived.
      const long delivered = m_delivered.load();
      const long last = delivered > 0 ? (delivered - 1) / count + window : window - 1;
      const long burst = std::min({last - k + 1, kPublishesPerWrite, m_plan.loadedPublishes - k});
      packets.clear();
      for (long j = 0; j < burst; ++j) packets += PublishFor(m_plan.protocol, m_plan.topic, NowNs());
      if (!SendAll(m_publisher.Get(), packets.data(), packets.size())) return report;
      k += burst;
    }
    if (!AwaitDelivered(m_plan.loadedPublishes * count)) return report;
    report.endNs = NowNs();
    report.delivered = m_delivered.load();
    report.ok = 1;
    return report;
  }

  // Every publish as fast as the publisher's socket takes them, then waits
  // until all have arrived or none has for 10 s: the rate runs to the last
  // arrival, and what never came is counted by the orchestrator.
  LoadedReport Flooded() {
    constexpr long kPublishesPerWrite = 64;
    LoadedReport report;
    m_delivered = 0;
    report.startNs = NowNs();
    std::string packets;
    for (long k = 0; k < m_plan.loadedPublishes; k += kPublishesPerWrite) {
      packets.clear();
      const std::int64_t now = NowNs();
      for (long j = k; j < std::min(k + kPublishesPerWrite, m_plan.loadedPublishes); ++j) {
        packets += PublishFor(m_plan.protocol, m_plan.topic, now);
      }
      if (!SendAll(m_publisher.Get(), packets.data(), packets.size())) return report;
    }
    AwaitDelivered(m_plan.loadedPublishes * m_plan.subscribers);
    for (auto& receiver : m_receivers) {
      receiver->Stop();
      report.endNs = std::max(report.endNs, receiver->LastNs());
    }
    report.delivered = m_delivered.load();
    report.ok = 1;
    return report;
  }

  LoadedReport AwaitLoopback() {
    LoadedReport report;
    const long total = m_plan.loopbackRecords * m_plan.subscribers;
    if (!AwaitDelivered(total)) return report;
    report.startNs = INT64_MAX;
    for (auto& receiver : m_receivers) {
      receiver->Stop();
      if (receiver->FirstNs() != 0) report.startNs = std::min(report.startNs, receiver->FirstNs());
      report.endNs = std::max(report.endNs, receiver->LastNs());
    }
    report.delivered = m_delivered.load();
    report.ok = 1;
    return report;
  }

  // One publish at a time: the next goes once the last has reached everyone.
  bool Paced(std::vector<std::int64_t>& latencies) {
    StartReceivers(static_cast<int>(m_receivers.size()), true);
    m_delivered = 0;
    const long count = m_plan.subscribers;
    bool ok = true;
    for (int k = 0; k < m_plan.pacedPublishes && ok; ++k) {
      ok = Publish(NowNs()) && AwaitDelivered((k + 1) * count);
    }
    for (auto& receiver : m_receivers) {
      receiver->Stop();
      auto& part = receiver->Latencies();
      latencies.insert(latencies.end(), part.begin(), part.end());
    }
    return ok;
  }

  GeneratorPlan m_plan;
  std::vector<Subscriber> m_subscribers;
  std::vector<std::unique_ptr<Receiver>> m_receivers;
  UniqueFd m_publisher;
  std::atomic<long> m_delivered{0};
  std::atomic<long> m_warmed{0};
};

// --- the bare loopback sender ------------------------------------------------

// Accepts `connections` subscribers, sets their sockets up as ens-server does
// (TCP_NODELAY, the same send buffer), and once told to go writes `records`
// pre-built records to each in sends of `batch` records, from one thread per
// server core, pinned to the server's cores as the server is. A socket that
// is full waits for epoll to report room; nothing is retried in vain. No
// publisher to wait for, no routing, no queues: the kernel's and the
// receivers' part alone, so no server can deliver more on these sockets.
int LoopbackSenderMain(std::uint16_t port, int connections, long records, int batch, int sendBuffer,
                       const std::vector<int>& cores, int commands, int reports) {
  PinTo(cores);
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), SOMAXCONN) != 0) {
    return 1;
  }
  char ready = 'R';
  if (!WriteAll(reports, &ready, 1)) return 1;
  std::vector<std::vector<UniqueFd>> shares(cores.size());
  for (int i = 0; i < connections; ++i) {
    UniqueFd fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.IsOpen()) return 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    shares[static_cast<std::size_t>(i) % shares.size()].push_back(std::move(fd));
  }
  std::string prebuilt;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  const std::string one = AsBytes(ens::MakeEnsMessage(ens::EnsMessageType::Update, "loopback", "0", self));
  for (int i = 0; i < batch; ++i) prebuilt += one;
  const std::size_t total = static_cast<std::size_t>(records) * kRecordSize;

  char go = 0;
  if (!ReadAll(commands, &go, 1)) return 1;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < shares.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<UniqueFd>& mine = shares[t];
      std::vector<std::size_t> left(mine.size(), total);
      // Edge-triggered: a socket is waited for only once a send found it full.
      UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
      for (std::size_t i = 0; i < mine.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLET;
        event.data.u64 = i;
        ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, mine[i].Get(), &event);
      }
      std::vector<std::size_t> writable(mine.size()), next;
      for (std::size_t i = 0; i < mine.size(); ++i) writable[i] = i;
      std::vector<bool> full(mine.size(), false);
      std::size_t unfinished = mine.size();
      std::vector<epoll_event> events(256);
      while (unfinished > 0) {
        // One batch to each writable socket in turn.
        next.clear();
        for (const std::size_t i : writable) {
          // Resume where a short send stopped, at the same place in the batch.
          const std::size_t offset = (total - left[i]) % prebuilt.size();
          const std::size_t length = std::min(left[i], prebuilt.size() - offset);
          const ssize_t sent = ::send(mine[i].Get(), prebuilt.data() + offset, length, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            full[i] = true;
            continue;
          }
          if (sent <= 0) {
            left[i] = 0;
          } else {
            left[i] -= static_cast<std::size_t>(sent);
          }
          if (left[i] == 0) {
            --unfinished;
          } else if (static_cast<std::size_t>(sent) < length) {
            full[i] = true;
          } else {
            next.push_back(i);
          }
        }
        writable.swap(next);
        if (unfinished == 0) break;
        // Collect the full ones that have room again; wait only when none is writable.
        const int count = ::epoll_wait(epoll.Get(), events.data(), static_cast<int>(events.size()),
                                       writable.empty() ? 100 : 0);
        for (int e = 0; e < count; ++e) {
          const auto i = static_cast<std::size_t>(events[static_cast<std::size_t>(e)].data.u64);
          if (full[i] && left[i] > 0) {
            full[i] = false;
            writable.push_back(i);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Stay until told to finish, so memory and CPU can still be read.
  ReadAll(commands, &go, 1);
  return 0;
}

// --- processes -------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  UniqueFd commands;  // to the child
  UniqueFd reports;   // from the child
  std::string log;    // a server's standard error, when it has one

  Child() = default;
  Child(Child&& other) noexcept
      : pid(std::exchange(other.pid, -1)),
        commands(std::move(other.commands)),
        reports(std::move(other.reports)),
        log(std::move(other.log)) {}
  Child& operator=(Child&&) = delete;
  ~Child() { Stop(); }

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  // User and system CPU time of all its threads so far.
  CpuTimes Cpu() const { return CpuTimesOf("/proc/" + std::to_string(pid) + "/stat"); }

  // Resident memory in KiB ("VmRSS:" now, "VmHWM:" the peak of its life).
  long Memory(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
  }
};

// Runs body in a forked child with two pipes to it; the child ends with it.
template <class Body>
std::optional<Child> Fork(Body body) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return std::nullopt;
  }
  const pid_t parent = ::getpid();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGTERM, SIG_DFL);
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(body(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  Child child;
  child.pid = pid;
  child.commands.Reset(down[1]);
  child.reports.Reset(up[0]);
  return child;
}

// Starts a server program on the given cores, its standard error to logPath.
std::optional<Child> StartServer(std::vector<std::string> command, const std::vector<int>& cores,
                                 const std::string& logPath, const std::vector<std::string>& environment,
                                 std::uint16_t port) {
  auto child = Fork([&](int, int) {
    PinTo(cores);
    for (const auto& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    const int quiet = ::open("/dev/null", O_WRONLY);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(log >= 0 ? log : quiet, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), environ);
    return 127;
  });
  if (!child) return std::nullopt;
  child->log = logPath;
  for (int i = 0; i < 200; ++i) {  // up to 10 s for its port to open
    if (Connect(port, 0).IsOpen()) return child;
    int status = 0;
    if (::waitpid(child->pid, &status, WNOHANG) == child->pid) {
      child->pid = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Samples one process with `perf record` (Debian's linux-perf) from its
// construction until TopSymbols, which says where that process's time went.
class Profiler {
 public:
  Profiler(pid_t target, std::string dataPath) : m_path(std::move(dataPath)) {
    std::fflush(stdout);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      const std::string pid = std::to_string(target);
      ::execlp("perf", "perf", "record", "-q", "-g", "-F", "997", "-p", pid.c_str(), "-o", m_path.c_str(), nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(200ms);  // perf attaches before the load starts
  }
  ~Profiler() { Stop(); }
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // The `count` symbols with the most samples, one per line, with their share.
  std::string TopSymbols(int count) {
    Stop();
    const std::string command =
        "perf report -i '" + m_path + "' --stdio --no-children --sort dso,sym -q 2>/dev/null | awk 'NF && ++n <= " +
        std::to_string(count) + "'";
    FILE* report = ::popen(command.c_str(), "r");
    if (report == nullptr) return {};
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, report) != nullptr) text += std::string("      ") + line;
    ::pclose(report);
    return text;
  }

 private:
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGINT);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  std::string m_path;
  pid_t m_pid = -1;
};

// --- one measured configuration ---------------------------------------------

// EnsWatched: ens-server with its live view on, and watchers of /events
// that never read.
enum class Kind { Ens, EnsWatched, Shards, Nats, Mosquitto, Loopback, Window, Ceiling };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Ens: return "ens-server";
    case Kind::EnsWatched: return "ens-server, stalled view";
    case Kind::Shards: return "ens x K (1 thread each)";
    case Kind::Nats: return "nats-server";
    case Kind::Mosquitto: return "mosquitto";
    case Kind::Loopback: return "loopback limit";
    case Kind::Window: return "window limit";
    case Kind::Ceiling: return "least server";
  }
  return "";
}

struct Setup {
  std::string server;
  std::vector<std::string> serverArgs;
  bool serverHasThreads = false;
  std::string nats;
  std::string mosquitto;
  std::string folder;
  int generators = 6;
  long deliveries = 2000000;
  int loopbackBatch = 512;  // records per send: ens-server's most per sendmsg
  int stalledWatchers = 0;  // for Kind::EnsWatched
  std::string perfFolder;   // not empty: each server is sampled by perf record under load
  long flood = 0;           // > 0: each generator floods this many publishes (Flooded), nothing paced
};

constexpr std::uint16_t kViewPort = 8090;

// A watcher of the live view's stream that reads the answer's first bytes
// (so the server has taken it as a watcher) and then nothing, ever.
UniqueFd StalledWatcher(int index) {
  UniqueFd fd = Connect(kViewPort, index, 60, 4096);
  if (!fd.IsOpen()) return fd;
  const char request[] = "GET /events HTTP/1.0\r\n\r\n";
  char status[16] = {};
  if (!WriteAll(fd.Get(), request, sizeof request - 1) || !ReadAll(fd.Get(), status, sizeof status - 1) ||
      std::strncmp(status, "HTTP/1.0 200", 12) != 0) {
    return UniqueFd();
  }
  return fd;
}

struct Result {
  bool ok = false;
  std::string note;
  double rate = 0;             // deliveries per second under load
  double pacedP50 = 0, pacedP99 = 0;  // milliseconds
  double rssMiB = 0;           // peak, all server processes together
  double perSegment = 0;       // records per data segment under load (per sendmsg, on loopback)
  double cpuNsPerDelivery = 0;
  double cpuShare = 0;         // server CPU time over wall time under load, in cores
  double userShare = 0;        // of the server's CPU time, the part in user space
  double generatorShare = 0;   // generators' CPU time over wall time under load, in cores
  double busiestShare = 0;     // the busiest receiving thread's, over its generator's wall time
  std::string profile;         // perf report's top symbols, when sampled
  long delivered = 0, expected = 0;
  double seconds = 0;       // under load, to the last arrival
  double firstSeconds = 0;  // to the last arrival of the generator done first
};

double Percentile(std::vector<std::int64_t>& samples, double fraction) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return static_cast<double>(samples[index]) / 1e6;
}

Result Measure(const Setup& setup, Kind kind, int cores, int subscribers, const std::vector<int>& serverCores,
               const std::vector<int>& generatorCores) {
  Result result;
  const Protocol protocol = kind == Kind::Nats ? Protocol::Nats : kind == Kind::Mosquitto ? Protocol::Mqtt : Protocol::Ens;
  const int generators = std::min(setup.generators, subscribers);
  const long perSubscriber = std::max<long>(setup.deliveries / subscribers, 50);

  // The servers.
  std::vector<Child> servers;
  std::vector<std::uint16_t> ports;
  const std::string log = setup.folder + "/server";
  std::vector<UniqueFd> watchers;
  if (kind == Kind::Ens || kind == Kind::EnsWatched || kind == Kind::Shards) {
    const int count = kind == Kind::Shards ? cores : 1;
    for (int i = 0; i < count; ++i) {
      const auto port = static_cast<std::uint16_t>(4000 + i);
      // Its subscribers come from 40 addresses: the per-address limit is
      // lifted. The queues keep their defaults: a subscriber that reads
      // gets every update.
      std::vector<std::string> command = {setup.server, "--no-directory", "--ens-port", std::to_string(port),
                                          "--max-connections-per-address", "100000"};
      if (setup.serverHasThreads) {
        command.push_back("--threads");
        command.push_back(kind == Kind::Shards ? "1" : std::to_string(cores));
      }
      if (kind == Kind::EnsWatched) {
        command.insert(command.end(), {"--http", "127.0.0.1:" + std::to_string(kViewPort), "--max-watchers",
                                       std::to_string(setup.stalledWatchers)});
      }
      command.insert(command.end(), setup.serverArgs.begin(), setup.serverArgs.end());
      const std::vector<int> mine = kind == Kind::Shards ? std::vector<int>{serverCores[static_cast<std::size_t>(i)]} : serverCores;
      auto server = StartServer(command, mine, log + std::to_string(i) + ".log", {}, port);
      if (!server) {
        result.note = "ens-server did not start";
        return result;
      }
      servers.push_back(std::move(*server));
      ports.push_back(port);
    }
    for (int w = 0; kind == Kind::EnsWatched && w < setup.stalledWatchers; ++w) {
      watchers.push_back(StalledWatcher(w));
      if (!watchers.back().IsOpen()) {
        result.note = "a watcher of the live view was not taken";
        return result;
      }
    }
  } else if (kind == Kind::Nats) {
    // Go's scheduler sizes itself from the cores it may use; say so outright.
    auto server = StartServer({setup.nats, "-a", "127.0.0.1", "-p", "4222"}, serverCores, log + ".log",
                              {"GOMAXPROCS=" + std::to_string(cores)}, 4222);
    if (!server) {
      result.note = "nats-server did not start";
      return result;
    }
    servers.push_back(std::move(*server));
    ports.push_back(4222);
  } else if (kind == Kind::Mosquitto) {
    const std::string config = setup.folder + "/mosquitto.conf";
    std::ofstream(config) << "listener 1883 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                          << "persistence false\nlog_dest none\n";
    auto server = StartServer({setup.mosquitto, "-c", config}, serverCores, log + ".log", {}, 1883);
    if (!server) {
      result.note = "mosquitto did not start";
      return result;
    }
    servers.push_back(std::move(*server));
    ports.push_back(1883);
  } else if (kind == Kind::Loopback || kind == Kind::Window) {
    // The window limit sends what a publisher may have in flight: the most
    // records a server's send can carry under this load.
    const int batch = kind == Kind::Window ? static_cast<int>(PublishWindow(std::max(1, subscribers / generators)))
                                           : setup.loopbackBatch;
    auto sender = Fork([&](int commands, int reports) {
      return LoopbackSenderMain(4100, subscribers, perSubscriber, batch, kServerSendBuffer, serverCores, commands,
                                reports);
    });
    char ready = 0;
    if (!sender || !ReadAll(sender->reports.Get(), &ready, 1)) {
      result.note = "the loopback sender did not start";
      return result;
    }
    servers.push_back(std::move(*sender));
    ports.push_back(4100);
  }
  if (kind == Kind::Ceiling) {
    const long records = perSubscriber + 1000 + 100000;  // loaded, paced, and warm-up to spare
    auto ceiling = Fork([&](int commands, int reports) {
      return least_server::Main(4200, records, kServerSendBuffer, serverCores, commands, reports);
    });
    char ready = 0;
    if (!ceiling || !ReadAll(ceiling->reports.Get(), &ready, 1)) {
      result.note = "the least server did not start";
      return result;
    }
    servers.push_back(std::move(*ceiling));
    ports.push_back(4200);
  }

  // The generators, each with one topic and its share of the subscribers.
  std::vector<Child> children;
  int first = 0;
  for (int g = 0; g < generators; ++g) {
    GeneratorPlan plan;
    plan.protocol = protocol;
    plan.port = ports[static_cast<std::size_t>(g) % ports.size()];
    plan.topic = "load" + std::to_string(g);
    plan.subscribers = subscribers / generators + (g < subscribers % generators ? 1 : 0);
    plan.firstIndex = first;
    first += plan.subscribers + 1;
    plan.loadedPublishes = perSubscriber;
    plan.pacedPublishes = subscribers >= 10000 ? 50 : subscribers >= 1000 ? 200 : 1000;
    plan.loopbackRecords = kind == Kind::Loopback || kind == Kind::Window ? perSubscriber : 0;
    if (setup.flood > 0) {
      plan.flood = true;
      plan.loadedPublishes = setup.flood;
    }
    result.expected += plan.loadedPublishes * plan.subscribers;
    plan.cores = generatorCores;
    auto child = Fork([plan](int commands, int reports) { return Generator(plan).Main(commands, reports); });
    if (!child) {
      result.note = "could not start a generator";
      return result;
    }
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    char ready = 0;
    if (!ReadAll(child.reports.Get(), &ready, 1) || ready != 'R') {
      result.note = "a generator could not connect and reach all its subscribers";
      return result;
    }
  }

  // Loaded.
  std::vector<std::unique_ptr<Profiler>> profilers;
  if (!setup.perfFolder.empty()) {
    for (const auto& server : servers) {
      profilers.push_back(std::make_unique<Profiler>(server.pid, setup.perfFolder + "/" + std::to_string(cores) + "-" +
                                                                     std::to_string(subscribers) + "-" +
                                                                     std::to_string(static_cast<int>(kind)) + ".data"));
    }
  }
  CpuTimes cpuBefore;
  for (const auto& server : servers) cpuBefore += server.Cpu();
  for (auto& child : children) WriteAll(child.commands.Get(), "L", 1);
  if (kind == Kind::Loopback || kind == Kind::Window) WriteAll(servers[0].commands.Get(), "G", 1);
  std::int64_t start = INT64_MAX, end = 0, firstEnd = INT64_MAX;
  long delivered = 0;
  std::uint64_t segments = 0;
  double generatorCpu = 0;
  for (auto& child : children) {
    LoadedReport report;
    if (!ReadAll(child.reports.Get(), &report, sizeof report) || !report.ok) {
      result.note = "records were lost under load";
      return result;
    }
    start = std::min(start, report.startNs);
    end = std::max(end, report.endNs);
    firstEnd = std::min(firstEnd, report.endNs);
    delivered += report.delivered;
    segments += report.segments;
    generatorCpu += report.cpuSeconds;
    const double wall = static_cast<double>(report.endNs - report.startNs) / 1e9;
    if (wall > 0) result.busiestShare = std::max(result.busiestShare, report.busiestSeconds / wall);
  }
  CpuTimes serverCpu;
  for (const auto& server : servers) serverCpu += server.Cpu();
  serverCpu = serverCpu - cpuBefore;
  for (auto& profiler : profilers) result.profile += profiler->TopSymbols(6);
  profilers.clear();
  const double cpu = serverCpu.Total();
  if (cpu > 0) result.userShare = serverCpu.user / cpu;
  const double seconds = static_cast<double>(end - start) / 1e9;
  result.generatorShare = generatorCpu / seconds;
  result.rate = static_cast<double>(delivered) / seconds;
  result.cpuNsPerDelivery = cpu * 1e9 / static_cast<double>(delivered);
  result.cpuShare = cpu / seconds;
  if (segments > 0) result.perSegment = static_cast<double>(delivered) / static_cast<double>(segments);
  result.delivered = delivered;
  result.seconds = seconds;
  result.firstSeconds = static_cast<double>(firstEnd - start) / 1e9;

  // Paced, where there is a publisher.
  if (kind != Kind::Loopback && kind != Kind::Window && setup.flood == 0) {
    std::vector<std::int64_t> latencies;
    for (auto& child : children) WriteAll(child.commands.Get(), "P", 1);
    for (auto& child : children) {
      PacedReport report;
      if (!ReadAll(child.reports.Get(), &report, sizeof report)) report.ok = 0;
      std::vector<std::int64_t> part(static_cast<std::size_t>(report.ok ? report.samples : 0));
      if (!report.ok || !ReadAll(child.reports.Get(), part.data(), part.size() * sizeof part[0])) {
        result.note = "records were lost one publish at a time";
        return result;
      }
      latencies.insert(latencies.end(), part.begin(), part.end());
    }
    result.pacedP50 = Percentile(latencies, 0.50);
    result.pacedP99 = Percentile(latencies, 0.99);
  }
  for (const auto& server : servers) result.rssMiB += static_cast<double>(server.Memory("VmHWM:")) / 1024.0;

  for (auto& child : children) WriteAll(child.commands.Get(), "Q", 1);
  children.clear();  // ends and reaps the generators
  if (kind == Kind::Loopback || kind == Kind::Window) WriteAll(servers[0].commands.Get(), "Q", 1);
  for (auto& server : servers) server.Stop();
  result.ok = true;
  return result;
}

std::string Here() {
  char path[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

bool Mentions(const std::string& program, const char* word) {
  const std::string command = "'" + program + "' --help 2>/dev/null";
  FILE* help = ::popen(command.c_str(), "r");
  if (help == nullptr) return false;
  std::string text;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, help) != nullptr) text += chunk;
  ::pclose(help);
  return text.find(word) != std::string::npos;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) values.push_back(std::atoi(item.c_str()));
  return values;
}

void PrintRow(Kind kind, int k, int n, const Result& r) {
  if (!r.ok) {
    std::printf("%2d %6d  %-24s failed: %s\n", k, n, KindName(kind), r.note.c_str());
  } else {
    char latency[64] = "        -         -";
    if (kind != Kind::Loopback && kind != Kind::Window) std::snprintf(latency, sizeof latency, "%9.2f %9.2f", r.pacedP50, r.pacedP99);
    char perCall[16] = "   -";
    if (r.perSegment > 0) std::snprintf(perCall, sizeof perCall, "%6.1f", r.perSegment);
    std::printf("%2d %6d  %-24s %12.0f %s %8.1f %8s %8.0f %6.2f %5.0f %5.2f %5.2f\n", k, n, KindName(kind), r.rate,
                latency, r.rssMiB, perCall, r.cpuNsPerDelivery, r.cpuShare, 100 * r.userShare, r.generatorShare,
                r.busiestShare);
    std::printf("%s", r.profile.c_str());
  }
  std::fflush(stdout);
}

void PrintFloodRow(Kind kind, int k, int generators, long flood, const Result& r, const std::optional<Result>& nats) {
  std::printf("%2d %4d x %6ld  %-12s", k, generators, flood, KindName(kind));
  if (!r.ok) {
    std::printf(" failed: %s\n", r.note.c_str());
  } else {
    std::printf(" %6.1f M of %6.1f M%s %7.2f M/s %5.2f-%5.2f s %8.1f", static_cast<double>(r.delivered) / 1e6,
                static_cast<double>(r.expected) / 1e6, r.delivered == r.expected ? "  " : " !", r.rate / 1e6,
                r.firstSeconds, r.seconds, r.rssMiB);
    if (nats && nats->ok && nats->rate > 0) std::printf("   x%.2f nats-server", r.rate / nats->rate);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// Floods: each generator sends its publishes all at once to 1,000
// subscribers of its topic, which read as fast as they can.
int RunFloods(const Setup& base, const std::vector<int>& coreCounts, const std::vector<long>& floods,
              const std::vector<int>& allowed, bool wantEns, bool wantNats) {
  std::printf("Floods of 120-byte records: %d load generators, each one publisher and 1000 subscribers of its topic;\n"
              "delivered of sent (! where any went missing), deliveries/s to the last arrival, seconds to the first and\n"
              "the last generator's last arrival, peak rss (MiB).\n",
              base.generators);
  std::printf("nats-server: %s\n\n K gens x floods  server        delivered           rate       first-last    rss\n",
              base.nats.empty() ? "not found" : base.nats.c_str());
  const int subscribers = base.generators * 1000;
  for (const int k : coreCounts) {
    if (k < 1 || static_cast<std::size_t>(k) >= allowed.size()) {
      std::printf("%2d  skipped: needs %d cores for the servers and at least one for the generators\n", k, k);
      continue;
    }
    const std::vector<int> serverCores(allowed.begin(), allowed.begin() + k);
    const std::vector<int> generatorCores(allowed.begin() + k, allowed.end());
    PinTo(generatorCores);
    std::printf("-- K=%d: servers on cores %s, generators on %s\n", k, CoreList(serverCores).c_str(),
                CoreList(generatorCores).c_str());
    for (const long flood : floods) {
      Setup setup = base;
      setup.flood = flood;
      std::optional<Result> nats;
      if (wantNats && !setup.nats.empty()) nats = Measure(setup, Kind::Nats, k, subscribers, serverCores, generatorCores);
      if (wantEns) PrintFloodRow(Kind::Ens, k, setup.generators, flood, Measure(setup, Kind::Ens, k, subscribers, serverCores, generatorCores), nats);
      if (nats) PrintFloodRow(Kind::Nats, k, setup.generators, flood, *nats, std::nullopt);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> coreCounts = {1, 2, 4, 8};
  std::vector<int> sizes = {100, 1000, 10000};
  Setup setup;
  setup.server = Here() + "/../ens_server/ens-server";
  std::vector<std::string> only;
  int generatorCoreCount = 0;  // 0: every core the servers leave
  std::vector<long> floods;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--cores" && hasValue) {
      coreCounts = ParseList(argv[++i]);
    } else if (arg == "--subscribers" && hasValue) {
      sizes = ParseList(argv[++i]);
    } else if (arg == "--generators" && hasValue) {
      setup.generators = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--deliveries" && hasValue) {
      setup.deliveries = std::atol(argv[++i]);
    } else if (arg == "--loopback-batch" && hasValue) {
      setup.loopbackBatch = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--perf" && hasValue) {
      setup.perfFolder = argv[++i];
    } else if (arg == "--generator-cores" && hasValue) {
      generatorCoreCount = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--stalled-watchers" && hasValue) {
      setup.stalledWatchers = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--flood" && hasValue) {
      for (const int flood : ParseList(argv[++i])) floods.push_back(flood);
    } else if (arg == "--server" && hasValue) {
      setup.server = argv[++i];
    } else if (arg == "--server-arg" && hasValue) {
      setup.serverArgs.push_back(argv[++i]);
    } else if (arg == "--only" && hasValue) {
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) only.push_back(item);
    } else {
      const bool help = WantsHelp(argc, argv);
      std::fprintf(help ? stdout : stderr,
                   "usage: ens_fanout_bench [--cores 1,2,4,8] [--subscribers 100,1000,10000] [--generators 6]\n"
                   "         [--deliveries N] [--loopback-batch 512] [--server PATH] [--server-arg ARG]...\n"
                   "         [--only ens,shards,nats,mosquitto,loopback,window,least] [--stalled-watchers N]\n"
                   "         [--generator-cores N] [--perf FOLDER]\n"
                   "       ens_fanout_bench --flood 3000,5000,10000,20000 [--cores 1,4,8] [--generators 7] [--only ens,nats]\n"
                   "--generator-cores N: the generators on only N of the cores the servers leave (a row that\n"
                   "gives the same figure on fewer cores was not limited by its generators).\n"
                   "--perf FOLDER: sample each server with perf record under load; each row is followed\n"
                   "by its top symbols (perf report), the data kept in FOLDER.\n"
                   "--flood N,...: each generator publishes N records at once to its 1000 subscribers; rows say how\n"
                   "many arrived, at what rate, and the ratio to nats-server on the same cores.\n"
                   "--stalled-watchers N: ens-server again with its live view on and N watchers of /events\n"
                   "that never read (the row \"ens-server, stalled view\").\n"
                   "Finds nats-server and mosquitto on PATH or under $ENS_PEERS_DIR (default <source>/.peers).\n"
                   "Run it inside the lab: lab/lab run -- ens_fanout_bench\n");
      return help ? 0 : 64;
    }
  }
  if (!InsideTheLab("ens_fanout_bench", "1883, 4000-4100 and 4222")) return 64;
  PrepareForLoad();

  const auto wanted = [&](const char* name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  setup.serverHasThreads = Mentions(setup.server, "--threads");
  setup.nats = test_support::FindPeerProgram("nats-server");
  setup.mosquitto = test_support::FindPeerProgram("mosquitto");
  char folder[] = "/tmp/ens-bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 71;
  setup.folder = folder;

  const std::vector<int> allowed = AllowedCores();
  if (!floods.empty()) {
    const int status = RunFloods(setup, coreCounts, floods, allowed, wanted("ens"), wanted("nats"));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
  }
  std::printf("Fan-out of 120-byte records: %d load generators (one topic, one publisher each), %ld deliveries per loaded run.\n",
              setup.generators, setup.deliveries);
  std::printf("deliveries/s: with publishes in flight; paced: one publish in flight per generator (ms); rss: peak of the\n"
              "server(s); rec/seg: records per data segment the subscribers received under load (on loopback one\n"
              "segment per sendmsg); cpu: server CPU time per delivery (ns) and cores busy under load; usr%%: its\n"
              "share in user space (the rest in the kernel); gen: the generators' cores busy under load; genmax: their\n"
              "busiest receiving thread's share of one core (near 1: the generators, not the server, set the rate).\n"
              "window limit: the loopback sender writing sends of the generators' window (what a publisher may have\n"
              "in flight, so the most records any server's send can carry under this load): the fair ceiling.\n"
              "least server: the least a server can do for this load, its records released as the publishers release\n"
              "them (one thread per server core, one send per subscriber per batch straight from the topic's log);\n"
              "its paced figures are the floor for one publish in flight.\n");
  std::printf("nats-server: %s\nmosquitto:   %s\n", setup.nats.empty() ? "not found" : setup.nats.c_str(),
              setup.mosquitto.empty() ? "not found" : setup.mosquitto.c_str());
  if (!setup.serverHasThreads) std::printf("%s has no --threads: it runs on one thread on every K\n", setup.server.c_str());
  std::printf("\n K   subs  %-24s %12s %9s %9s %8s %8s %8s %6s %5s %5s %5s\n", "server", "deliveries/s", "paced p50", "p99",
              "rss MiB", "rec/seg", "cpu ns", "cores", "usr%", "gen", "genmax");

  std::map<int, Result> oneThread, mosquitto;
  std::vector<std::string> ratios;
  for (const int k : coreCounts) {
    if (k < 1 || static_cast<std::size_t>(k) >= allowed.size()) {
      std::printf("%2d  skipped: needs %d cores for the servers and at least one for the generators\n", k, k);
      continue;
    }
    const std::vector<int> serverCores(allowed.begin(), allowed.begin() + k);
    std::vector<int> generatorCores(allowed.begin() + k, allowed.end());
    if (generatorCoreCount > 0 && static_cast<std::size_t>(generatorCoreCount) < generatorCores.size()) {
      generatorCores.resize(static_cast<std::size_t>(generatorCoreCount));
    }
    PinTo(generatorCores);
    std::printf("-- K=%d: servers on cores %s, generators on %s\n", k, CoreList(serverCores).c_str(),
                CoreList(generatorCores).c_str());
    for (const int n : sizes) {
      std::optional<Result> ens, shards, nats, loopback, window, least;
      if (wanted("ens")) {
        ens = Measure(setup, Kind::Ens, k, n, serverCores, generatorCores);
        PrintRow(Kind::Ens, k, n, *ens);
        if (k == 1) oneThread[n] = *ens;
      }
      if (wanted("ens") && setup.stalledWatchers > 0) {
        PrintRow(Kind::EnsWatched, k, n, Measure(setup, Kind::EnsWatched, k, n, serverCores, generatorCores));
      }
      if (wanted("shards") && k > 1) {
        shards = Measure(setup, Kind::Shards, k, n, serverCores, generatorCores);
        PrintRow(Kind::Shards, k, n, *shards);
      }
      if (wanted("nats") && !setup.nats.empty()) {
        nats = Measure(setup, Kind::Nats, k, n, serverCores, generatorCores);
        PrintRow(Kind::Nats, k, n, *nats);
      }
      // mosquitto runs one thread: it is measured once, on one core.
      if (wanted("mosquitto") && !setup.mosquitto.empty() && k == 1) {
        mosquitto[n] = Measure(setup, Kind::Mosquitto, k, n, serverCores, generatorCores);
        PrintRow(Kind::Mosquitto, k, n, mosquitto[n]);
      }
      if (wanted("loopback")) {
        loopback = Measure(setup, Kind::Loopback, k, n, serverCores, generatorCores);
        PrintRow(Kind::Loopback, k, n, *loopback);
      }
      if (wanted("window")) {
        window = Measure(setup, Kind::Window, k, n, serverCores, generatorCores);
        PrintRow(Kind::Window, k, n, *window);
      }
      if (wanted("least")) {
        least = Measure(setup, Kind::Ceiling, k, n, serverCores, generatorCores);
        PrintRow(Kind::Ceiling, k, n, *least);
      }
      if (!ens || !ens->ok) continue;
      std::string line = "K=" + std::to_string(k) + " N=" + std::to_string(n) + ": ens-server";
      char part[96];
      const auto add = [&](const char* what, const std::optional<Result>& other) {
        if (!other || !other->ok || other->rate <= 0) return;
        std::snprintf(part, sizeof part, "  x%.2f %s", ens->rate / other->rate, what);
        line += part;
      };
      add("nats-server", nats);
      add("mosquitto", mosquitto.count(n) ? std::optional<Result>(mosquitto[n]) : std::nullopt);
      if (k > 1) add("its one thread", oneThread.count(n) ? std::optional<Result>(oneThread[n]) : std::nullopt);
      add("K one-thread servers", shards);
      if (loopback && loopback->ok && loopback->rate > 0) {
        std::snprintf(part, sizeof part, "  at %.0f%% of the loopback limit", 100 * ens->rate / loopback->rate);
        line += part;
      }
      if (window && window->ok && window->rate > 0) {
        std::snprintf(part, sizeof part, "  at %.0f%% of the window limit", 100 * ens->rate / window->rate);
        line += part;
      }
      if (least && least->ok && least->rate > 0) {
        std::snprintf(part, sizeof part, "  x%.2f the least server", ens->rate / least->rate);
        line += part;
      }
      if (least && least->ok && least->pacedP99 > 0) {
        std::snprintf(part, sizeof part, "  paced p99 x%.2f its floor", ens->pacedP99 / least->pacedP99);
        line += part;
      }
      ratios.push_back(line);
    }
  }
  std::printf("\nThroughput ratios (above 1: ens-server delivers more):\n");
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
