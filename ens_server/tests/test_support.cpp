/*
 * Runs the server as a child process and plays its clients over loopback TCP. A ServerProcess
 * starts the child with its stderr on a pipe; a reader thread appends what arrives to m_log under
 * m_mutex and signals m_changed, which WaitForLog waits on. Stop reaps the child first and then
 * joins the reader, so the log is complete once it returns. A Client cuts the byte stream into
 * fixed-size records: m_bytes holds the start of an unfinished one, and m_kept holds whole records
 * that Barrier read past and Receive hands out later.
 */
#include "ens_server/tests/test_support.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_support/programs.h"

namespace ens_server::testing {
namespace {

// A deadline already passed gives 0, never a negative wait. Fractions are cut off, so 0.9 ms left
// also gives 0.
std::chrono::milliseconds MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Starts the server, behind the wrapper if there is one: {"taskset", "-c", "0"} runs taskset,
// which then runs the server with its arguments. A negative outFd leaves stdout as the test has
// it. Returns the child's pid, or -1 if fork fails.
pid_t Spawn(const std::vector<std::string>& arguments, int outFd, int errFd,
            const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> all = wrapper;
  all.push_back(test_support::BuiltProgram("ens_server/ens-server"));
  all.insert(all.end(), arguments.begin(), arguments.end());
  // Built before the fork, because allocating in the child could deadlock on a lock that another
  // thread held. The pointers lead into the strings of `all`, which must not change from here on.
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on. A test killed on timeout
  // takes its server with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come; the changed
  // parent pid gives that away.
  if (::getppid() != parent) ::_exit(127);
  // The copies dup2 makes do not close on exec, while the O_CLOEXEC pipe ends they come from do.
  if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Reads until every write end of the pipe is closed. An error other than an interrupted call also
// ends it, with the text read so far.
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

// A child ended by a signal has no exit code and gives -1.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Runs the server to its end and collects both outputs. If a pipe or the fork fails, the result
// comes back as it was constructed.
Finished RunServer(const std::vector<std::string>& arguments) {
  int out[2], err[2];
  Finished finished;
  if (::pipe2(out, O_CLOEXEC) != 0) return finished;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return finished;
  }
  UniqueFd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
  const pid_t pid = Spawn(arguments, outWrite.Get(), errWrite.Get());
  // This process must give up its own write ends, or the reads below would never meet the end of
  // the pipes.
  outWrite.Reset();
  errWrite.Reset();
  if (pid < 0) return finished;
  // Its output is small; stdout first, then stderr, never fills a pipe.
  std::thread errReader([&] { finished.err = ReadAll(errRead.Get()); });
  // Read while errReader empties the other pipe, so the child cannot get stuck writing to either
  // one.
  finished.out = ReadAll(outRead.Get());
  errReader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  finished.exitStatus = ExitStatus(status);
  return finished;
}

ServerProcess::ServerProcess(std::vector<std::string> arguments, std::vector<std::string> wrapper, LogSetup log) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  m_errPipe.Reset(err[0]);
  UniqueFd errWrite(err[1]);
  if (log.asJournal) {
    struct stat info {};
    ::fstat(errWrite.Get(), &info);
    // JOURNAL_STREAM names the device and inode of the stream, by which a program under systemd
    // recognises that its stderr goes to the journal. It goes in front of the wrapper, so env runs
    // first and both the wrapper and the server inherit the variable.
    wrapper.insert(wrapper.begin(), {"env", "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                                               std::to_string(info.st_ino)});
  }
  m_pid = Spawn(arguments, -1, errWrite.Get(), wrapper);
  // With this copy closed, the child's side alone holds the pipe open, and the reader ends when
  // that side is gone.
  errWrite.Reset();
  // With readLater nothing empties the pipe until StartReadingLog is called, so the server can
  // meet a full one.
  if (!log.readLater) StartReadingLog();
}

// Calling it again while a reader exists does nothing.
void ServerProcess::StartReadingLog() {
  if (!m_reader.joinable()) m_reader = std::thread([this] { ReadLog(); });
}

// Stop has set m_pid to -1 if it already ran. The join is still needed when the fork failed, since
// the reader was started anyway and destroying a joinable thread ends the program.
ServerProcess::~ServerProcess() {
  if (m_pid > 0) Stop(SIGKILL);
  if (m_reader.joinable()) m_reader.join();
}

void ServerProcess::ReadLog() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(m_errPipe.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after the read, so a quiet pipe does not keep WaitForLog and the others from the
    // log.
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

// Searches the whole log, so text written before the call counts too. The end of the log stops the
// wait early; the second search then tells a match from a server that exited without writing the
// text.
bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_log.find(text) != std::string::npos || m_logEnded; }) &&
         m_log.find(text) != std::string::npos;
}

std::size_t ServerProcess::CountInLog(const std::string& text) {
  std::lock_guard lock(m_mutex);
  std::size_t count = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". The text needs at least one character,
  // since the search moves on by its length.
  for (auto at = m_log.find(text); at != std::string::npos; at = m_log.find(text, at + text.size())) ++count;
  return count;
}

std::string ServerProcess::Log() {
  std::lock_guard lock(m_mutex);
  return m_log;
}

// Sends the signal and gives the server until the timeout to exit, then kills it. Returns the exit
// code, or -1 if there is no process, the time ran out or a signal ended it; Stop(SIGKILL)
// therefore gives -1 even when it works.
int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, signal);
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (m_reader.joinable()) m_reader.join();
    return -1;
  }
  // The pid is reaped and may go to another process, so nothing may signal it again.
  m_pid = -1;
  // Its last lines may still be in the pipe; the reader ends at its end.
  if (m_reader.joinable()) m_reader.join();
  return ExitStatus(status);
}

