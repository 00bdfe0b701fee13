#include "ens_server/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace ens_server {
namespace {

using SteadyClock = std::chrono::steady_clock;

// About 800 lines beyond what the pipe itself holds: a reader that
// pauses briefly loses nothing, one that stops costs little memory.
constexpr std::size_t kMaxPending = 64 * 1024;

// Any thread may log; one lock keeps the lines whole and the buffer sound.
// It is recursive because writing out the buffer logs the count of lines
// it had to drop.
//
// Standard error is in one of four states: taking lines; full for now
// (EAGAIN: the loop writes what waits once it is writable); failing for now
// (a full disk, an I/O error: what waits is tried again once a second); or
// gone for good (the reader closed its end, the terminal hung up): then it
// is never watched or written again, and every line is counted as dropped.
class Logger : public EventHandler {
 public:
  void Open() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) != 0) return;
    m_journal = IsJournal(info);
    m_terminal = S_ISCHR(info.st_mode);
    if (S_ISSOCK(info.st_mode)) {
      m_socket = true;  // send() with MSG_DONTWAIT needs no flag on the shared descriptor
      m_nonBlocking = true;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
      // A descriptor of our own for the same pipe or terminal, so that
      // O_NONBLOCK does not change the shell's or the supervisor's copy.
      const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (own >= 0) {
        ::dup2(own, STDERR_FILENO);
        ::close(own);
        m_nonBlocking = true;
      } else if (const int flags = ::fcntl(STDERR_FILENO, F_GETFL); flags >= 0 &&
                 ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
        m_nonBlocking = true;
      }
    }
    // A regular file never keeps a writer waiting for a reader; its
    // failures are retried by the tick.
  }

  int Attach(EventLoop& loop) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_nonBlocking || m_gone) return 0;
    if (!loop.Add(STDERR_FILENO, 0, this)) return errno;
    m_loop = &loop;
    Arm();
    return 0;
  }

  void Detach() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_loop != nullptr) m_loop->Remove(STDERR_FILENO);
    m_loop = nullptr;
    m_armed = false;
  }

  void Write(Priority priority, const char* format, va_list args) {
    char line[1024];
    std::size_t length = 0;
    if (m_journal) {
      length = static_cast<std::size_t>(std::snprintf(line, sizeof line, "<%d>", static_cast<int>(priority)));
    } else {
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
      ::gmtime_r(&now, &utc);
      length = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ ens-server: ", &utc);
    }
    const int written = std::vsnprintf(line + length, sizeof line - length - 1, format, args);
    if (written > 0) length += std::min(static_cast<std::size_t>(written), sizeof line - length - 2);
    line[length++] = '\n';
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    Add(line, length);
  }

  void OnEvents(std::uint32_t events) override {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Reported whatever was asked for, and for as long as the descriptor is
    // watched: a pipe without a reader, a socket whose peer closed, a
    // terminal that hung up.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      GoneAway();
      return;
    }
    Flush();
  }

  void Flush() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (WritePending() && m_dropped > 0) {
      const auto dropped = m_dropped;
      m_dropped = 0;
      if (m_dropError == EAGAIN) {
        Log(Priority::Warning, "%llu log lines dropped: standard error was not read",
            static_cast<unsigned long long>(dropped));
      } else {
        Log(Priority::Warning, "%llu log lines dropped: standard error could not be written: %s",
            static_cast<unsigned long long>(dropped), std::strerror(m_dropError));
      }
      return;
    }
    Arm();
  }

  // Once a second: what waits without the loop watching for it (a file on a
  // full disk, a failing socket) is tried again.
  void Retry() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_gone || m_armed || m_head == m_pending.size()) return;
    Flush();
  }

  void FlushFor(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      Flush();
      std::unique_lock<std::recursive_mutex> hold(m_lock);
      // Only a reader that is slow may still come; a failing disk is not
      // waited for.
      if (m_head == m_pending.size() || m_gone || m_writeError != EAGAIN) return;
      hold.unlock();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return;
      pollfd writable{STDERR_FILENO, POLLOUT, 0};
      ::poll(&writable, 1, static_cast<int>(left.count()));
    }
  }

  std::uint64_t droppedTotal() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_droppedTotal;
  }

 private:
  static bool IsJournal(const struct stat& info) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           device == static_cast<unsigned long long>(info.st_dev) &&
           inode == static_cast<unsigned long long>(info.st_ino);
  }

  // Errors after which nothing written there can ever be read.
  bool IsGoneFor(int error) const {
    switch (error) {
      case EPIPE:
      case ECONNRESET:
      case ENOTCONN:
      case EBADF:
      case EINVAL:
        return true;
      case EIO:
        return m_terminal;  // a hung-up terminal; on a disk it may pass
      default:
        return false;
    }
  }

  // Writes out what standard error takes now; true when nothing waits.
  bool WritePending() {
    while (m_head < m_pending.size()) {
      const ssize_t n = Put(m_pending.data() + m_head, m_pending.size() - m_head);
      if (n <= 0) break;
      m_head += static_cast<std::size_t>(n);
    }
    if (m_head == m_pending.size()) {
      m_pending.clear();
      m_head = 0;
      return !m_gone;
    }
    if (m_head > kMaxPending / 2) {
      m_pending.erase(0, m_head);
      m_head = 0;
    }
    return false;
  }

  void Add(const char* line, std::size_t length) {
    if (m_gone) {
      ++m_droppedTotal;
      return;
    }
    if (m_head == m_pending.size()) {
      // Nothing waits: straight out, and only the rest waits. Written until
      // it fails, so that a short write is told from a failing one.
      m_pending.assign(line, length);
      m_head = 0;
      if (!WritePending()) Arm();
      return;
    }
    // Full: before dropping a line, the thread that logs it writes out what
    // a slow reader takes now (never waiting), as the loop that otherwise
    // does may be busy with a batch of its own while other threads log. A
    // failing disk is left to the tick.
    if (m_pending.size() - m_head + length > kMaxPending && m_writeError == EAGAIN) WritePending();
    if (m_gone) {
      ++m_droppedTotal;
      return;
    }
    if (m_pending.size() - m_head + length > kMaxPending) {
      // Whole lines only, so what the reader gets never has a torn line.
      ++m_dropped;
      ++m_droppedTotal;
      m_dropError = m_writeError;
      return;
    }
    m_pending.append(line, length);
    Arm();
  }

  ssize_t Put(const char* data, std::size_t length) {
    const int saved = errno;
    ssize_t n;
    do {
      n = m_socket ? ::send(STDERR_FILENO, data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                   : ::write(STDERR_FILENO, data, length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      m_writeError = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      m_writeError = EAGAIN;
    } else if (IsGoneFor(errno)) {
      GoneAway();
    } else {
      m_writeError = errno;
    }
    errno = saved;
    return n;
  }

  // Nobody can read the log any more; the service goes on without it, and
  // what waited counts as dropped (a line begun counts once).
  void GoneAway() {
    if (m_gone) return;
    m_gone = true;
    m_droppedTotal += static_cast<std::uint64_t>(std::count(m_pending.begin() + static_cast<std::ptrdiff_t>(m_head),
                                                            m_pending.end(), '\n'));
    m_pending.clear();
    m_head = 0;
    if (m_loop != nullptr) m_loop->Remove(STDERR_FILENO);
    m_loop = nullptr;
    m_armed = false;
  }

  // Only a slow reader is waited for in the loop: a descriptor that is
  // writable but fails would wake it at every turn.
  void Arm() {
    const bool want = m_head < m_pending.size() && !m_gone && m_writeError == EAGAIN;
    if (m_loop == nullptr || want == m_armed) return;
    if (m_loop->Modify(STDERR_FILENO, want ? EPOLLOUT : 0u, this)) m_armed = want;
  }

  mutable std::recursive_mutex m_lock;
  bool m_journal = false;
  bool m_socket = false;
  bool m_terminal = false;
  bool m_nonBlocking = false;
  bool m_gone = false;
  int m_writeError = 0;  // of the last write: 0, EAGAIN, or an error the tick retries after
  EventLoop* m_loop = nullptr;
  bool m_armed = false;
  std::string m_pending;
  std::size_t m_head = 0;
  std::uint64_t m_dropped = 0;  // since the last line that said how many
  int m_dropError = 0;          // why they were
  std::uint64_t m_droppedTotal = 0;
};

// Neither is ever destroyed: objects of static storage that hold a RateLimit
// log and unregister as they go at exit, after statics made later are gone.
Logger& TheLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

std::vector<RateLimit*>& RateLimits() {
  static auto* const limits = new std::vector<RateLimit*>;
  return *limits;
}

}  // namespace

