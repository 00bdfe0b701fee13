// MQTT bridge benchmark, against Debian's mosquitto from the peers' folder:
//   - ENS -> MQTT: an ENS publisher, a subscriber of the broker;
//   - MQTT -> ENS: a publisher of the broker, an ENS subscriber;
//   - mosquitto alone: the same count between two plain MQTT clients;
//   - the ENS fan-out to 1,000 subscribers with the bridge on and off;
//   - latency p50/p99 ENS publish -> MQTT subscriber, one update at a time.
// QoS 0 on loopback; updates per second are what arrived over the time from
// the first publish to the last arrival, with at most kWindow in flight so
// that no queue on the way overflows. Prints figures; asserts nothing.
// Run it inside the lab:
//   lab/lab run -- build/bench/ens_mqtt_bench [UPDATES]
#include <mosquitto.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_setup.h"
#include "notification_core/wire_records.h"
#include "test_support/child_process.h"
#include "test_support/mosquitto_broker.h"
#include "test_support/programs.h"
#include "test_support/sockets.h"
#include "test_support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Fd;

constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);
constexpr int kWindow = 1000;
constexpr int kLatencySamples = 2000;
constexpr std::uint16_t kBrokerPort = 1883;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Fd ConnectEns(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = test_support::Address("127.0.0.1", port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    test_support::ThrowSystemError("connect");
  return fd;
}

void SendRecord(int fd, ens::EnsMessageType type, const char* name, const std::string& value) {
  const auto record = ens::MakeEnsMessage(type, name, value.c_str(), test_support::Address("127.0.0.2", 8002));
  test_support::SendAll(fd, &record, sizeof record);
}

// Whole records from a subscriber's socket, waiting up to the timeout.
int ReceiveRecords(int fd, std::string& partial, std::chrono::milliseconds timeout,
                   std::vector<std::string>* values = nullptr) {
  if (!test_support::WaitReadable(fd, timeout)) return 0;
  char buffer[64 * 1024];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return 0;
  partial.append(buffer, static_cast<std::size_t>(n));
  int count = 0;
  std::size_t at = 0;
  for (; partial.size() - at >= kRecordSize; at += kRecordSize, ++count) {
    if (values != nullptr) {
      ens::EnsMessage record;
      std::memcpy(&record, partial.data() + at, kRecordSize);
      values->push_back(ens::ReadText(record.eventValue));
    }
  }
  partial.erase(0, at);
  return count;
}

// A plain MQTT client of the library, on its own thread: what a tool on the
// other side of the broker is.
class MqttClient {
 public:
  explicit MqttClient(const std::string& id) {
    m_client = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_callback_set(m_client, &OnMessage);
    if (mosquitto_connect(m_client, "127.0.0.1", kBrokerPort, 30) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("cannot reach the broker");
    mosquitto_loop_start(m_client);
  }
  ~MqttClient() {
    mosquitto_disconnect(m_client);
    mosquitto_loop_stop(m_client, false);
    mosquitto_destroy(m_client);
  }
  void Subscribe(const std::string& topic) {
    mosquitto_subscribe(m_client, nullptr, topic.c_str(), 0);
  }
  void Publish(const std::string& topic, const std::string& value) {
    mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(value.size()), value.data(), 0, false);
  }
  // Arrivals so far, and the time of the newest.
  int arrived() const { return m_arrived.load(); }
  bool WaitArrived(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_arrived.load() >= count; });
  }
  Clock::time_point last() {
    std::lock_guard lock(m_mutex);
    return m_last;
  }

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message*) {
    auto* client = static_cast<MqttClient*>(self);
    std::lock_guard lock(client->m_mutex);
    client->m_last = Clock::now();
    ++client->m_arrived;
    client->m_changed.notify_all();
  }
  mosquitto* m_client = nullptr;
  std::atomic<int> m_arrived{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Clock::time_point m_last{};
};

std::unique_ptr<ChildProcess> StartServer(std::uint16_t port, bool bridged) {
  // The fan-out's thousand subscribers all come from 127.0.0.1.
  std::vector<std::string> argv{test_support::BuiltProgram("ens_server/ens-server"), "--no-directory", "--ens-port",
                                std::to_string(port), "--threads", "1", "--max-connections-per-address", "2000"};
  if (bridged) argv.insert(argv.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(kBrokerPort)});
  auto server = std::make_unique<ChildProcess>(argv);
  if (!server->WaitForLog("ready") || (bridged && !server->WaitForLog("mqtt: link up")))
    throw std::runtime_error("the server did not start: " + server->Log());
  return server;
}

// Publishes `count` updates through `publish`, at most kWindow ahead of
// what arrived; the rate from the first publish to the last arrival.
template <typename Publish, typename Arrived>
double Rate(int count, Publish publish, Arrived arrived) {
  const auto start = Clock::now();
  int sent = 0;
  int got = 0;
  const auto deadline = start + 60s;
  while (got < count && Clock::now() < deadline) {
    while (sent < count && sent - got < kWindow) publish(sent++);
    got = arrived(got);
  }
  return got < count ? -1 : count / Seconds(Clock::now() - start);
}

