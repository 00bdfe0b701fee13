// One segment's share of the ten-segment federation benchmark
// (bench/federation_segments.py): a publisher and subscribers of one shared
// name on this segment, through its ens-server (127.0.0.1:4000) or, with
// --nats URL, through the NATS cluster alone as plain clients. All the
// segments' loads start at one moment of the machine's monotonic clock
// (the same in every network namespace) and publish at a paced rate for a
// while; each update's value says where and when it was sent, so a
// subscriber counts what it got from each segment and how long it took.
// Prints one line of figures; asserts nothing. For the failover and heal
// runs two small modes besides: --watch prints each value of a name as it
// comes, with the time it came; --put publishes one value.
#include <nats/nats.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/wants_help.h"
#include "notification_core/wire_records.h"
#include "test_support/sockets.h"

namespace {

constexpr char kUsage[] =
    "usage: ens_segment_load --segment S --segments N --rate R --seconds T --start-ns NS [--subscribers K] [--nats URL]\n"
    "       ens_segment_load --watch NAME     (prints 'got VALUE NS' for each update of NAME, until stopped)\n"
    "       ens_segment_load --put NAME VALUE (publishes one update)\n"
    "through the ens-server at 127.0.0.1:4000 (or the NATS cluster at URL)\n";

constexpr char kName[] = "bench.shared";
// As big as a plain federated update, for the NATS-alone runs.
constexpr std::size_t kNatsMessage = 144;

test_support::Fd Connect(const sockaddr_in& to) {
  test_support::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Settings {
  int segment = 1, segments = 10, subscribers = 2;
  double rate = 1000, seconds = 5;
  std::int64_t startNs = 0;
  std::string nats;
};

// What one subscriber got: per segment, a sample of the delays of the
// others' updates, and the longest silence between two updates from each
// segment (a failover shows as one).
struct Heard {
  std::vector<std::uint64_t> from;
  std::vector<std::int64_t> delaysNs;
  std::vector<std::int64_t> lastNs, longestGapNs;
  std::uint64_t seen = 0;
};

void Reset(Heard& heard, int segments) {
  heard.from.assign(static_cast<std::size_t>(segments), 0);
  heard.lastNs.assign(static_cast<std::size_t>(segments), 0);
  heard.longestGapNs.assign(static_cast<std::size_t>(segments), 0);
}

void Take(Heard& heard, const Settings& settings, const char* value) {
  int origin = 0;
  unsigned long long sequence = 0;
  long long sentNs = 0;
  if (std::sscanf(value, "%d:%llu:%lld", &origin, &sequence, &sentNs) != 3) return;
  // An update from before this run is a retained value handed to the
  // subscriber as it came, not one of the load's.
  if (origin < 1 || origin > settings.segments || sentNs < settings.startNs) return;
  const auto at = static_cast<std::size_t>(origin - 1);
  ++heard.from[at];
  const std::int64_t now = MonotonicNs();
  if (heard.lastNs[at] != 0) heard.longestGapNs[at] = std::max(heard.longestGapNs[at], now - heard.lastNs[at]);
  heard.lastNs[at] = now;
  if (origin != settings.segment && ++heard.seen % 16 == 0) heard.delaysNs.push_back(MonotonicNs() - sentNs);
}

// Paced: each millisecond, what is due by then.
template <typename Send>
std::uint64_t Publish(const Settings& settings, Send send) {
  while (MonotonicNs() < settings.startNs) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const std::int64_t end = settings.startNs + static_cast<std::int64_t>(settings.seconds * 1e9);
  std::uint64_t sent = 0;
  char value[ens::kTextFieldSize];
  for (std::int64_t now = MonotonicNs(); now < end; now = MonotonicNs()) {
    const auto due = static_cast<std::uint64_t>(static_cast<double>(now - settings.startNs) * settings.rate / 1e9);
    for (; sent < due; ++sent) {
      std::snprintf(value, sizeof value, "%d:%llu:%lld", settings.segment, static_cast<unsigned long long>(sent),
                    static_cast<long long>(MonotonicNs()));
      send(value);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sent;
}

std::vector<Heard> RunEns(const Settings& settings, std::uint64_t* sent) {
  sockaddr_in server = test_support::Address("127.0.0.1", 4000);
  std::vector<test_support::Fd> subscribers;
  const int poll = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < settings.subscribers; ++i) {
    test_support::Fd fd = Connect(server);
    const ens::EnsMessage subscribe = ens::MakeEnsMessage(ens::EnsMessageType::Subscribe, kName, "", sockaddr_in{});
    if (::send(fd.Get(), &subscribe, sizeof subscribe, 0) != sizeof subscribe) std::exit(1);
    epoll_event event{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
    epoll_ctl(poll, EPOLL_CTL_ADD, fd.Get(), &event);
    subscribers.push_back(std::move(fd));
  }
  std::vector<Heard> heard(static_cast<std::size_t>(settings.subscribers));
  for (auto& h : heard) Reset(h, settings.segments);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<std::vector<char>> pending(subscribers.size());
    std::vector<char> buffer(1 << 16);
    epoll_event events[8];
    while (reading) {
      const int ready = epoll_wait(poll, events, 8, 50);
      for (int e = 0; e < ready; ++e) {
        const std::size_t i = events[e].data.u32;
        const ssize_t got = ::recv(subscribers[i].Get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) continue;
        auto& bytes = pending[i];
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + got);
        std::size_t at = 0;
        for (; at + sizeof(ens::EnsMessage) <= bytes.size(); at += sizeof(ens::EnsMessage)) {
          ens::EnsMessage record;
          std::memcpy(&record, bytes.data() + at, sizeof record);
          Take(heard[i], settings, ens::ReadText(record.eventValue).c_str());
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  });
  test_support::Fd publisher = Connect(server);
  std::vector<ens::EnsMessage> batch;
  *sent = Publish(settings, [&](const char* value) {
    const ens::EnsMessage record = ens::MakeEnsMessage(ens::EnsMessageType::Publish, kName, value, sockaddr_in{});
    test_support::SendAll(publisher.Get(), &record, sizeof record);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the last ones on their way
  reading = false;
  reader.join();
  ::close(poll);
  return heard;
}

struct NatsHeard {
  Heard heard;
  const Settings* settings;
  std::mutex mutex;
};

void OnNats(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  auto& into = *static_cast<NatsHeard*>(closure);
  std::string value(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
  natsMsg_Destroy(message);
  std::lock_guard lock(into.mutex);
  Take(into.heard, *into.settings, value.c_str());
}

std::vector<Heard> RunNats(const Settings& settings, std::uint64_t* sent) {
  nats_Open(-1);
  std::vector<natsConnection*> connections;
  std::vector<natsSubscription*> subscriptions;
  std::vector<std::unique_ptr<NatsHeard>> heard;
  for (int i = 0; i <= settings.subscribers; ++i) {
    natsConnection* connection = nullptr;
    if (natsConnection_ConnectTo(&connection, settings.nats.c_str()) != NATS_OK) std::exit(1);
    connections.push_back(connection);
  }
  for (int i = 0; i < settings.subscribers; ++i) {
    heard.push_back(std::make_unique<NatsHeard>());
    heard.back()->settings = &settings;
    Reset(heard.back()->heard, settings.segments);
    natsSubscription* subscription = nullptr;
    natsConnection_Subscribe(&subscription, connections[static_cast<std::size_t>(i) + 1], kName, &OnNats,
                             heard.back().get());
    natsSubscription_SetPendingLimits(subscription, -1, -1);
    natsConnection_Flush(connections[static_cast<std::size_t>(i) + 1]);
    subscriptions.push_back(subscription);
  }
  char payload[kNatsMessage] = {};
  *sent = Publish(settings, [&](const char* value) {
    std::memset(payload, 0, sizeof payload);
    std::strncpy(payload, value, sizeof payload - 1);
    natsConnection_Publish(connections[0], kName, payload, static_cast<int>(sizeof payload));
  });
  natsConnection_Flush(connections[0]);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<Heard> result;
  for (auto* subscription : subscriptions) natsSubscription_Unsubscribe(subscription);
  for (auto& h : heard) {
    std::lock_guard lock(h->mutex);
    result.push_back(h->heard);
  }
  for (auto* subscription : subscriptions) natsSubscription_Destroy(subscription);
  for (auto* connection : connections) natsConnection_Destroy(connection);
  nats_Close();
  return result;
}

test_support::Fd Send(ens::EnsMessageType type, const std::string& name, const std::string& value) {
  test_support::Fd fd = Connect(test_support::Address("127.0.0.1", 4000));
  const ens::EnsMessage record = ens::MakeEnsMessage(type, name.c_str(), value.c_str(), sockaddr_in{});
  test_support::SendAll(fd.Get(), &record, sizeof record);
  return fd;
}

int Watch(const std::string& name) {
  const test_support::Fd fd = Send(ens::EnsMessageType::Subscribe, name, "");
  std::vector<char> bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) return 1;
    bytes.insert(bytes.end(), buffer, buffer + got);
    std::size_t at = 0;
    for (; at + sizeof(ens::EnsMessage) <= bytes.size(); at += sizeof(ens::EnsMessage)) {
      ens::EnsMessage record;
      std::memcpy(&record, bytes.data() + at, sizeof record);
      std::printf("got %s %lld\n", ens::ReadText(record.eventValue).c_str(), static_cast<long long>(MonotonicNs()));
    }
    std::fflush(stdout);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

int Put(const std::string& name, const std::string& value) {
  const test_support::Fd fd = Send(ens::EnsMessageType::Publish, name, value);
  // The server reads the record before the end of the stream behind it.
  ::shutdown(fd.Get(), SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--watch") == 0) return Watch(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--put") == 0) return Put(argv[2], argv[3]);
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--segment") settings.segment = std::stoi(value);
    else if (option == "--segments") settings.segments = std::stoi(value);
    else if (option == "--subscribers") settings.subscribers = std::stoi(value);
    else if (option == "--rate") settings.rate = std::stod(value);
    else if (option == "--seconds") settings.seconds = std::stod(value);
    else if (option == "--start-ns") settings.startNs = std::stoll(value);
    else if (option == "--nats") settings.nats = value;
  }
  std::uint64_t sent = 0;
  const auto heard = settings.nats.empty() ? RunEns(settings, &sent) : RunNats(settings, &sent);
  // sent, then for each subscriber: the count from each segment, the
  // longest silence from each in ns, then its delay samples in ns.
  std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
  for (const Heard& h : heard) {
    std::printf("heard");
    for (const auto count : h.from) std::printf(" %llu", static_cast<unsigned long long>(count));
    std::printf("\ngaps");
    for (const auto gap : h.longestGapNs) std::printf(" %lld", static_cast<long long>(gap));
    std::printf("\ndelays");
    for (const auto delay : h.delaysNs) std::printf(" %lld", static_cast<long long>(delay));
    std::printf("\n");
  }
  return 0;
}
