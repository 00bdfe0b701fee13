/*
 * Runs one poll loop on its own thread that accepts a single TCP client and cuts what it sends
 * into fixed-size records, while the test's thread waits on a condition variable for what the loop
 * has seen. One mutex guards the connection, the flags and the records. Requests in the other
 * direction, to close or to stop, are set as flags under that mutex and then announced through an
 * eventfd, because the loop sleeps in poll without a timeout. Sending does not pass through the
 * loop but uses the socket from the calling thread.
 */
#include "test_support/scripted_ens_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "test_support/sockets.h"

namespace test_support {

namespace {
constexpr int kFirstHighDescriptor = 512;
}  // namespace

ScriptedEnsServer::ScriptedEnsServer()
    : m_listener(BoundSocket(SOCK_STREAM, test_support::Address("127.0.0.1", 0))),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!m_wake.IsOpen()) ThrowSystemError("server eventfd");
  if (::listen(m_listener.Get(), 4) != 0) ThrowSystemError("server listen");
  m_address = LocalAddressOf(m_listener.Get());
  // The thread starts last: it uses the listener and the eventfd at once, and a throw in the steps
  // above must not leave a running thread behind.
  m_recorder = std::thread([this] { Serve(); });
}

ScriptedEnsServer::~ScriptedEnsServer() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  // The loop does not look at the flag while it sleeps in poll, so it has to be woken before the
  // join.
  Wake();
  m_recorder.join();
}

bool ScriptedEnsServer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [this] { return m_accepted; });
}

bool ScriptedEnsServer::HasClient() const {
  std::lock_guard lock(m_mutex);
  return m_accepted;
}

sockaddr_in ScriptedEnsServer::ClientAddress() const {
  std::lock_guard lock(m_mutex);
  return m_clientAddress;
}

std::vector<ReceivedRecord> ScriptedEnsServer::Records() const {
  std::lock_guard lock(m_mutex);
  return m_records;
}

std::size_t ScriptedEnsServer::RecordCount() const {
  std::lock_guard lock(m_mutex);
  return m_records.size();
}

std::optional<Record> ScriptedEnsServer::ReadRecord(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, timeout,
                     [this] { return m_recordsRead < m_records.size() || m_clientEnded; });
  // Checked whatever ended the wait: records that came before the client's end are still handed
  // out one by one, and only then comes nothing.
  if (m_recordsRead == m_records.size()) return std::nullopt;
  return m_records[m_recordsRead++].bytes;
}

bool ScriptedEnsServer::Silent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // wait_for returns the predicate's value, so running into the timeout is the good result. A
  // single byte of an unfinished record is enough to make this false.
  return !m_changed.wait_for(lock, timeout, [this] {
    return m_recordsRead < m_records.size() || !m_partial.empty() || m_clientEnded;
  });
}

bool ScriptedEnsServer::Caught() const {
  std::lock_guard lock(m_mutex);
  if (!m_client.IsOpen() || m_clientEnded) return true;
  int unread = 0;
  return ::ioctl(m_client.Get(), FIONREAD, &unread) == 0 && unread == 0;
}

void ScriptedEnsServer::SendBytes(const void* bytes, std::size_t length) {
  int fd;
  {
    // Only the number is copied under the lock. A send that blocks on a full buffer must not hold
    // the mutex, or the loop could not go on recording.
    std::lock_guard lock(m_mutex);
    fd = m_client.Get();
  }
  if (fd < 0) {
    errno = ENOTCONN;
    ThrowSystemError("server send");
  }
  if (!SendAll(fd, bytes, length)) ThrowSystemError("server send");
}

void ScriptedEnsServer::Close() { CloseFromTest(Closing::Orderly); }

void ScriptedEnsServer::Reset() { CloseFromTest(Closing::Abort); }

void ScriptedEnsServer::ShutdownSending() {
  std::lock_guard lock(m_mutex);
  ::shutdown(m_client.Get(), SHUT_WR);
}