void EnsToMqtt(int count) {
  auto server = StartServer(4000, true);
  MqttClient subscriber("bench-sub");
  subscriber.Subscribe("ens/BenchOut");
  Fd publisher = ConnectEns(4000);
  // Until the subscription is in place.
  for (int i = 0; i < 200 && subscriber.arrived() == 0; ++i) {
    SendRecord(publisher.Get(), ens::EnsMessageType::Publish, "BenchOut", "w");
    subscriber.WaitArrived(1, 50ms);
  }
  std::this_thread::sleep_for(300ms);  // the warm-up's stragglers
  const int base = subscriber.arrived();
  const double rate = Rate(
      count, [&](int i) { SendRecord(publisher.Get(), ens::EnsMessageType::Publish, "BenchOut", std::to_string(i)); },
      [&](int got) {
        subscriber.WaitArrived(base + got + 1, 100ms);
        return subscriber.arrived() - base;
      });
  std::printf("ENS -> MQTT        %10.0f updates/s\n", rate);

  // Latency: one update at a time, from its publish to its arrival.
  std::vector<double> us;
  for (int i = 0; i < kLatencySamples; ++i) {
    const int before = subscriber.arrived();
    const auto sent = Clock::now();
    SendRecord(publisher.Get(), ens::EnsMessageType::Publish, "BenchOut", "l");
    if (!subscriber.WaitArrived(before + 1, 1s)) continue;
    us.push_back(std::chrono::duration<double, std::micro>(subscriber.last() - sent).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty())
    std::printf("ENS -> MQTT latency p50 %.0f us, p99 %.0f us (%zu samples)\n", us[us.size() / 2], us[us.size() * 99 / 100],
                us.size());
}

void MqttToEns(int count) {
  auto server = StartServer(4000, true);
  Fd subscriber = ConnectEns(4000);
  SendRecord(subscriber.Get(), ens::EnsMessageType::Subscribe, "BenchIn", "");
  MqttClient publisher("bench-pub");
  std::string partial;
  for (int i = 0; i < 200 && ReceiveRecords(subscriber.Get(), partial, 50ms) == 0; ++i) publisher.Publish("ens/BenchIn", "w");
  while (ReceiveRecords(subscriber.Get(), partial, 300ms) > 0) {
  }
  const double rate = Rate(
      count, [&](int i) { publisher.Publish("ens/BenchIn", std::to_string(i)); },
      [&](int got) { return got + ReceiveRecords(subscriber.Get(), partial, 100ms); });
  std::printf("MQTT -> ENS        %10.0f updates/s\n", rate);
}

void MosquittoAlone(int count) {
  MqttClient subscriber("alone-sub");
  subscriber.Subscribe("alone/x");
  MqttClient publisher("alone-pub");
  for (int i = 0; i < 200 && subscriber.arrived() == 0; ++i) {
    publisher.Publish("alone/x", "w");
    subscriber.WaitArrived(1, 50ms);
  }
  std::this_thread::sleep_for(300ms);
  const int base = subscriber.arrived();
  const double rate = Rate(
      count, [&](int i) { publisher.Publish("alone/x", std::to_string(i)); },
      [&](int got) {
        subscriber.WaitArrived(base + got + 1, 100ms);
        return subscriber.arrived() - base;
      });
  std::printf("mosquitto alone    %10.0f updates/s (two plain clients)\n", rate);
}

// One publisher, 1,000 ENS subscribers of one name, one thread.
void FanOut(int count, bool bridged) {
  constexpr int kSubscribers = 1000;
  auto server = StartServer(4001, bridged);
  std::vector<Fd> subscribers;
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(ConnectEns(4001));
    SendRecord(subscribers.back().Get(), ens::EnsMessageType::Subscribe, "Fan", "");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, subscribers.back().Get(), &event);
  }
  std::vector<std::string> partial(kSubscribers);
  std::vector<long> received(kSubscribers, 0);
  Fd publisher = ConnectEns(4001);
  const auto drain = [&](int timeoutMs) {
    epoll_event events[256];
    const int n = ::epoll_wait(epoll.Get(), events, 256, timeoutMs);
    for (int e = 0; e < n; ++e) {
      const auto i = events[e].data.u32;
      char buffer[64 * 1024];
      const ssize_t got = ::recv(subscribers[i].Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) continue;
      partial[i].append(buffer, static_cast<std::size_t>(got));
      received[i] += static_cast<long>(partial[i].size() / kRecordSize);
      partial[i].erase(0, partial[i].size() / kRecordSize * kRecordSize);
    }
  };
  // Warm: every subscriber has one.
  SendRecord(publisher.Get(), ens::EnsMessageType::Publish, "Fan", "w");
  const auto warm = Clock::now() + 10s;
  while (Clock::now() < warm && *std::min_element(received.begin(), received.end()) < 1) drain(50);
  std::fill(received.begin(), received.end(), 0);
  const auto start = Clock::now();
  long sent = 0;
  const auto deadline = start + 60s;
  while (Clock::now() < deadline) {
    const long slowest = *std::min_element(received.begin(), received.end());
    if (slowest >= count) break;
    while (sent < count && sent - slowest < 100) SendRecord(publisher.Get(), ens::EnsMessageType::Publish, "Fan", std::to_string(sent++));
    drain(10);
  }
  long total = 0;
  for (long r : received) total += r;
  std::printf("fan-out to %d, bridge %-3s %10.0f deliveries/s\n", kSubscribers, bridged ? "on" : "off",
              total / Seconds(Clock::now() - start));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  if (!InsideTheLab("ens_mqtt_bench", "1883, 4000 and 4001")) return 64;
  PrepareForLoad();
  mosquitto_lib_init();
  try {
    test_support::MosquittoBroker broker(kBrokerPort);
    if (!broker.WaitListening()) throw std::runtime_error("mosquitto did not start");
    std::printf("%d updates each way, QoS 0, at most %d in flight; ens-server on one thread\n", count, kWindow);
    EnsToMqtt(count);
    MqttToEns(count);
    MosquittoAlone(count);
    FanOut(std::max(1, count / 20), false);
    FanOut(std::max(1, count / 20), true);
    FanOut(std::max(1, count / 20), false);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ens_mqtt_bench: %s\n", error.what());
    return 1;
  }
  mosquitto_lib_cleanup();
  return 0;
}