// m_fd is set only once connected; after any failure it stays closed.
Client::Client(std::uint16_t port, const char* from, int receiveBuffer) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) return;
  // Before connect, because the TCP handshake fixes the window scaling from the buffer size.
  if (receiveBuffer > 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const int on = 1;
  // Each send is its own segment, so tests control where records split.
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const sockaddr_in local = Address(from, 0);
  const sockaddr_in server = Address("127.0.0.1", port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return;
  m_fd = std::move(fd);
}

sockaddr_in Client::localAddress() const { return test_support::LocalAddressOf(m_fd.Get()); }

bool Client::SendBytes(const void* data, std::size_t length) {
  return test_support::SendAll(m_fd.Get(), data, length);
}

bool Client::Subscribe(const std::string& name) { return Send(Record(ens::EnsMessageType::Subscribe, name)); }
bool Client::Unsubscribe(const std::string& name) { return Send(Record(ens::EnsMessageType::Unsubscribe, name)); }
bool Client::Publish(const std::string& name, const std::string& value) {
  return Send(Record(ens::EnsMessageType::Publish, name, value));
}

// Gives records set aside by Barrier first. Returns nothing on a timeout, a close or an error; the
// bytes of a half-received record stay in m_bytes for the next call.
std::optional<ens::EnsMessage> Client::Receive(std::chrono::milliseconds timeout) {
  if (!m_kept.empty()) {
    const ens::EnsMessage record = m_kept.front();
    m_kept.pop_front();
    return record;
  }
  const auto deadline = Clock::now() + timeout;
  while (m_bytes.size() < sizeof(ens::EnsMessage)) {
    if (!test_support::WaitReadable(m_fd.Get(), MillisecondsLeft(deadline))) return std::nullopt;
    char buffer[4096];
    // Never asks for more than the current record lacks, so m_bytes holds no part of the next one
    // and can simply be cleared.
    const std::size_t wanted = sizeof(ens::EnsMessage) - m_bytes.size();
    const ssize_t n = ::recv(m_fd.Get(), buffer, std::min(wanted, sizeof buffer), 0);
    if (n <= 0) return std::nullopt;
    m_bytes.insert(m_bytes.end(), buffer, buffer + n);
  }
  ens::EnsMessage record;
  std::memcpy(&record, m_bytes.data(), sizeof record);
  m_bytes.clear();
  return record;
}

// Reads and discards until the server closes; a reset counts as a close. recordsBefore is written
// only on success and counts kept records plus whole ones read here, leaving out a cut-off last
// one.
bool Client::WaitForClose(std::chrono::milliseconds timeout, std::size_t* recordsBefore) {
  const auto deadline = Clock::now() + timeout;
  std::size_t bytes = m_bytes.size();
  for (;;) {
    if (!test_support::WaitReadable(m_fd.Get(), MillisecondsLeft(deadline))) return false;
    char buffer[65536];
    const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      if (recordsBefore) *recordsBefore = m_kept.size() + bytes / sizeof(ens::EnsMessage);
      return true;
    }
    if (n < 0) return false;
    bytes += static_cast<std::size_t>(n);
  }
}

// Publishes to itself under a fresh name and waits for it to come back, relying on the server to
// handle one client's records in order. From port 40001 the first name is "barrier.40001.1"; the
// counter keeps an earlier echo from passing for this one.
bool Client::Barrier() {
  const std::string name = "barrier." + std::to_string(ntohs(localAddress().sin_port)) + "." +
                           std::to_string(++m_barriers);
  if (!Subscribe(name) || !Publish(name, "") || !Unsubscribe(name)) return false;
  std::deque<ens::EnsMessage> kept;
  // Receive serves m_kept first, so it must be empty here or the loop would read its own kept
  // records again.
  kept.swap(m_kept);
  for (;;) {
    const auto record = Receive(5s);
    if (!record) {
      kept.insert(kept.end(), m_kept.begin(), m_kept.end());
      m_kept.swap(kept);
      return false;
    }
    if (ens::ReadText(record->eventName) == name) break;
    kept.push_back(*record);
  }
  // Older records come first, then those that arrived ahead of the echo, so later calls to Receive
  // see them in order.
  m_kept.swap(kept);
  return true;
}

// The field needs its colon: "VmRSS:" on the line "VmRSS:   1234 kB" leaves "   1234 kB", which
// gives 1234. Returns -1 if the process or the field is not there.
long StatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

ens::EnsMessage Record(ens::EnsMessageType type, const std::string& name, const std::string& value) {
  // The claimed sender is deliberately a lie: the server must not use it.
  return ens::MakeEnsMessage(type, name.c_str(), value.c_str(), Address("10.9.8.7", 8002));
}

// Raises the soft limit to the hard one, which needs no privilege. Servers started afterwards
// inherit it.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace ens_server::testing
