// A program under test or a real peer (nats-server) in a child process:
// the one way the suites start one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fd.h"

namespace test_support {

using namespace std::chrono_literals;

// Starts argv (argv[0] a path or a name on PATH) with standard output on
// outFd and standard error on errFd (-1: this process's). The child is
// killed when the test process dies. Returns the pid or -1.
pid_t SpawnChild(const std::vector<std::string>& argv, int outFd, int errFd);

struct Finished {
  int exitStatus = -1;  // -1 if it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv to its end (it must end by itself) and collects its output.
Finished RunChild(const std::vector<std::string>& argv);

// A child started on construction and killed at destruction if still up;
// what it writes to standard error is kept as its log.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

  // True once the log holds text count times (within timeout).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s, std::size_t count = 1);
  std::size_t CountInLog(const std::string& text);
  std::string Log();

  // Sends the signal and returns the exit status (-1: killed by a signal or
  // not ended within the timeout, after which it is killed).
  int Stop(int signal, std::chrono::milliseconds timeout = 20s);

 private:
  void ReadLog();
  std::size_t CountLocked(const std::string& text) const;

  pid_t m_pid = -1;
  Fd m_errPipe;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_log;
  bool m_logEnded = false;
};

}  // namespace test_support
