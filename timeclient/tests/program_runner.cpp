/*
 * Starts the built program in a child process set up from a RunOptions and gives the test its
 * output, errors and exit status. The constructor does all the preparation: the environment, the
 * hosts file, and the open-file limit, which is set while the child is held at its first output.
 * The remaining methods wait on that child or read from it.
 */
#include "timeclient/tests/program_runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "timeclient/tests/ntp_script.h"

namespace timeclient_test {

ProgramRun::ProgramRun(const RunOptions& options) {
  test_support::ChildOptions child;
  child.argv = options.argv;
  // argv[0] is how the user typed it; the program is the one built here.
  const std::string program = ProgramPath();
  child.pipeInput = true;
  std::string asanOptions;
  if (const char* current = std::getenv("ASAN_OPTIONS")) asanOptions = current;
  if (!options.extraAsanOptions.empty()) {
    // ASAN_OPTIONS is a colon-separated list in which a later entry wins, so the test's options go
    // after the inherited ones.
    asanOptions += (asanOptions.empty() ? "" : ":") + options.extraAsanOptions;
  }
  if (!asanOptions.empty()) child.environment.push_back("ASAN_OPTIONS=" + asanOptions);
  if (options.hosts) {
    m_hostsPath = WriteTempFile(*options.hosts);
    // The closure carries a plain pointer, so running it builds no string; m_hostsPath must stay
    // unchanged until then.
    const char* hosts = m_hostsPath.c_str();
    child.beforeExec = [hosts] { return MountHostsFile(hosts) == 0 ? 0 : 120; };
  }
  child.holdFirstOutput = options.openFileLimit.has_value();
  child.program = program;
  m_child.emplace(std::move(child));

  if (options.openFileLimit) {
    if (!m_child->WaitUntilHeldAtOutput()) ADD_FAILURE() << "the program never wrote to its output";
    const rlimit limit{static_cast<rlim_t>(*options.openFileLimit),
                       static_cast<rlim_t>(*options.openFileLimit)};
    // Descriptors already open survive a lower limit; only new ones numbered at or above it are
    // refused.
    EXPECT_EQ(::prlimit(m_child->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    m_child->ResumeOutput();
  }
}

ProgramRun::~ProgramRun() {
  m_child.reset();
  if (!m_hostsPath.empty()) ::unlink(m_hostsPath.c_str());
}

bool ProgramRun::ReadUntilLine(const std::string& line, int timeoutMs) {
  return m_child->WaitForLine(line, std::chrono::milliseconds(timeoutMs));
}

void ProgramRun::ReadToEnd(int timeoutMs) {
  if (!m_child->WaitForEnd(std::chrono::milliseconds(timeoutMs))) {
    ADD_FAILURE() << "the program's output did not end";
  }
}

bool ProgramRun::ExitsWithin(int timeoutMs) {
  return m_child->WaitExit(std::chrono::milliseconds(timeoutMs)).has_value();
}

int ProgramRun::Wait() { return *m_child->WaitExit(std::chrono::hours(1)); }

const std::vector<OutputLine>& ProgramRun::Lines() const {
  m_lines = m_child->Lines();
  return m_lines;
}

}  // namespace timeclient_test