namespace {

// Logging never changes errno: callers log a failure and then report it.
void WriteKeepingErrno(Priority priority, const char* format, va_list args) {
  const int saved = errno;
  TheLogger().Write(priority, format, args);
  errno = saved;
}

}  // namespace

void Log(Priority priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteKeepingErrno(priority, format, args);
  va_end(args);
}

void Log(RateLimit& limit, Priority priority, const char* format, ...) {
  if (!limit.Allow()) return;
  va_list args;
  va_start(args, format);
  WriteKeepingErrno(priority, format, args);
  va_end(args);
}

RateLimit::RateLimit(const char* what, unsigned burst, std::chrono::seconds window)
    : m_what(what), m_burst(burst), m_window(window) {
  RateLimits().push_back(this);
}

RateLimit::~RateLimit() {
  ReportIfDue(SteadyClock::time_point::max());
  auto& limits = RateLimits();
  limits.erase(std::remove(limits.begin(), limits.end(), this), limits.end());
}

bool RateLimit::Allow() {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto now = SteadyClock::now();
  ReportHeld(now);
  if (m_inWindow == 0) m_windowStart = now;
  if (m_inWindow < m_burst) {
    ++m_inWindow;
    return true;
  }
  ++m_suppressed;
  ++m_suppressedTotal;
  return false;
}

void RateLimit::ReportIfDue(SteadyClock::time_point now) {
  std::lock_guard<std::mutex> hold(m_lock);
  ReportHeld(now);
}

void RateLimit::ReportHeld(SteadyClock::time_point now) {
  if (m_inWindow == 0 || now - m_windowStart < m_window) return;
  m_inWindow = 0;
  if (m_suppressed == 0) return;
  Log(Priority::Warning, "%llu more lines like \"%s\" held back in %lld s",
      static_cast<unsigned long long>(m_suppressed), m_what, static_cast<long long>(m_window.count()));
  m_suppressed = 0;
}

void OpenLog() { TheLogger().Open(); }
int AttachLog(EventLoop& loop) { return TheLogger().Attach(loop); }
void DetachLog() { TheLogger().Detach(); }

void LogTick() {
  TheLogger().Retry();
  const auto now = SteadyClock::now();
  for (RateLimit* limit : RateLimits()) limit->ReportIfDue(now);
}

void FlushLog(std::chrono::milliseconds limit) { TheLogger().FlushFor(limit); }
std::uint64_t LogLinesDropped() { return TheLogger().droppedTotal(); }

}  // namespace ens_server
