/*
 * Runs the built server as a child process and gives tests the pieces to drive it: TCP clients
 * that speak its fixed-size records, temporary files and file systems, and an HTTP reader for its
 * metrics. A Client connects in its constructor, sends records and takes them back one at a time.
 * Partial bytes wait in m_bytes and whole records passed over by Barrier wait in m_kept, so
 * Receive, Barrier and WaitForClose share both. The metrics helpers build on each other: a scrape
 * is one HTTP exchange read to its end and split into a map of sample names to text values.
 */
#include "ens_server/tests/server_process.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support/programs.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

// A deadline already past gives 0, not a negative time, so Receive(0ms) still looks once for bytes
// that have arrived.
std::chrono::milliseconds MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The wrapper's words come first, then the server's path, then the server's own arguments: {"w",
// "-x"} with {"--retain"} runs w -x <server> --retain. An empty wrapper runs the server directly.
std::vector<std::string> ServerCommand(std::vector<std::string> wrapper, const std::vector<std::string>& arguments) {
  wrapper.push_back(test_support::BuiltProgram("ens_server/ens-server"));
  wrapper.insert(wrapper.end(), arguments.begin(), arguments.end());
  return wrapper;
}

}  // namespace

Finished RunServer(const std::vector<std::string>& arguments) {
  return test_support::RunToEnd({.argv = ServerCommand({}, arguments)});
}

// m_reading follows whether anyone reads the log, because Stop waits for the log's end only then.
// With readLater it stays false until StartReadingLog.
ServerProcess::ServerProcess(std::vector<std::string> arguments, std::vector<std::string> wrapper, LogSetup log)
    : ChildProcess(test_support::ChildOptions{.argv = ServerCommand(std::move(wrapper), arguments),
                                              .errorsOnSocket = log.onSocket,
                                              .errorsAsJournal = log.asJournal,
                                              .holdErrors = log.readLater}),
      m_reading(!log.readLater) {}

void ServerProcess::StartReadingLog() {
  ReadErrors();
  m_reading = true;
}

void ServerProcess::CloseLog() {
  CloseErrors();
  m_reading = false;
}

// The exit status is taken before the wait for the log, so a log that does not end within 5 s
// leaves the result unchanged.
int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  const int status = ChildProcess::Stop(signal, timeout);
  // Its last lines may still be on their way; the log is whole at its end.
  if (m_reading) WaitForEnd(5s);
  return status;
}

// The socket moves into m_fd only once it is connected; after any failure before that, m_fd stays
// as it was default-made and the constructor returns without throwing.
Client::Client(std::uint16_t port, const char* from, int receiveBuffer) {
  static std::atomic<unsigned> clients{0};
  m_serial = ++clients;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) return;
  // Set before connect, because TCP settles its window scaling in the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const int on = 1;
  // Each send is its own segment, so tests control where records split.
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Port 0 lets the kernel choose the port, while the address is the caller's, so tests can tell
  // clients apart by the sender address the server reports.
  const sockaddr_in local = Address(from, 0);
  const sockaddr_in server = Address("127.0.0.1", port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return;
  m_fd = std::move(fd);
}

sockaddr_in Client::localAddress() const { return test_support::LocalAddressOf(m_fd.Get()); }

// Acknowledged bytes have only reached the peer's kernel, so the receive queue of the server's end
// must be empty as well.
bool Client::AllRead() const {
  sockaddr_in server{};
  socklen_t length = sizeof server;
  if (::getpeername(m_fd.Get(), reinterpret_cast<sockaddr*>(&server), &length) != 0) return false;
  return test_support::AllAcknowledged(m_fd.Get()) && test_support::UnreadOn(server, localAddress()) == 0u;
}

bool Client::SendBytes(const void* data, std::size_t length) {
  return test_support::SendAll(m_fd.Get(), data, length);
}

bool Client::Subscribe(const std::string& name) { return Send(Record(ens::EnsMessageType::Subscribe, name)); }
bool Client::Unsubscribe(const std::string& name) { return Send(Record(ens::EnsMessageType::Unsubscribe, name)); }
bool Client::Publish(const std::string& name, const std::string& value) {
  return Send(Record(ens::EnsMessageType::Publish, name, value));
}

// Records set aside by Barrier come first, in their order of arrival. Otherwise the timeout covers
// the whole record, however many pieces it comes in. If it runs out midway, the bytes so far stay
// in m_bytes and the next call goes on from there.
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
    // Asks for no more than the rest of this record, so m_bytes never holds bytes of the next one.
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

// Reads and discards everything up to the close; a reset counts as a close too. The count takes in
// records not yet received, and a trailing fragment is dropped: 2 in m_kept and bytes for three
// and a half more give 5.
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

// Subscribes to a name of its own, publishes to it and waits for that update to come back. Since
// the server takes one connection's records in order, what this client sent earlier has been
// handled by then. The timeout applies to each record awaited, not to the whole call.
bool Client::Barrier(std::chrono::milliseconds timeout) {
  // A new name each time: under --retain a reused one could bring back an earlier barrier's update
  // and end the wait too soon.
  const std::string name = "barrier." + std::to_string(m_serial) + "." + std::to_string(ntohs(localAddress().sin_port)) +
                           "." + std::to_string(++m_barriers);
  if (!Subscribe(name) || !Publish(name, "") || !Unsubscribe(name)) return false;
  std::deque<ens::EnsMessage> kept;
  // Receive serves m_kept first, so it is emptied into a local queue; the records met while
  // waiting are appended there and all go back in order.
  kept.swap(m_kept);
  for (;;) {
    const auto record = Receive(timeout);
    if (!record) {
      kept.insert(kept.end(), m_kept.begin(), m_kept.end());
      m_kept.swap(kept);
      return false;
    }
    if (ens::ReadText(record->eventName) == name) break;
    kept.push_back(*record);
  }
  m_kept.swap(kept);
  return true;
}

