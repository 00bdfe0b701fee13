#include "test_support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {
namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

pid_t SpawnChild(const std::vector<std::string>& arguments, int outFd, int errFd) {
  std::vector<std::string> all = arguments;
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on. A test killed on timeout
  // takes its children with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
  if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

Finished RunChild(const std::vector<std::string>& argv) {
  int out[2], err[2];
  Finished finished;
  if (::pipe2(out, O_CLOEXEC) != 0) return finished;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return finished;
  }
  Fd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
  const pid_t pid = SpawnChild(argv, outWrite.Get(), errWrite.Get());
  outWrite.Reset();
  errWrite.Reset();
  if (pid < 0) return finished;
  // Both pipes drain at once, so neither can fill and stall the child.
  std::thread errReader([&] { finished.err = ReadAll(errRead.Get()); });
  finished.out = ReadAll(outRead.Get());
  errReader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  finished.exitStatus = ExitStatus(status);
  return finished;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  m_errPipe.Reset(err[0]);
  Fd errWrite(err[1]);
  m_pid = SpawnChild(argv, -1, errWrite.Get());
  errWrite.Reset();
  m_reader = std::thread([this] { ReadLog(); });
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0) Stop(SIGKILL);
  if (m_reader.joinable()) m_reader.join();
}

void ChildProcess::ReadLog() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(m_errPipe.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(m_mutex);
    if (n <= 0) {
      m_logEnded = true;
      m_changed.notify_all();
      return;
    }
    m_log.append(buffer, static_cast<std::size_t>(n));
    m_changed.notify_all();
  }
}

std::size_t ChildProcess::CountLocked(const std::string& text) const {
  std::size_t count = 0;
  for (auto at = m_log.find(text); at != std::string::npos; at = m_log.find(text, at + text.size())) ++count;
  return count;
}

bool ChildProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, timeout, [&] { return CountLocked(text) >= count || m_logEnded; });
  return CountLocked(text) >= count;
}

std::size_t ChildProcess::CountInLog(const std::string& text) {
  std::lock_guard lock(m_mutex);
  return CountLocked(text);
}

std::string ChildProcess::Log() {
  std::lock_guard lock(m_mutex);
  return m_log;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    status = -1;
  }
  m_pid = -1;
  // Its last lines may still be in the pipe; the reader ends at its end.
  if (m_reader.joinable()) m_reader.join();
  return done == 0 ? -1 : ExitStatus(status);
}

}  // namespace test_support
