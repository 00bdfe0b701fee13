// The log: one line per event on standard error, and never a reason for the
// service to wait. Lines that cannot be written at once wait in a bounded
// buffer that the event loop writes out when standard error takes more (or
// the once-a-second tick, when writing failed: a full disk); past the bound
// they are dropped and counted, and the log says how many once it is
// written again. A reader that has gone for good (a closed pipe or
// terminal) is never written again; its lines are only counted.
//
// Plain form: "2026-12-21T10:00:00Z ens-server: accepted ...". When standard
// error is the journal (JOURNAL_STREAM names it), "<6>accepted ...": the
// journal keeps the time and the program's name itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "ens_server/event_loop.h"

namespace ens_server {

// syslog's numbers, which the journal reads from a line's "<N>".
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void Log(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// For lines that peers or a load can cause over and over (ignored
// datagrams, refused connections, subscribers falling behind): at most
// `burst` lines per window, and one line afterwards with the number held
// back. Its thread uses it while the first loop's LogTick reports it, so
// it holds a lock of its own.
class RateLimit {
 public:
  explicit RateLimit(const char* what, unsigned burst = 20, std::chrono::seconds window = std::chrono::seconds(10));
  ~RateLimit();
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // True when a line may go out now; counts a held-back one otherwise.
  bool Allow();
  // Logs the count held back once its window has passed.
  void ReportIfDue(std::chrono::steady_clock::time_point now);
  std::uint64_t suppressedTotal() const { return m_suppressedTotal; }

 private:
  void ReportHeld(std::chrono::steady_clock::time_point now);  // m_lock held

  std::mutex m_lock;
  const char* m_what;
  unsigned m_burst;
  std::chrono::seconds m_window;
  std::chrono::steady_clock::time_point m_windowStart{};
  unsigned m_inWindow = 0;
  std::uint64_t m_suppressed = 0;
  std::uint64_t m_suppressedTotal = 0;
};

void Log(RateLimit& limit, Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Decides the form from what standard error is, and makes writing to it
// non-blocking. Before this, and if it cannot, lines are written as they come.
void OpenLog();
// From now on the loop writes out what waits. Returns 0 or an errno.
int AttachLog(EventLoop& loop);
// Before the loop goes: what still waits is then written by FlushLog.
void DetachLog();
// Retries a standard error whose writes failed, and reports held-back
// counts whose window has passed; called once a second.
void LogTick();
// Writes what waits, giving up after the limit (at exit).
void FlushLog(std::chrono::milliseconds limit);
std::uint64_t LogLinesDropped();

}  // namespace ens_server
