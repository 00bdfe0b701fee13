// Fan-out benchmark: one publisher, N subscribers, 120-byte records, through
// ens-server and, in the same run, through mosquitto (MQTT 3.1.1, QoS 0, a
// 120-byte payload). Prints figures; asserts nothing. Run it inside the lab:
//   lab/lab run -- build/ens_server/bench/ens_fanout_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/unique_fd.h"
#include "notification_core/wire_records.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"

// Starts a broker as a child process, connects N subscribers and one publisher to it over
// loopback, and measures delivery rate, latency, memory and CPU time. For every size, main hands a
// Broker to Run::Measure, which goes through start, connect, warm-up, a loaded phase, an idle
// phase and shutdown in that order. The publishing thread and the Receiver threads share two
// atomic counters, and the publisher paces itself on the delivered count. The publish time travels
// as text inside the record and is read back in the same process, so one steady clock gives the
// latency.
extern char** environ;

namespace {

using ens_server::UniqueFd;
using test_support::SendAll;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Also the whole framing rule on the ENS side: records have a fixed size and follow each other
// with no length prefix.
constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);
constexpr const char* kTopic = ens::kTemperatureEvent;

// Steady clock, so a difference between two threads' readings is not disturbed when the system
// time is set.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

enum class Protocol { Ens, Mqtt };

// --- the two wire forms ----------------------------------------------------

// Every measured record carries its publish time; the warm-up ones say "w".
ens::EnsMessage TimedRecord(ens::EnsMessageType type, std::int64_t sentNs) {
  // A negative time selects the warm-up marker; ConnectAll passes -1 for its Subscribe record too,
  // where no time is needed.
  const std::string value = sentNs < 0 ? "w" : std::to_string(sentNs);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  return ens::MakeEnsMessage(type, kTopic, value.c_str(), self);
}

// Seven bits per byte, lowest group first, with the top bit set while more follow. For example 321
// = 2 * 128 + 65 becomes 0xC1 0x02. The do-while makes length 0 still produce one byte.
void AppendRemainingLength(std::string& packet, std::size_t length) {
  do {
    std::uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    packet.push_back(static_cast<char>(byte));
  } while (length > 0);
}

// The length goes first as two bytes, high byte first, so the text must stay within 65535 bytes.
void AppendString(std::string& body, const std::string& text) {
  body.push_back(static_cast<char>(text.size() >> 8));
  body.push_back(static_cast<char>(text.size() & 0xFF));
  body += text;
}

// The body has to be complete before this call, because its size is encoded ahead of it.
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

// The low four bits of 0x82 are fixed by the protocol for SUBSCRIBE, and the packet identifier
// must not be zero.
std::string MqttSubscribe() {
  std::string body;
  body.push_back(0);
  body.push_back(1);  // packet identifier 1
  AppendString(body, kTopic);
  body.push_back(0);  // QoS 0
  return MqttPacket(0x82, body);
}

// At QoS 0 no packet identifier stands between topic and payload; Receiver::Parse counts on that
// when it computes the payload's offset.
std::string MqttPublish(const ens::EnsMessage& payload) {
  std::string body;
  AppendString(body, kTopic);
  body.append(reinterpret_cast<const char*>(&payload), sizeof payload);
  return MqttPacket(0x30, body);
}

// --- sockets -----------------------------------------------------------------

UniqueFd Connect(std::uint16_t port, int index) {
  // Without TCP_NODELAY the kernel could hold back a small publish while earlier data is
  // unacknowledged, and that wait would show up as broker latency.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(10 + index % 40));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port is left at 0, so the kernel picks one. A failure at either call yields an empty
  // descriptor, which callers detect with IsOpen.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return UniqueFd();
  }
  return fd;
}

// --- subscribers ---------------------------------------------------------------

struct Subscriber {
  // Receivers and epoll hold raw pointers to this object, so it must not move or go away while a
  // Receiver is using it.
  UniqueFd fd;
  std::string pending;  // bytes of a frame not yet whole
  bool warm = false;
};

// Reads a shard of the subscribers on one thread.
class Receiver {
 public:
  Receiver(Protocol protocol, std::atomic<long>& delivered, std::atomic<long>& warmed)
      : m_protocol(protocol), m_delivered(delivered), m_warmed(warmed) {}