ens::EnsMessage Record(ens::EnsMessageType type, const std::string& name, const std::string& value) {
  // The claimed sender is deliberately a lie: the server must not use it.
  return ens::MakeEnsMessage(type, name.c_str(), value.c_str(), Address("10.9.8.7", 8002));
}

TempFile::TempFile(const std::string& contents, mode_t mode) {
  char name[] = "/tmp/ens-test-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  if (!fd.IsOpen()) test_support::ThrowSystemError("mkstemp");
  m_path = name;
  Write(contents, mode);
}

TempFile::~TempFile() { ::unlink(m_path.c_str()); }

void TempFile::Write(const std::string& contents, mode_t mode) {
  // There is no O_CREAT, so the file must still exist; the old contents are cut off first. The
  // mode is set last, through the open descriptor, so even a mode without write permission does
  // not hinder this write.
  UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.IsOpen() || ::write(fd.Get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()) ||
      ::fchmod(fd.Get(), mode) != 0)
    test_support::ThrowSystemError("write a temporary file");
}

TempDirectory::TempDirectory() {
  char name[] = "/tmp/ens-test-XXXXXX";
  if (::mkdtemp(name) == nullptr) test_support::ThrowSystemError("mkdtemp");
  m_path = name;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

// Needs the privilege to make a mount namespace. Only the calling thread moves into it, along with
// children it starts later, so a server that should see the small file system must be started
// afterwards from this thread.
SmallFileSystem::SmallFileSystem(const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) test_support::ThrowSystemError("unshare(CLONE_NEWNS)");
  // Nothing mounted here reaches the namespace this one came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) test_support::ThrowSystemError("mount /");
  const std::string options = std::string("size=") + size;
  if (::mount("ens-test", path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    test_support::ThrowSystemError("mount tmpfs");
  }
}

// A detached unmount succeeds even while files on it are still open.
SmallFileSystem::~SmallFileSystem() { ::umount2(path().c_str(), MNT_DETACH); }

// Writes blocks of 4096 bytes until one fails. Flushing after each block brings a full file system
// to light at once instead of leaving data in the stream's buffer.
void SmallFileSystem::Fill() {
  std::ofstream filler(path() + "/filler", std::ios::binary);
  const std::string block(4096, 'f');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
}

void SmallFileSystem::Free() { ::unlink((path() + "/filler").c_str()); }

// Raises the soft limit to the hard one, which needs no privilege; children started later inherit
// it.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A failed connect gives back a closed descriptor, which callers detect with IsOpen.
UniqueFd ConnectToMetrics(std::uint16_t port, const char* from) {
  UniqueFd fd = test_support::BoundSocket(SOCK_STREAM, Address(from, 0));
  const sockaddr_in to = Address("127.0.0.1", port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fd.Reset();
  return fd;
}

// Ends at the peer's close, at an error or after 10 s without data, and returns what came until
// then in each case.
std::string ReadToEnd(int fd) {
  std::string answer;
  char chunk[4096];
  while (test_support::WaitReadable(fd, 10s)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string HttpExchange(const std::string& request, std::uint16_t port, const char* from) {
  UniqueFd fd = ConnectToMetrics(port, from);
  if (!fd.IsOpen()) return "no connection";
  if (!test_support::SendAll(fd.Get(), request.data(), request.size())) return "request not taken";
  return ReadToEnd(fd.Get());
}

// Splits at the last blank, since label values may contain blanks themselves: "ens_retained_names
// 100" gives the key ens_retained_names and the value "100". Text without a header end, such as
// HttpExchange's failure messages, gives an empty map.
MetricSamples SamplesOf(const std::string& answer) {
  MetricSamples samples;
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return samples;
  std::istringstream lines(answer.substr(body + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

MetricSamples Scrape(std::uint16_t port) { return SamplesOf(HttpExchange("GET /metrics HTTP/1.0\r\n\r\n", port)); }

// Returns the last scrape whether or not done accepted it, so the caller must check the samples
// and can print them on failure.
MetricSamples ScrapeUntil(const std::function<bool(const MetricSamples&)>& done, std::uint16_t port,
                          std::chrono::milliseconds timeout) {
  MetricSamples samples;
  test_support::WaitUntil(
      [&] {
        samples = Scrape(port);
        return done(samples);
      },
      timeout);
  return samples;
}

// No value means the sample was absent or the scrape failed, which keeps that apart from a real 0.
// Parsing stops at the first non-digit, so "1.5" reads as 1; SampleValue keeps fractions.
std::optional<std::uint64_t> MetricValue(std::uint16_t port, const std::string& sample) {
  const MetricSamples samples = Scrape(port);
  const auto found = samples.find(sample);
  if (found == samples.end()) return std::nullopt;
  return std::strtoull(found->second.c_str(), nullptr, 10);
}

// An absent sample gives -1, so use it for samples that cannot be negative.
double SampleValue(const MetricSamples& samples, const std::string& name) {
  const auto found = samples.find(name);
  return found == samples.end() ? -1 : std::stod(found->second);
}

}  // namespace ens_server::testing