// Returns once the recorder has closed the connection.
void ScriptedEnsServer::CloseFromTest(Closing how) {
  std::unique_lock lock(m_mutex);
  if (!m_client.IsOpen()) return;
  m_closing = how;
  lock.unlock();
  Wake();
  lock.lock();
  // The loop may close the socket before this wait begins; the predicate then holds at once, so
  // the notification cannot be missed.
  m_changed.wait(lock, [this] { return !m_client.IsOpen(); });
}

void ScriptedEnsServer::Wake() const {
  const std::uint64_t one = 1;
  // The write can fail when the counter is full, but then the eventfd is readable already and the
  // loop wakes all the same.
  [[maybe_unused]] const ssize_t n = ::write(m_wake.Get(), &one, sizeof one);
}

void ScriptedEnsServer::Take(const std::uint8_t* bytes, std::size_t length,
                               Clock::time_point arrival) {
  m_partial.insert(m_partial.end(), bytes, bytes + length);
  std::size_t taken = 0;
  // With 50 bytes left over and 200 arriving, 250 bytes give two records of 120 and leave 10 for
  // the next call. Both records get this call's arrival time.
  while (m_partial.size() - taken >= sizeof(Record)) {
    ReceivedRecord record{};
    std::memcpy(record.bytes.data(), m_partial.data() + taken, record.bytes.size());
    record.arrival = arrival;
    m_records.push_back(record);
    taken += record.bytes.size();
  }
  m_partial.erase(m_partial.begin(), m_partial.begin() + static_cast<std::ptrdiff_t>(taken));
  m_changed.notify_all();
}

void ScriptedEnsServer::Serve() {
  for (;;) {
    // poll ignores an entry whose descriptor is -1. After the client's end only the eventfd is
    // watched, since an ended stream would make poll return at once, over and over.
    pollfd fds[2] = {{m_wake.Get(), POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard lock(m_mutex);
      if (m_stop) break;
      if (m_closing != Closing::None) {
        if (m_closing == Closing::Abort) {
          const linger abort{1, 0};
          ::setsockopt(m_client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        m_client.Reset();
        m_closing = Closing::None;
        m_changed.notify_all();
      }
      // Once a client is accepted the listener is not watched again, so a second connection is
      // never accepted, not even after Close().
      if (!m_accepted) {
        fds[1].fd = m_listener.Get();
      } else if (m_client.IsOpen() && !m_clientEnded) {
        fds[1].fd = m_client.Get();
      }
    }
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[0].revents != 0) {
      std::uint64_t count;
      // Reading sets the counter back to zero; left unread, it would keep every later poll from
      // sleeping.
      [[maybe_unused]] const ssize_t n = ::read(m_wake.Get(), &count, sizeof count);
    }
    if (fds[1].revents == 0) continue;

    if (fds[1].fd == m_listener.Get()) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      Fd client(::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                          SOCK_CLOEXEC));
      if (!client.IsOpen()) continue;
      // Out of the low numbers, so a number the client frees meanwhile is
      // still free when the test looks for it.
      const int high = ::fcntl(client.Get(), F_DUPFD_CLOEXEC, kFirstHighDescriptor);
      if (high >= 0) client = Fd(high);
      std::lock_guard lock(m_mutex);
      m_client = std::move(client);
      m_clientAddress = peer;
      m_accepted = true;
      m_changed.notify_all();
      continue;
    }

    std::uint8_t buffer[4096];
    // Read and taken under one lock, so that Caught() never sees a byte
    // gone from the socket and not yet in the records.
    std::lock_guard lock(m_mutex);
    const ssize_t n = ::recv(fds[1].fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      Take(buffer, static_cast<std::size_t>(n), Clock::now());
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      m_clientEnded = true;
      m_changed.notify_all();
    }
  }
  std::lock_guard lock(m_mutex);
  m_client.Reset();
}

}  // namespace test_support