  // Call before Start, which registers just the subscribers present at that moment.
  void Add(Subscriber* subscriber) { m_subscribers.push_back(subscriber); }

  void Start() {
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    for (Subscriber* subscriber : m_subscribers) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = subscriber;
      ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, subscriber->fd.Get(), &event);
    }
    // The thread starts last, so it sees a complete epoll set and nobody changes the list under
    // it.
    m_thread = std::thread([this] { Run(); });
  }

  // The thread notices the flag after at most one 50 ms epoll timeout plus the batch in hand. A
  // second call does nothing more, as the thread is no longer joinable. The flag is not cleared
  // again, so a stopped Receiver cannot be restarted; Phase builds new ones.
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  // Latencies of the measured records, in nanoseconds.
  std::vector<std::int64_t> TakeLatencies() { return std::move(m_latencies); }
  void StartMeasuring() { m_measure = true; }

 private:
  void Run() {
    std::vector<char> buffer(256 * 1024);
    epoll_event events[64];
    while (!m_stop) {
      const int count = ::epoll_wait(m_epoll.Get(), events, 64, 50);
      for (int i = 0; i < count; ++i) {
        auto* subscriber = static_cast<Subscriber*>(events[i].data.ptr);
        // One read per ready socket, so a busy subscriber cannot hold up the others; epoll is
        // level-triggered and reports again whatever is left.
        const ssize_t n = ::recv(subscriber->fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
          // A closed or failed socket stays ready for ever, so it is taken out of epoll to keep
          // the loop from spinning on it.
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, subscriber->fd.Get(), nullptr);
            ++m_lost;
          }
          continue;
        }
        subscriber->pending.append(buffer.data(), static_cast<std::size_t>(n));
        Parse(*subscriber);
      }
    }
  }

  // Takes whole frames from the front of the pending bytes and keeps the unfinished tail for the
  // next read. With 300 ENS bytes, two records are handled, 240 bytes are erased and 60 stay.
  void Parse(Subscriber& subscriber) {
    std::string& bytes = subscriber.pending;
    std::size_t at = 0;
    // Read once for the batch, so records that came in together share an arrival time and the
    // parsing itself is not counted as latency.
    const std::int64_t now = NowNs();
    long delivered = 0;
    for (;;) {
      const ens::EnsMessage* record = nullptr;
      ens::EnsMessage copy;
      if (m_protocol == Protocol::Ens) {
        if (bytes.size() - at < kRecordSize) break;
        std::memcpy(&copy, bytes.data() + at, kRecordSize);
        record = &copy;
        at += kRecordSize;
      } else {
        // Fixed header, remaining length, then for PUBLISH topic and payload.
        std::size_t length = 0, multiplier = 1, header = 1;
        bool whole = false;
        // Here `header` counts the type byte plus the length bytes read so far, and at most four
        // length bytes are accepted. For 0xC1 0x02 the sum is 65 + 2 * 128 = 321 and `header` ends
        // at 3.
        while (at + header < bytes.size() && header <= 4) {
          const auto byte = static_cast<std::uint8_t>(bytes[at + header]);
          length += (byte & 0x7F) * multiplier;
          multiplier *= 128;
          ++header;
          if ((byte & 0x80) == 0) {
            whole = true;
            break;
          }
        }
        // `at` has not moved yet, so an incomplete packet is decoded again from its first byte
        // once more data is there.
        if (!whole || bytes.size() - at < header + length) break;
        // The low four bits hold flags such as QoS and retain, which do not matter for telling the
        // packet type.
        const auto type = static_cast<std::uint8_t>(bytes[at]) & 0xF0;
        // The length check keeps the copy below inside this packet.
        if (type == 0x30 && length >= 2 + std::strlen(kTopic) + kRecordSize) {
          std::memcpy(&copy, bytes.data() + at + header + 2 + std::strlen(kTopic), kRecordSize);
          record = &copy;
        }
        // Steps over the packet whatever its type, so the stream stays aligned on packet starts.
        at += header + length;
      }
      if (record == nullptr) continue;  // CONNACK, SUBACK
      const std::string value = ens::ReadText(record->eventValue);
      if (value == "w") {
        // Several warm-up records may reach one subscriber; counting just the first makes m_warmed
        // a number of subscribers, which WarmUp compares with m_count.
        if (!subscriber.warm) {
          subscriber.warm = true;
          ++m_warmed;
        }
        continue;
      }
      // The latency is stored before the delivered count is raised, so once Phase sees its total,
      // every sample has been recorded.
      if (m_measure) m_latencies.push_back(now - std::strtoll(value.c_str(), nullptr, 10));
      ++delivered;
    }
    // Erased once after the loop, so the tail is moved once per read and not once per record.
    bytes.erase(0, at);
    if (delivered) m_delivered += delivered;
  }

  Protocol m_protocol;
  std::atomic<long>& m_delivered;
  std::atomic<long>& m_warmed;
  std::vector<Subscriber*> m_subscribers;
  UniqueFd m_epoll;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_measure{false};
  // Has no lock: the receiving thread appends to it, and others may take it only after Stop has
  // joined that thread.
  std::vector<std::int64_t> m_latencies;
  long m_lost = 0;
};

