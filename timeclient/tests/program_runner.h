// Runs the built timeclient program as a user runs it, through the shared
// child process helper: its own argv[0], standard input on a pipe, and
// optionally a hosts file of the test's choosing (in a mount namespace of
// the child's own) or a limit on open files that takes effect once the
// program has loaded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/programs.h"

namespace timeclient_test {

inline std::string ProgramPath() { return test_support::BuiltProgram("timeclient/timeclient"); }

using test_support::OutputLine;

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

  void Write(const std::string& input) { m_child->Write(input); }
  void CloseInput() { m_child->CloseInput(); }

  // Reads until a line equal to `line` has come (true) or timeoutMs passed.
  bool ReadUntilLine(const std::string& line, int timeoutMs);
  // Reads to the end of the output (the program has closed stdout).
  void ReadToEnd(int timeoutMs = 120000);
  // True when the program has exited within timeoutMs.
  bool ExitsWithin(int timeoutMs);
  // The exit status (0..255); waits for the end. -1 if killed by a signal.
  int Wait();

  std::string Output() const { return m_child->Output(); }
  // Every whole line so far; the reference stays valid until the next call.
  const std::vector<OutputLine>& Lines() const;
  std::string ErrorOutput() const { return m_child->Errors(); }

 private:
  std::string m_hostsPath;
  std::optional<test_support::ChildProcess> m_child;
  mutable std::vector<OutputLine> m_lines;
};

}  // namespace timeclient_test
