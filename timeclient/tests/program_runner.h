// Runs the built timeclient program as a user runs it: its own argv[0],
// stdin and stdout on pipes, and optionally a hosts file of the test's
// choosing (in a mount namespace of the child's own) or a limit on open
// files that takes effect once the program has loaded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support/programs.h"

namespace timeclient_test {

inline std::string ProgramPath() { return test_support::BuiltProgram("timeclient/timeclient"); }

struct OutputLine {
  std::string text;  // without its line feed
  std::chrono::steady_clock::time_point at;
  std::chrono::system_clock::time_point wallClock;
};

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] as invoked, then the arguments
  std::optional<std::string> hosts;
  std::optional<int> openFileLimit;
  // Appended to the child's ASAN_OPTIONS (sanitizer builds only read it).
  std::string extraAsanOptions;
};

class ProgramRun {
 public:
  explicit ProgramRun(const RunOptions& options);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  void Write(const std::string& input);
  void CloseInput();

  // Reads until a line equal to `line` has come (true) or timeoutMs passed.
  bool ReadUntilLine(const std::string& line, int timeoutMs);
  // Reads to the end of the output (the program has closed stdout).
  void ReadToEnd(int timeoutMs = 120000);
  // True when the program has exited within timeoutMs.
  bool ExitsWithin(int timeoutMs);
  // The exit status (0..255); waits for the end. -1 if killed by a signal.
  int Wait();

  const std::string& Output() const { return m_output; }
  const std::vector<OutputLine>& Lines() const { return m_lines; }
  std::string ErrorOutput() const;

 private:
  bool ReadSome(int timeoutMs);

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_stderrPath;
  std::string m_hostsPath;
  std::string m_output;
  std::size_t m_lineStart = 0;
  std::vector<OutputLine> m_lines;
  std::optional<int> m_status;
};

}  // namespace timeclient_test
