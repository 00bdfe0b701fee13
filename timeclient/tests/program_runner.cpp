#include "timeclient/tests/program_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "timeclient/tests/test_support.h"

extern char** environ;

namespace timeclient_test {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Fills the pipe behind writeEnd completely; returns how many bytes it took.
std::size_t FillPipe(int writeEnd) {
  ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  const int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string junk(4096, 'J');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::write(writeEnd, junk.data(), junk.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::fcntl(writeEnd, F_SETFL, flags);  // the child must write blocking
  return total;
}

// True once pid sits in a write(2) to its standard output.
bool WaitUntilBlockedWritingStdout(pid_t pid, int timeoutMs) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  while (steady_clock::now() < deadline) {
    std::ifstream file(path);
    std::string number, fd;
    if (file >> number >> fd && number == "1" && fd == "0x1") return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

}  // namespace

ProgramRun::ProgramRun(const RunOptions& options) {
  const std::string program = ProgramPath();
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  m_stderrPath = WriteTempFile("");
  const int errorFd = ::open(m_stderrPath.c_str(), O_WRONLY | O_CLOEXEC);
  std::string hostsPath;
  if (options.hosts) hostsPath = WriteTempFile(*options.hosts);

  // A dynamically linked program needs descriptors to load its libraries,
  // so the limit is set only once it is running: it blocks in its first
  // write on a full pipe, gets its limit, then the pipe is drained.
  std::size_t junk = 0;
  if (options.openFileLimit) junk = FillPipe(output[1]);

  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) environment.emplace_back(*e);
  }
  std::string asanOptions;
  if (const char* current = std::getenv("ASAN_OPTIONS")) asanOptions = current;
  if (!options.extraAsanOptions.empty()) {
    asanOptions += (asanOptions.empty() ? "" : ":") + options.extraAsanOptions;
  }
  if (!asanOptions.empty()) environment.push_back("ASAN_OPTIONS=" + asanOptions);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(errorFd, 2);
    if (!hostsPath.empty() && MountHostsFile(hostsPath.c_str()) != 0) ::_exit(120);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(errorFd);
  m_stdin = input[1];
  m_stdout = output[0];
  if (m_pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (options.openFileLimit) {
    if (!WaitUntilBlockedWritingStdout(m_pid, 20000)) {
      ADD_FAILURE() << "the program never wrote to its output";
    }
    const rlimit limit{static_cast<rlim_t>(*options.openFileLimit),
                       static_cast<rlim_t>(*options.openFileLimit)};
    EXPECT_EQ(::prlimit(m_pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::string discard(junk, '\0');
    std::size_t drained = 0;
    while (drained < junk) {
      const ssize_t n = ::read(m_stdout, discard.data(), junk - drained);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }
  m_hostsPath = hostsPath;
}

ProgramRun::~ProgramRun() {
  if (m_pid > 0 && !m_status) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_stdin >= 0) ::close(m_stdin);
  if (m_stdout >= 0) ::close(m_stdout);
  if (!m_stderrPath.empty()) ::unlink(m_stderrPath.c_str());
  if (!m_hostsPath.empty()) ::unlink(m_hostsPath.c_str());
}

void ProgramRun::Write(const std::string& input) {
  ASSERT_EQ(::write(m_stdin, input.data(), input.size()), static_cast<ssize_t>(input.size()));
}

void ProgramRun::CloseInput() {
  if (m_stdin >= 0) ::close(m_stdin);
  m_stdin = -1;
}

bool ProgramRun::ReadSome(int timeoutMs) {
  if (m_stdout < 0) return false;
  if (!WaitReadable(m_stdout, milliseconds(timeoutMs))) return false;
  char buffer[4096];
  const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
  if (n <= 0) {
    ::close(m_stdout);
    m_stdout = -1;
    return false;
  }
  const auto now = steady_clock::now();
  const auto wallClock = std::chrono::system_clock::now();
  m_output.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t end; (end = m_output.find('\n', m_lineStart)) != std::string::npos;) {
    m_lines.push_back({m_output.substr(m_lineStart, end - m_lineStart), now, wallClock});
    m_lineStart = end + 1;
  }
  return true;
}

bool ProgramRun::ReadUntilLine(const std::string& line, int timeoutMs) {
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  for (;;) {
    for (const OutputLine& l : m_lines) {
      if (l.text == line) return true;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0 || m_stdout < 0) return false;
    ReadSome(static_cast<int>(left.count()));
  }
}

void ProgramRun::ReadToEnd(int timeoutMs) {
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  while (m_stdout >= 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the program's output did not end";
      return;
    }
    ReadSome(static_cast<int>(left.count()));
  }
}

bool ProgramRun::ExitsWithin(int timeoutMs) {
  if (m_status) return true;
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  do {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  } while (steady_clock::now() < deadline);
  return false;
}

int ProgramRun::Wait() {
  if (!m_status) {
    int status = 0;
    if (::waitpid(m_pid, &status, 0) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      m_status = -1;
    }
  }
  return *m_status;
}

std::string ProgramRun::ErrorOutput() const {
  std::ifstream file(m_stderrPath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace timeclient_test
