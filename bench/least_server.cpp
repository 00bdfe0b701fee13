#include "bench/least_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "notification_core/wire_records.h"

namespace least_server {
namespace {

using common::UniqueFd;

constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);

// A topic's records in the order its one publisher sent them, as Updates.
// The publisher's thread writes them (`written`); every thread reads up to
// `count`, which that thread moves on once per batch, as ens-server hands
// a batch's updates to its other threads once.
struct TopicLog {
  std::string name;
  char* bytes = nullptr;
  long capacity = 0;
  std::atomic<long> written{0};
  std::atomic<long> count{0};

  TopicLog(std::string topic, long records) : name(std::move(topic)), capacity(records) {
    // Pages are touched only as records arrive.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(capacity) * kRecordSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
      capacity = 0;
    } else {
      bytes = static_cast<char*>(map);
    }
  }
  ~TopicLog() {
    if (bytes != nullptr) ::munmap(bytes, static_cast<std::size_t>(capacity) * kRecordSize);
  }
  TopicLog(const TopicLog&) = delete;
  TopicLog& operator=(const TopicLog&) = delete;

  std::size_t End() const { return static_cast<std::size_t>(count.load(std::memory_order_acquire)) * kRecordSize; }

  // What is written, visible to every thread. Never backwards: the thread a
  // publisher was handed over from may release after the one it went to.
  void Release() {
    const long whole = written.load(std::memory_order_acquire);
    long visible = count.load(std::memory_order_relaxed);
    while (visible < whole && !count.compare_exchange_weak(visible, whole, std::memory_order_release)) {
    }
  }
};

enum class Role { Unknown, Publisher, Subscriber };

struct Connection {
  UniqueFd fd;
  Role role = Role::Unknown;
  TopicLog* topic = nullptr;  // a subscriber's, or a publisher's last
  std::size_t sent = 0;       // a subscriber's bytes of its topic's log so far
  bool full = false;          // a subscriber's socket had no room at the last send
  std::string pending;        // bytes of a record not yet whole
  bool placed = false;        // a publisher on the thread that reads it from now on
};

struct Worker {
  UniqueFd epoll;
  UniqueFd wake;  // eventfd
  std::atomic<bool> woken{false};
  std::mutex inboxLock;
  std::vector<std::unique_ptr<Connection>> inbox;
  std::vector<std::unique_ptr<Connection>> subscribers;
  std::vector<std::unique_ptr<Connection>> others;  // publishers, and connections not yet known
  std::thread thread;
  std::vector<TopicLog*> touched;  // topics this batch wrote to
};

char g_listenerTag;

class Ceiling {
 public:
  Ceiling(int threads, long recordsPerTopic, int sendBuffer)
      : m_workers(static_cast<std::size_t>(threads)), m_recordsPerTopic(recordsPerTopic), m_sendBuffer(sendBuffer) {
    for (auto& worker : m_workers) {
      worker = std::make_unique<Worker>();
      worker->epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
      worker->wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = nullptr;
      ::epoll_ctl(worker->epoll.Get(), EPOLL_CTL_ADD, worker->wake.Get(), &event);
    }
  }