// --- the brokers ---------------------------------------------------------------

struct Broker {
  std::string name;
  Protocol protocol;
  std::uint16_t port;
  std::vector<std::string> command;
  pid_t pid = -1;

  bool Start() {
    // Holds pointers into the strings of `command`, with the null end that execve needs. It is
    // built before the fork, so the child allocates nothing.
    std::vector<char*> argv;
    for (auto& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would ever come; a changed
      // parent pid reveals that, and the child leaves by itself.
      if (::getppid() != parent) ::_exit(127);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    // The probing connection closes again at once. A failed exec is not told apart from a slow
    // start: it just uses up the 200 tries.
    for (int i = 0; i < 200; ++i) {  // up to 10 s for its port to open
      if (Connect(port, 0).IsOpen()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits for the process to be gone, so the next Start does not meet the old one on the same
  // port. Resetting pid makes a repeated call harmless.
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  // User plus system CPU time so far, in seconds.
  double CpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain spaces or brackets, so splitting begins
    // after the last ')' and its space, which is where field 3 starts.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks a second, 250 ticks
      // are 2.5 s.
      if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Resident memory in KiB: now, and the peak of its whole life.
  long Memory(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // `field` must include the colon, as in "VmRSS:". strtol skips the blanks after it and stops
      // at the unit. When no line matches, the result is -1.
      if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
  }
};

struct Result {
  // Turns true only after both phases have succeeded; until then `note` carries the reason and the
  // figures may be partly filled.
  bool ok = false;
  std::string note;
  double rate = 0;  // records delivered per second under load
  double loadedP50 = 0, loadedP99 = 0;  // microseconds
  double idleP50 = 0, idleP99 = 0;      // one publish at a time
  long rssIdleKiB = 0, rssPeakKiB = 0;
  double cpuShare = 0;  // broker CPU time over wall time under load
};

// Selects the sample in place without a full sort, so the vector comes back reordered. The index
// is rounded down: 1000 samples at 0.99 give 989. Samples are nanoseconds, the result
// microseconds, and no samples give 0.
double Percentile(std::vector<std::int64_t>& samples, double fraction) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return static_cast<double>(samples[index]) / 1000.0;
}

class Run {
 public:
  Run(Broker& broker, int subscribers) : m_broker(broker), m_count(subscribers) {}

  Result Measure(long loadedPublishes, int idlePublishes) {
    Result result;
    if (!m_broker.Start()) {
      result.note = "broker did not start";
      return result;
    }
    if (!ConnectAll()) {
      result.note = "could not connect every subscriber";
      m_broker.Stop();
      return result;
    }
    if (!WarmUp()) {
      result.note = "not every subscriber was reached";
      Finish();
      return result;
    }
    // Taken after warm-up, so it includes what the broker holds for all connected subscribers.
    result.rssIdleKiB = m_broker.Memory("VmRSS:");

    // Loaded: at most `window` publishes in flight, enough to keep the broker
    // busy without letting either one queue without bound.
    const long window = std::clamp<long>(40000 / m_count, 4, 1000);
    std::vector<std::int64_t> loaded;
    const double cpuBefore = m_broker.CpuSeconds();
    const double seconds = Phase(loadedPublishes, window, loaded);
    result.cpuShare = (m_broker.CpuSeconds() - cpuBefore) / seconds;
    if (seconds <= 0) {
      result.note = "records were lost under load";
      Finish();
      return result;
    }
    result.rate = static_cast<double>(loadedPublishes) * m_count / seconds;
    result.loadedP50 = Percentile(loaded, 0.50);
    result.loadedP99 = Percentile(loaded, 0.99);

    std::vector<std::int64_t> idle;
    if (Phase(idlePublishes, 1, idle) <= 0) {
      result.note = "records were lost one at a time";
      Finish();
      return result;
    }
    result.idleP50 = Percentile(idle, 0.50);
    result.idleP99 = Percentile(idle, 0.99);
    // The broker was started afresh for this measurement, so the peak does not carry over from an
    // earlier size.
    result.rssPeakKiB = m_broker.Memory("VmHWM:");
    result.ok = true;
    Finish();
    return result;
  }

 private:
  bool ConnectAll() {
    // One thread per 500 subscribers, from 1 to 6: 1000 subscribers get 2, and 10000 would get 20
    // but are held at 6.
    const int threads = std::clamp(m_count / 500, 1, 6);
    for (int i = 0; i < threads; ++i) m_receivers.push_back(std::make_unique<Receiver>(m_broker.protocol, m_delivered, m_warmed));
    // Sized in full before any pointer is handed out; growing it later would move the elements and
    // leave receivers and epoll with dangling pointers.
    m_subscribers.resize(static_cast<std::size_t>(m_count));
    for (int i = 0; i < m_count; ++i) {
      Subscriber& subscriber = m_subscribers[static_cast<std::size_t>(i)];
      subscriber.fd = Connect(m_broker.port, i + 1);
      if (!subscriber.fd.IsOpen()) return false;
      std::string hello;
      if (m_broker.protocol == Protocol::Ens) {
        const ens::EnsMessage subscribe = TimedRecord(ens::EnsMessageType::Subscribe, -1);
        hello.assign(reinterpret_cast<const char*>(&subscribe), sizeof subscribe);
      } else {
        // MQTT lets a client send SUBSCRIBE without waiting for CONNACK, so both go out in one
        // write; Parse skips the replies.
        hello = MqttConnect("sub-" + std::to_string(i)) + MqttSubscribe();
      }
      if (!SendAll(subscriber.fd.Get(), hello.data(), hello.size())) return false;
      m_receivers[static_cast<std::size_t>(i) % m_receivers.size()]->Add(&subscriber);
    }
    for (auto& receiver : m_receivers) receiver->Start();

    m_publisher = Connect(m_broker.port, 0);
    if (!m_publisher.IsOpen()) return false;
    if (m_broker.protocol == Protocol::Mqtt) {
      const std::string connect = MqttConnect("publisher");
      char connack[4];
      if (!SendAll(m_publisher.Get(), connect.data(), connect.size()) ||
          ::recv(m_publisher.Get(), connack, sizeof connack, MSG_WAITALL) != 4 || connack[0] != 0x20) {
        return false;
      }
    }
    return true;
  }

  // Both protocols carry the same record; MQTT merely wraps it as payload, so the two brokers move
  // equal user data.
  bool Publish(std::int64_t sentNs) {
    const ens::EnsMessage record = TimedRecord(ens::EnsMessageType::Publish, sentNs);
    if (m_broker.protocol == Protocol::Ens) return SendAll(m_publisher.Get(), &record, sizeof record);
    const std::string packet = MqttPublish(record);
    return SendAll(m_publisher.Get(), packet.data(), packet.size());
  }

  // Subscriptions are in place once every subscriber has seen a warm-up
  // record. The next one goes out only when the last has stopped spreading,
  // so no backlog is built that would inflate the broker's memory.
  bool WarmUp() {
    const auto deadline = Clock::now() + 60s;
    while (m_warmed.load() < m_count && Clock::now() < deadline) {
      if (!Publish(-1)) return false;
      long seen = m_warmed.load();
      auto lastChange = Clock::now();
      // Ends once every subscriber is warm or 200 ms pass without a new one, so a slow but
      // advancing spread is left to finish.
      while (m_warmed.load() < m_count && Clock::now() - lastChange < 200ms) {
        std::this_thread::sleep_for(5ms);
        if (m_warmed.load() != seen) {
          seen = m_warmed.load();
          lastChange = Clock::now();
        }
      }
    }
    std::this_thread::sleep_for(300ms);  // let the last warm-up records drain
    return m_warmed.load() == m_count;
  }

  // Publishes `publishes` timed records with at most `window` in flight and
  // returns the seconds from the first publish to the last delivery (<= 0
  // when records went missing).
  double Phase(long publishes, long window, std::vector<std::int64_t>& latencies) {
    // Can be reset here because warm-up records are not counted and an earlier phase returned only
    // after all its deliveries had arrived.
    m_delivered = 0;
    for (auto& receiver : m_receivers) receiver->StartMeasuring();
    const long total = publishes * m_count;
    const auto start = Clock::now();
    auto lastProgress = start;
    long lastDelivered = 0;
    // Waits until `delivered` records have arrived; false when deliveries
    // stalled for 10 s (records went missing).
    const auto awaitDelivered = [&](long delivered, bool yield) {
      while (m_delivered.load() < delivered) {
        const long now = m_delivered.load();
        if (now != lastDelivered) {
          lastDelivered = now;
          // Each new delivery restarts the 10 s limit, so a long phase is fine as long as records
          // keep coming.
          lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > 10s) {
          return false;
        }
        if (yield) std::this_thread::yield();
      }
      return true;
    };
    for (long k = 0; k < publishes; ++k) {
      // Publish k waits for (k - window) * N + 1 deliveries. With 100 subscribers and a window of
      // 400, publish 399 has a target below zero and goes at once, publish 400 waits for 1
      // delivery and publish 401 for 101.
      if (!awaitDelivered((k - window) * m_count + 1, window == 1)) return -1;
      if (!Publish(NowNs())) return -1;
    }
    if (!awaitDelivered(total, true)) return -1;
    // Read before the receivers stop, since joining them can take up to 50 ms each and would lower
    // the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& receiver : m_receivers) {
      receiver->Stop();
      auto part = receiver->TakeLatencies();
      latencies.insert(latencies.end(), part.begin(), part.end());
    }
    // Receivers restart for the next phase with their latencies cleared.
    for (auto& receiver : m_receivers) {
      auto fresh = std::make_unique<Receiver>(m_broker.protocol, m_delivered, m_warmed);
      // The old receiver's thread has already been joined, so it can be destroyed at the end of
      // this turn.
      receiver.swap(fresh);
    }
    // Same round-robin split as in ConnectAll. Unfinished bytes and the warm flag live in
    // Subscriber, so they survive the change of receivers.
    for (std::size_t i = 0; i < m_subscribers.size(); ++i) m_receivers[i % m_receivers.size()]->Add(&m_subscribers[i]);
    for (auto& receiver : m_receivers) receiver->Start();
    return seconds;
  }

  void Finish() {
    // Threads are joined first, because they read through the subscribers' descriptors that are
    // destroyed below.
    for (auto& receiver : m_receivers) receiver->Stop();
    m_receivers.clear();
    m_publisher.Reset();
    m_subscribers.clear();
    m_broker.Stop();
  }

  Broker& m_broker;
  int m_count;
  std::vector<Subscriber> m_subscribers;
  std::vector<std::unique_ptr<Receiver>> m_receivers;
  UniqueFd m_publisher;
  std::atomic<long> m_delivered{0};
  std::atomic<long> m_warmed{0};
};

std::string Here() {
  char path[4096] = {};
  // readlink writes no terminating zero, so the length it returns sets the string's end. On
  // failure the result is an empty folder.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

void PrintRow(const char* broker, int n, const Result& r) {
  if (!r.ok) {
    std::printf("%-11s %6d  failed: %s\n", broker, n, r.note.c_str());
    return;
  }
  // Widths match the header printed in main. The CPU figure is relative to one core, so a broker
  // with several busy threads can exceed 100%.
  std::printf("%-11s %6d %12.0f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %5.0f%%\n", broker, n, r.rate, r.loadedP50,
              r.loadedP99, r.idleP50, r.idleP99, static_cast<double>(r.rssIdleKiB) / 1024.0,
              static_cast<double>(r.rssPeakKiB) / 1024.0, 100.0 * r.cpuShare);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1, 100, 1000, 10000};
  long deliveries = 1000000;
  std::string server = Here() + "/../ens-server";
  std::string mosquitto = test_support::FindPeerProgram("mosquitto");
  bool mosquittoNoDelay = false;
  bool ensOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
    } else if (arg == "--deliveries" && i + 1 < argc) {
      deliveries = std::atol(argv[++i]);
    } else if (arg == "--ens-only") {
      ensOnly = true;
    } else if (arg == "--mosquitto-nodelay") {
      mosquittoNoDelay = true;
    } else if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: ens_fanout_bench [--sizes 1,100,1000,10000] [--deliveries N] [--server PATH]\n"
                   "                        [--mosquitto-nodelay] [--ens-only]\n"
                   "Run it inside the lab: lab/lab run -- ens_fanout_bench\n");
      // Exit codes follow sysexits: 64 for wrong usage, 69 for a missing program, 71 for a system
      // error.
      return 64;
    }
  }
  if (std::getenv("LAB_NETNS") == nullptr) {
    std::fprintf(stderr, "ens_fanout_bench: run me inside the lab (lab/lab run -- ...): I open ports 4000 and 1883\n");
    return 64;
  }
  if (!ensOnly && mosquitto.empty()) {
    std::fprintf(stderr, "ens_fanout_bench: %s\n", test_support::PeerProgramNotFound("mosquitto").c_str());
    return 69;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Each subscriber needs a descriptor here and another in the broker; the raised limit is
  // inherited by the child processes, so it serves both.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  // Must be a writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/ens-bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 71;
  const std::string config = std::string(folder) + "/mosquitto.conf";
  {
    // The inner block closes the file, so its text is on disk before mosquitto is started with it.
    std::ofstream out(config);
    out << "listener 1883 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
        << "persistence false\nlog_dest none\n";
    if (mosquittoNoDelay) out << "set_tcp_nodelay true\n";
  }

  Broker ens{"ens-server", Protocol::Ens, 4000, {server, "--no-directory", "--ens-port", "4000"}};
  Broker mqtt{"mosquitto", Protocol::Mqtt, 1883, {mosquitto, "-c", config}};

  std::printf("Fan-out of 120-byte records, one publisher; %ld deliveries per loaded run.\n", deliveries);
  std::printf("Latency in microseconds: 'loaded' with publishes in flight, 'idle' one publish at a time.\n\n");
  std::printf("%-11s %6s %12s %9s %9s %9s %9s %9s %9s %6s\n", "broker", "subs", "records/s", "load p50", "load p99",
              "idle p50", "idle p99", "rss MiB", "peak MiB", "cpu");
  std::fflush(stdout);
  std::vector<std::string> ratios;
  for (const int n : sizes) {
    // With the default 1000000 deliveries, 100 subscribers get 10000 publishes and 10000 get 100.
    // A single subscriber is held at 500000, so its run makes fewer deliveries than asked for.
    const long publishes = std::clamp<long>(deliveries / n, 100, 500000);
    // More one-at-a-time samples where they are cheap, for a steadier p99.
    const int idlePublishes = n >= 1000 ? 100 : n >= 100 ? 1000 : 5000;
    Result ours = Run(ens, n).Measure(publishes, idlePublishes);
    PrintRow("ens-server", n, ours);
    std::fflush(stdout);
    if (ensOnly) continue;
    Result theirs = Run(mqtt, n).Measure(publishes, idlePublishes);
    PrintRow("mosquitto", n, theirs);
    std::fflush(stdout);
    // A ratio needs figures from both brokers, so a size where either one failed gets no summary
    // line.
    if (ours.ok && theirs.ok) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "N=%-6d throughput x%.2f   loaded p99 x%.2f   idle p99 x%.2f   peak memory x%.2f", n,
                    ours.rate / theirs.rate, ours.loadedP99 / theirs.loadedP99, ours.idleP99 / theirs.idleP99,
                    static_cast<double>(ours.rssPeakKiB) / static_cast<double>(theirs.rssPeakKiB));
      ratios.push_back(line);
    }
  }
  std::printf("\nens-server / mosquitto (throughput above 1 is better; latency and memory below 1 are better):\n");
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  // rmdir removes only an empty folder, so the file has to go first.
  std::remove(config.c_str());
  ::rmdir(folder);
  return 0;
}
