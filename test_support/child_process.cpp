/*
 * Forks and execs a program with its standard streams redirected, while a reader thread collects
 * what it writes. The thread polls output, errors and an eventfd, stores data under m_mutex and
 * signals m_changed, on which the text and end-of-stream waits block. Whoever changes what the
 * thread should poll sets a flag under the mutex and then calls Wake(). Exit status is separate:
 * WaitExit polls waitpid on the caller's thread and keeps the result in m_status. RunToEnd
 * combines these steps, and the /proc helpers work on a bare pid.
 */
#include "test_support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support/sockets.h"
#include "test_support/wait.h"

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  // Close-on-exec leaves the program with just the dup2 copies on 0, 1 and 2. A stray copy of a
  // write end in some child would hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowSystemError("pipe2");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A connected pair of stream sockets, read and written as a pipe is.
Pipe MakeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ThrowSystemError("socketpair");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// What systemd's journal puts into JOURNAL_STREAM for the stream it gives.
std::string JournalStream(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowSystemError("fstat");
  return "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Fills the pipe behind writeEnd completely; returns how many bytes it took.
std::size_t FillPipe(int writeEnd) {
  ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  // O_NONBLOCK belongs to the open file description, which the child's dup2 copy shares, so the
  // old flags have to be put back.
  const int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string junk(4096, 'J');
  std::size_t total = 0;
  // Ends when a write would block. With a 4096-byte pipe the first write takes 4096, the second
  // fails with EAGAIN, and 4096 is returned.
  for (;;) {
    const ssize_t n = ::write(writeEnd, junk.data(), junk.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::fcntl(writeEnd, F_SETFL, flags);  // the child must write blocking
  return total;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the given entries set on top.
std::vector<std::string> Environment(const std::vector<std::string>& entries) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string name = NameOf(*e);
    bool replaced = false;
    // Names are compared without their values: an inherited PATH=/bin is dropped when entries hold
    // PATH=/opt.
    for (const std::string& entry : entries) replaced = replaced || NameOf(entry) == name;
    if (!replaced) result.emplace_back(*e);
  }
  result.insert(result.end(), entries.begin(), entries.end());
  return result;
}

// The pointers lead into words, which must outlive them unchanged. exec needs the closing null.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ChildProcess::ChildProcess(ChildOptions options)
    : m_ownGroup(options.ownProcessGroup), m_errorsHeld(options.holdErrors) {
  if (options.mergeErrors && (options.errorsOnSocket || options.holdErrors)) {
    throw std::logic_error("merged errors are read with the output");
  }
  std::optional<Pipe> input;
  if (options.pipeInput) input = MakePipe();
  Fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe output = MakePipe();
  std::optional<Pipe> errors;
  if (!options.mergeErrors) errors = options.errorsOnSocket ? MakeSocketPair() : MakePipe();
  m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_wake.IsOpen()) ThrowSystemError("eventfd");

  // A dynamically linked program needs descriptors to load its libraries, so
  // a limit on them can only be set once it runs: it blocks in its first
  // write on a full pipe, the test sets the limit, then the pipe is drained.
  if (options.holdFirstOutput) {
    m_heldBytes = FillPipe(output.write.Get());
    // Set without the lock, as the reader thread does not exist yet.
    m_held = true;
  }

  const int errorFd = errors ? errors->write.Get() : output.write.Get();
  // dup2 keeps the device and inode, so the name taken here also fits the child's descriptor 2.
  if (options.errorsAsJournal) options.environment.push_back(JournalStream(errorFd));
  // Strings and pointer arrays are built before the fork: in the child, an allocation could wait
  // forever on a lock another thread held at that moment.
  std::vector<std::string> environment = Environment(options.environment);
  std::vector<char*> argv = Pointers(options.argv);
  std::vector<char*> envp = Pointers(environment);
  const std::string program = options.program.empty() ? options.argv.at(0) : options.program;
  const int inputFd = input ? input->read.Get() : nothing.Get();

  const pid_t parent = ::getpid();
  m_pid = ::fork();
  if (m_pid < 0) ThrowSystemError("fork");
  if (m_pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Catches a parent that died before prctl took effect, for which no death signal would come.
    if (::getppid() != parent) ::_exit(127);
    // The new group's id is the child's pid, which is why Kill can address it as -m_pid.
    if (options.ownProcessGroup) ::setpgid(0, 0);
    ::dup2(inputFd, STDIN_FILENO);
    ::dup2(output.write.Get(), STDOUT_FILENO);
    ::dup2(errorFd, STDERR_FILENO);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.beforeExec) {
      if (const int failed = options.beforeExec(); failed != 0) ::_exit(failed);
    }
    ::execvpe(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  // Just the parent's ends move into members. The child's ends stay in the locals and go when the
  // constructor returns; keeping a write end would prevent end of file.
  if (input) m_input = std::move(input->write);
  m_output.fd = std::move(output.read);
  if (errors) {
    m_errors.fd = std::move(errors->read);
  } else {
    // Without a stream of their own, errors count as ended, so the reader and WaitForEnd depend on
    // output alone.
    m_errors.ended = true;
  }
  // Started last, once the descriptors and flags it reads are in place.
  m_reader = std::thread([this] { Read(); });
}

ChildProcess::~ChildProcess() {
  // No m_status means the child has not been reaped, so the pid is still its own.
  if (m_pid > 0 && !m_status) {
    Kill();
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  // What it started in its group goes with it.
  if (m_pid > 0 && m_ownGroup) ::kill(-m_pid, SIGKILL);
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  // The reader polls without a timeout; unless woken, it could keep join waiting for as long as
  // the streams stay silent.
  Wake();
  if (m_reader.joinable()) m_reader.join();
}

void ChildProcess::Wake() const {
  // An eventfd takes 8-byte values. The count stays readable until read, so a wake sent before the
  // reader reaches poll is not lost.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wake.Get(), &one, sizeof one);
}

void ChildProcess::Read() {
  char buffer[65536];
  for (;;) {
    // poll ignores a negative descriptor, so a held or ended stream is masked by leaving -1 in its
    // slot.
    pollfd watch[3] = {{m_wake.Get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard lock(m_mutex);
      // Stands before the return below, so that CloseErrors gets its answer even if both streams
      // have ended meanwhile.
      if (m_closeErrors && m_errors.fd.IsOpen()) {
        // Here, so that it is never closed under this thread's poll.
        m_errors.fd.Reset();
        m_errors.ended = true;
        m_changed.notify_all();
      }
      if (m_stop || (m_output.ended && m_errors.ended)) return;
      if (!m_held && !m_output.ended) watch[1].fd = m_output.fd.Get();
      if (!m_errorsHeld && !m_errors.ended) watch[2].fd = m_errors.fd.Get();
    }
    if (::poll(watch, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watch[0].revents != 0) {
      std::uint64_t count = 0;
      // Resets the count to zero; otherwise poll would return at once on each pass.
      [[maybe_unused]] const ssize_t n = ::read(m_wake.Get(), &count, sizeof count);
    }
    for (int i = 1; i < 3; ++i) {
      // Tests for any event, not just POLLIN: a hang-up without data must also reach read to be
      // seen as the end.
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      const ssize_t n = ::read(watch[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      const auto now = Clock::now();
      const auto wallClock = std::chrono::system_clock::now();
      std::lock_guard lock(m_mutex);
      Stream& stream = i == 1 ? m_output : m_errors;
      if (n <= 0) {
        stream.ended = true;
      } else {
        stream.text.append(buffer, static_cast<std::size_t>(n));
        // m_lineStart marks the first byte not yet in a line, so a line split over reads waits for
        // its line feed. "ab\ncd" gives "ab" and m_lineStart 3; a following "e\n" gives "cde" and
        // 7. The time is that of the read that brought the line feed.
        for (std::size_t end; i == 1 && (end = m_output.text.find('\n', m_lineStart)) != std::string::npos;) {
          m_lines.push_back({m_output.text.substr(m_lineStart, end - m_lineStart), now, wallClock});
          m_lineStart = end + 1;
        }
      }
      m_changed.notify_all();
    }
  }
}

void ChildProcess::Write(std::string_view input) {
  if (!m_input.IsOpen()) throw std::logic_error("the child's input is not a pipe");
  // A pipe may take part of the data, so the loop goes on with the rest; it blocks while the pipe
  // is full.
  while (!input.empty()) {
    const ssize_t n = ::write(m_input.Get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowSystemError("write to the child");
    input.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::CloseInput() { m_input.Reset(); }

std::string ChildProcess::Output() const {
  std::lock_guard lock(m_mutex);
  return m_output.text;
}

std::string ChildProcess::Errors() const {
  std::lock_guard lock(m_mutex);
  return m_errors.text;
}

std::vector<OutputLine> ChildProcess::Lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

// done runs with m_mutex held, so it must read the fields directly: calling Output() or another
// locking method would deadlock.
bool ChildProcess::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, done);
}

namespace {
// Counts without overlap: "aa" is found twice in "aaaa". part must not be empty, since the search
// advances by its length.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}
}  // namespace

bool ChildProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout,
                              std::size_t count) {
  WaitFor([&] { return Count(m_errors.text, text) >= count || m_errors.ended; }, timeout);
  // Counted again because the wait may have ended by timeout or end of stream.
  return CountInLog(text) >= count;
}

std::size_t ChildProcess::CountInLog(const std::string& text) const {
  std::lock_guard lock(m_mutex);
  return Count(m_errors.text, text);
}

bool ChildProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto has = [&] {
    for (const OutputLine& l : m_lines) {
      if (l.text == line) return true;
    }
    return false;
  };
  // Looked at under the lock only, in the wait's own test.
  bool found = false;
  WaitFor([&] { return (found = has()) || m_output.ended; }, timeout);
  return found;
}

// Held errors do not end while unread, so with holdErrors this needs ReadErrors() or CloseErrors()
// first.
bool ChildProcess::WaitForEnd(std::chrono::milliseconds timeout) {
  return WaitFor([&] { return m_output.ended && m_errors.ended; }, timeout);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  WaitUntil(
      [&] {
        int status = 0;
        // Reaps once and keeps the result; after that the pid may belong to another process. A
        // return of 0 means still running.
        const pid_t done = m_status ? 0 : ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
          m_status = ExitStatus(status);
        } else if (done < 0 && errno != EINTR) {
          m_status = -1;
        }
        return m_status.has_value();
      },
      timeout);
  return m_status;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!m_status) ::kill(m_ownGroup ? -m_pid : m_pid, signal);
  if (const std::optional<int> status = WaitExit(timeout)) return *status;
  Kill();
  WaitExit(std::chrono::hours(1));
  return -1;
}

void ChildProcess::Kill() {
  if (!m_status) ::kill(m_ownGroup ? -m_pid : m_pid, SIGKILL);
}

bool ChildProcess::WaitUntilHeldAtOutput(std::chrono::milliseconds timeout) const {
  // The system call it sits in: write(2) is number 1, on descriptor 1.
  const std::string path = "/proc/" + std::to_string(m_pid) + "/syscall";
  return WaitUntil(
      [&] {
        std::ifstream file(path);
        std::string number, fd;
        // A process that is not blocked shows the single word "running", so the second extraction
        // fails and the wait tries again.
        return file >> number >> fd && number == "1" && fd == "0x1";
      },
      timeout);
}

// Drains the filler on the caller's thread while m_held keeps the reader off the pipe. Exactly
// m_heldBytes are dropped; what the child writes comes behind them and is left for the reader.
void ChildProcess::ResumeOutput() {
  std::string discard(m_heldBytes, '\0');
  std::size_t drained = 0;
  while (drained < m_heldBytes) {
    const ssize_t n = ::read(m_output.fd.Get(), discard.data(), m_heldBytes - drained);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(m_mutex);
    m_held = false;
  }
  Wake();
}

void ChildProcess::ReadErrors() {
  {
    std::lock_guard lock(m_mutex);
    m_errorsHeld = false;
  }
  Wake();
}

void ChildProcess::CloseErrors() {
  std::unique_lock lock(m_mutex);
  if (m_errors.ended) {
    // The reader has stopped using this descriptor, so it can be closed here; otherwise the reader
    // must do it.
    m_errors.fd.Reset();  // no longer polled
    return;
  }
  m_closeErrors = true;
  lock.unlock();
  Wake();
  lock.lock();
  m_changed.wait(lock, [this] { return !m_errors.fd.IsOpen(); });
}

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // field includes its colon, so atol starts at the number: "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

namespace {

std::chrono::milliseconds CpuTimeIn(const std::string& statFile) {
  std::ifstream file(statFile);
  std::string stat;
  std::getline(file, stat);
  // The fields after the name, which may hold blanks and parentheses.
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  // utime and stime are fields 14 and 15; the name was field 2.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::chrono::milliseconds(-1);
  // Converts clock ticks: 150 user and 50 system ticks at 100 per second give 2000 ms.
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::chrono::milliseconds CpuTime(pid_t pid) { return CpuTimeIn("/proc/" + std::to_string(pid) + "/stat"); }

std::chrono::milliseconds ThreadCpuTime(pid_t pid, pid_t tid) {
  return CpuTimeIn("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

Finished RunToEnd(ChildOptions options, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(options));
  Finished finished;
  if (!child.WaitForEnd(timeout)) {
    finished.timedOut = true;
    child.Kill();
    // Collects what was still in the pipes when the child was killed.
    child.WaitForEnd(10s);
  }
  finished.status = child.WaitExit(10s).value_or(-1);
  // A timeout outranks the exit status: a child that exited with 0 while a descendant kept its
  // output open still gives -1.
  if (finished.timedOut) finished.status = -1;
  finished.output = child.Output();
  finished.errors = child.Errors();
  return finished;
}

}  // namespace test_support