  bool Listen(std::uint16_t port) {
    m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener.Get(), SOMAXCONN) != 0) {
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &g_listenerTag;
    return ::epoll_ctl(m_workers[0]->epoll.Get(), EPOLL_CTL_ADD, m_listener.Get(), &event) == 0;
  }

  void Start() {
    for (std::size_t i = 0; i < m_workers.size(); ++i) m_workers[i]->thread = std::thread([this, i] { Run(i); });
  }

 private:
  void Run(std::size_t self) {
    constexpr int kDrainRounds = 4;
    Worker& worker = *m_workers[self];
    epoll_event events[256];
    for (;;) {
      int count = ::epoll_wait(worker.epoll.Get(), events, 256, -1);
      // What else is ready joins the batch, for a few rounds, before
      // anything is sent (as ens-server's loop does): under load each send
      // then carries what the publishers have in flight, while a lone
      // publish finds nothing more and goes at once.
      for (int round = 0; count > 0; ++round) {
        for (int e = 0; e < count; ++e) Handle(worker, events[e].data.ptr);
        if (round + 1 == kDrainRounds) break;
        count = ::epoll_wait(worker.epoll.Get(), events, 256, 0);
      }
      ReleaseBatch(worker);
      // Records released from here on wake this thread again.
      worker.woken.store(false, std::memory_order_seq_cst);
      Flush(worker);
    }
  }

  void Handle(Worker& worker, void* tag) {
    if (tag == nullptr) {
      std::uint64_t ignored = 0;
      while (::read(worker.wake.Get(), &ignored, sizeof ignored) > 0) {
      }
      TakeInbox(worker);
    } else if (tag == &g_listenerTag) {
      Accept(worker);
    } else {
      auto* connection = static_cast<Connection*>(tag);
      if (connection->role == Role::Subscriber) {
        connection->full = false;
      } else {
        Read(worker, *connection);
      }
    }
  }

  // One send per subscriber with everything of its topic it has not had.
  static void Flush(Worker& worker) {
    for (auto& subscriber : worker.subscribers) {
      if (subscriber->full || !subscriber->fd.IsOpen()) continue;
      const std::size_t end = subscriber->topic->End();
      if (subscriber->sent == end) continue;
      const std::size_t length = end - subscriber->sent;
      const ssize_t n = ::send(subscriber->fd.Get(), subscriber->topic->bytes + subscriber->sent, length,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) {
          subscriber->full = true;
        } else if (errno != EINTR) {
          subscriber->fd.Reset();  // gone
        }
        continue;
      }
      subscriber->sent += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < length) subscriber->full = true;
    }
  }

  void Accept(Worker& worker) {
    for (;;) {
      UniqueFd fd(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.IsOpen()) return;
      const int on = 1;
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &m_sendBuffer, sizeof m_sendBuffer);
      auto connection = std::make_unique<Connection>();
      connection->fd = std::move(fd);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = connection.get();
      ::epoll_ctl(worker.epoll.Get(), EPOLL_CTL_ADD, connection->fd.Get(), &event);
      worker.others.push_back(std::move(connection));
    }
  }

  // A connection not yet known, or a publisher: its records.
  void Read(Worker& worker, Connection& connection) {
    char buffer[64 * 1024];
    const ssize_t n = ::recv(connection.fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      ::epoll_ctl(worker.epoll.Get(), EPOLL_CTL_DEL, connection.fd.Get(), nullptr);
      connection.fd.Reset();
      return;
    }
    if (n < 0) return;
    connection.pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    if (connection.role == Role::Unknown) {
      if (connection.pending.size() < kRecordSize) return;
      ens::EnsMessage first{};
      std::memcpy(&first, connection.pending.data(), kRecordSize);
      if (first.messageType == static_cast<std::uint8_t>(ens::EnsMessageType::Subscribe)) {
        HandOverSubscriber(worker, connection, Topic(ens::ReadText(first.eventName)));
        return;
      }
      connection.role = Role::Publisher;
    }
    at = Append(worker, connection);
    connection.pending.erase(0, at);
    if (!connection.placed) HandOverPublisher(worker, connection);
  }

  // Appends the connection's whole Publish records to their topics' logs;
  // returns the bytes they took.
  std::size_t Append(Worker& worker, Connection& connection) {
    std::size_t at = 0;
    while (connection.pending.size() - at >= kRecordSize) {
      const char* record = connection.pending.data() + at;
      at += kRecordSize;
      if (record[0] != static_cast<char>(ens::EnsMessageType::Publish)) continue;
      const char* name = record + offsetof(ens::EnsMessage, eventName);
      if (connection.topic == nullptr || std::strncmp(connection.topic->name.c_str(), name, ens::kTextFieldSize) != 0) {
        connection.topic = Topic(std::string(name, strnlen(name, ens::kTextFieldSize)));
      }
      TopicLog& topic = *connection.topic;
      const long index = topic.written.load(std::memory_order_relaxed);
      if (index >= topic.capacity) {
        std::fprintf(stderr, "least server: topic %s is full (%ld records)\n", topic.name.c_str(), topic.capacity);
        continue;
      }
      char* into = topic.bytes + static_cast<std::size_t>(index) * kRecordSize;
      std::memcpy(into, record, kRecordSize);
      into[0] = static_cast<char>(ens::EnsMessageType::Update);
      topic.written.store(index + 1, std::memory_order_release);
      if (std::find(worker.touched.begin(), worker.touched.end(), &topic) == worker.touched.end()) {
        worker.touched.push_back(&topic);
      }
    }
    return at;
  }

  // What this batch wrote goes to every thread at once, and wakes them.
  void ReleaseBatch(Worker& self) {
    if (self.touched.empty()) return;
    for (TopicLog* topic : self.touched) topic->Release();
    self.touched.clear();
    for (auto& worker : m_workers) {
      if (worker.get() != &self && !worker->woken.exchange(true, std::memory_order_seq_cst)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(worker->wake.Get(), &one, sizeof one);
      }
    }
  }

  TopicLog* Topic(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_topicsLock);
    for (auto& topic : m_topics) {
      if (topic->name == name) return topic.get();
    }
    m_topics.push_back(std::make_unique<TopicLog>(name, m_recordsPerTopic));
    return m_topics.back().get();
  }

  void HandOverSubscriber(Worker& from, Connection& connection, TopicLog* topic) {
    ::epoll_ctl(from.epoll.Get(), EPOLL_CTL_DEL, connection.fd.Get(), nullptr);
    auto subscriber = std::make_unique<Connection>();
    subscriber->fd = std::move(connection.fd);
    subscriber->role = Role::Subscriber;
    subscriber->topic = topic;
    subscriber->sent = topic->End();  // what was published before it subscribed is not its
    Worker& to = *m_workers[m_nextSubscriber++ % m_workers.size()];
    Give(to, std::move(subscriber));
  }

  // Publishers are spread over the threads as subscribers are.
  void HandOverPublisher(Worker& from, Connection& connection) {
    connection.placed = true;
    Worker& to = *m_workers[m_nextPublisher++ % m_workers.size()];
    if (&to == &from) return;
    ::epoll_ctl(from.epoll.Get(), EPOLL_CTL_DEL, connection.fd.Get(), nullptr);
    auto publisher = std::make_unique<Connection>();
    publisher->fd = std::move(connection.fd);
    publisher->role = Role::Publisher;
    publisher->topic = connection.topic;
    publisher->pending = std::move(connection.pending);
    publisher->placed = true;
    ReleaseBatch(from);  // before its new thread writes to the topic too
    Give(to, std::move(publisher));
  }

  static void Give(Worker& to, std::unique_ptr<Connection> connection) {
    {
      std::lock_guard<std::mutex> lock(to.inboxLock);
      to.inbox.push_back(std::move(connection));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(to.wake.Get(), &one, sizeof one);
  }

  static void TakeInbox(Worker& worker) {
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      std::lock_guard<std::mutex> lock(worker.inboxLock);
      arrived.swap(worker.inbox);
    }
    for (auto& connection : arrived) {
      epoll_event event{};
      // A subscriber is waited for only once a send found it full.
      event.events = connection->role == Role::Subscriber ? EPOLLOUT | EPOLLET : EPOLLIN;
      event.data.ptr = connection.get();
      ::epoll_ctl(worker.epoll.Get(), EPOLL_CTL_ADD, connection->fd.Get(), &event);
      (connection->role == Role::Subscriber ? worker.subscribers : worker.others).push_back(std::move(connection));
    }
  }

  std::vector<std::unique_ptr<Worker>> m_workers;
  long m_recordsPerTopic;
  int m_sendBuffer;
  UniqueFd m_listener;
  std::mutex m_topicsLock;
  std::vector<std::unique_ptr<TopicLog>> m_topics;
  // Only worker 0 hands connections over.
  std::size_t m_nextSubscriber = 0, m_nextPublisher = 0;
};

}  // namespace

int Main(std::uint16_t port, long recordsPerTopic, int sendBuffer, const std::vector<int>& cores, int commands,
         int reports) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cores) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
  static Ceiling ceiling(static_cast<int>(cores.size()), recordsPerTopic, sendBuffer);  // its threads never end
  if (!ceiling.Listen(port)) return 1;
  ceiling.Start();
  const char ready = 'R';
  if (::write(reports, &ready, 1) != 1) return 1;
  char command = 0;
  while (::read(commands, &command, 1) < 0 && errno == EINTR) {
  }
  std::_Exit(0);
}

}  // namespace least_server
