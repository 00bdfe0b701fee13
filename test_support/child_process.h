// One way to run a program under test as a child process: its arguments and
// environment, standard input on a pipe if wanted, standard output and error
// collected as they come (each output line with its arrival time), its exit
// status, and a kill at the end for one that is still running. Standard
// error can be a stream socket instead of a pipe, named by JOURNAL_STREAM as
// systemd's journal names it, and left unread until the test says, so that a
// program's log meets the readers it meets in service. The child dies with
// the test, so a test killed on timeout leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/fd.h"

namespace test_support {

using namespace std::chrono_literals;

struct ChildOptions {
  std::vector<std::string> argv{};       // argv[0]: a path, or a name looked up in PATH
  std::string program{};                 // what to run when not argv[0]
  std::vector<std::string> environment{};  // NAME=VALUE, replacing this process's own NAME
  bool pipeInput = false;                // else standard input is /dev/null
  bool mergeErrors = false;              // standard error into the output, in order
  bool errorsOnSocket = false;           // standard error a stream socket, not a pipe
  bool errorsAsJournal = false;          // JOURNAL_STREAM names standard error (dev:inode)
  bool holdErrors = false;               // standard error unread until ReadErrors()
  bool ownProcessGroup = false;          // a kill then takes its whole group
  std::string workingDirectory{};        // empty: the test's own
  // Runs in the child just before exec, so async-signal-safe calls only; a
  // non-zero result ends the child with that status instead.
  std::function<int()> beforeExec{};
  // The child blocks in its first write to standard output until
  // ResumeOutput(), so the test can change it (prlimit) once it has loaded.
  bool holdFirstOutput = false;
};

struct OutputLine {
  std::string text;  // without its line feed
  std::chrono::steady_clock::time_point at;
  std::chrono::system_clock::time_point wallClock;
};

class ChildProcess {
 public:
  // Starts the program; throws when it cannot (pipes, fork).
  explicit ChildProcess(ChildOptions options);
  // argv alone, with everything else as ChildOptions leaves it.
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(ChildOptions{.argv = argv}) {}
  // Kills one that is still running (its group with ownProcessGroup).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  bool started() const { return m_pid > 0; }

  void Write(std::string_view input);
  void CloseInput();

  // What has come so far.
  std::string Output() const;
  std::string Errors() const;
  std::vector<OutputLine> Lines() const;

  // Standard error read as a log: true once it holds text `count` times
  // (false when the time is up or the stream ended without them).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s,
                  std::size_t count = 1);
  std::size_t CountInLog(const std::string& text) const;
  std::string Log() const { return Errors(); }
  // True once a whole output line is exactly `line`.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s);
  // True once standard output and error have both ended (every holder closed them).
  bool WaitForEnd(std::chrono::milliseconds timeout);

  // The exit status once it has ended within the timeout; -1 for a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Sends the signal and waits; one still running after the timeout is
  // killed and gives -1.
  int Stop(int signal, std::chrono::milliseconds timeout = 20s);
  // Kills it now (its group with ownProcessGroup).
  void Kill();

  // With holdFirstOutput: true once it is blocked in that write.
  bool WaitUntilHeldAtOutput(std::chrono::milliseconds timeout = 20s) const;
  void ResumeOutput();
  // With holdErrors: starts reading standard error.
  void ReadErrors();
  // Closes this end of standard error, as a reader that goes away does (a
  // closed terminal, a `| tee` that died); what came so far stays.
  void CloseErrors();

 private:
  struct Stream {
    Fd fd;
    std::string text;
    bool ended = false;
  };
  void Read();
  void Wake() const;
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  const bool m_ownGroup;
  pid_t m_pid = -1;
  std::optional<int> m_status;
  Fd m_input;
  Fd m_wake;  // an eventfd that interrupts the reader's poll
  std::size_t m_heldBytes = 0;  // what fills the output pipe while it is held

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  Stream m_output;
  Stream m_errors;
  std::vector<OutputLine> m_lines;
  std::size_t m_lineStart = 0;
  bool m_held = false;
  bool m_errorsHeld = false;
  bool m_closeErrors = false;  // the reader closes standard error's end
  bool m_stop = false;
  std::thread m_reader;
};

struct Finished {
  int status = -1;  // -1: ended by a signal, or killed after the timeout
  std::string output;
  std::string errors;
  bool timedOut = false;
};

// A line of /proc/PID/status in KiB ("VmHWM:", "VmRSS:"), -1 if not there.
long StatusKiB(pid_t pid, const char* field);

// The processor time the process has used so far, in user and system mode
// together (/proc/PID/stat); -1 ms if it is not there.
std::chrono::milliseconds CpuTime(pid_t pid);
// The same for one of its threads (/proc/PID/task/TID/stat): its first
// thread is tid == pid.
std::chrono::milliseconds ThreadCpuTime(pid_t pid, pid_t tid);

// Runs the program until its output ends, killed after the timeout.
Finished RunToEnd(ChildOptions options, std::chrono::milliseconds timeout = 60s);

}  // namespace test_support
