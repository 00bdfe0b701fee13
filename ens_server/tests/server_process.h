// Scripted peers for ens-server: the real server in a child process, and raw
// loopback sockets that speak the records byte by byte.
#pragma once

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "notification_core/wire_records.h"
#include "test_support/child_process.h"
#include "test_support/sockets.h"

namespace ens_server::testing {

using common::UniqueFd;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The line the server logs once it serves everything asked of it.
inline constexpr const char* kReady = "ens-server: ready\n";

using test_support::Address;

using test_support::Finished;

// Runs the server with these arguments to its end (it must end by itself).
Finished RunServer(const std::vector<std::string>& arguments);

// How the server's standard error is read.
struct LogSetup {
  bool readLater = false;  // nobody reads it until StartReadingLog()
  bool asJournal = false;  // JOURNAL_STREAM names it, as systemd's journal would
  bool onSocket = false;   // a stream socket, as the journal gives, not a pipe
};

// The server, started on construction and killed at destruction if still up.
// It is a child process whose standard error is its log, so the log's waits
// are the child's own; the rest of ChildProcess stays out of sight.
class ServerProcess : private test_support::ChildProcess {
 public:
  // The wrapper, if any, runs the server: {"prlimit", "--nofile=40", "--"}.
  explicit ServerProcess(std::vector<std::string> arguments = {}, std::vector<std::string> wrapper = {},
                         LogSetup log = {});

  using ChildProcess::CountInLog;
  using ChildProcess::Log;
  using ChildProcess::pid;
  using ChildProcess::WaitForLog;
  void StartReadingLog();
  // The log's reader goes away; the server's standard error has nobody at
  // the other end from now on.
  void CloseLog();

  // Sends the signal and returns the exit status (-1: killed by a signal or
  // not ended within the timeout).
  int Stop(int signal, std::chrono::milliseconds timeout = 20s);

 private:
  bool m_reading;
};

// One TCP connection to the ENS server.
class Client {
 public:
  // Connects from the given local address (any port) to 127.0.0.1:port.
  explicit Client(std::uint16_t port = 4000, const char* from = "127.0.0.2", int receiveBuffer = 0);

  bool connected() const { return m_fd.IsOpen(); }
  int fd() const { return m_fd.Get(); }
  sockaddr_in localAddress() const;

  bool SendBytes(const void* data, std::size_t length);
  // True once the server has read every byte sent so far.
  bool AllRead() const;
  bool Send(const ens::EnsMessage& record) { return SendBytes(&record, sizeof record); }
  bool Subscribe(const std::string& name);
  bool Unsubscribe(const std::string& name);
  bool Publish(const std::string& name, const std::string& value);

  // The next whole record, or nothing within the timeout.
  std::optional<ens::EnsMessage> Receive(std::chrono::milliseconds timeout = 5s);
  // True when the server closes the connection within the timeout; records
  // still arriving before the close are counted in *recordsBefore.
  bool WaitForClose(std::chrono::milliseconds timeout = 5s, std::size_t* recordsBefore = nullptr);

  // Returns once the server has handled every record this client sent so
  // far: records on one connection are handled in order, so a round trip
  // through a private event proves it. Updates met meanwhile are kept.
  bool Barrier(std::chrono::milliseconds timeout = 5s);

  void Close() { m_fd.Reset(); }

 private:
  UniqueFd m_fd;
  std::vector<char> m_bytes;  // received, not yet a whole record
  std::deque<ens::EnsMessage> m_kept;
  // In its barriers' names, which --retain keeps (with --state-dir across
  // restarts): a later client given the same port must not meet them.
  unsigned m_serial;
  int m_barriers = 0;
};

using test_support::StatusKiB;


ens::EnsMessage Record(ens::EnsMessageType type, const std::string& name, const std::string& value = "");

// A file of its own in /tmp (tests run side by side) with these bytes and
// this mode, removed when it goes.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, mode_t mode = 0600);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Other bytes and mode in the same place.
  void Write(const std::string& contents, mode_t mode = 0600);
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// A folder of its own in /tmp, removed with all it holds when it goes.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// A file system of its own, a tmpfs of `size` ("512k") on a folder of its
// own, in a mount namespace this test process moves into (the servers it
// starts share it): how a test fills a disk.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  const std::string& path() const { return m_directory.path(); }

  // Takes its last byte with a file of its own; Free() removes that file.
  void Fill();
  void Free();

 private:
  TempDirectory m_directory;
};

// Raises this process's open-file limit to its hard limit.
void RaiseDescriptorLimit();

// The metrics endpoint, as a scraper sees it.
inline constexpr std::uint16_t kMetricsPort = 9100;
using MetricSamples = std::map<std::string, std::string>;  // "name{labels}" -> value

// A connection from `from` to 127.0.0.1:port, or a closed one.
UniqueFd ConnectToMetrics(std::uint16_t port = kMetricsPort, const char* from = "127.0.0.2");
// Everything the server sends until it closes (or nothing comes for 10 s).
std::string ReadToEnd(int fd);
// One request and everything the server answers.
std::string HttpExchange(const std::string& request, std::uint16_t port = kMetricsPort, const char* from = "127.0.0.2");
// The samples of a 200 answer.
MetricSamples SamplesOf(const std::string& answer);
MetricSamples Scrape(std::uint16_t port = kMetricsPort);
// Scrapes until done holds (or the timeout passes) and returns the last
// samples: how a test waits for what a counter says.
MetricSamples ScrapeUntil(const std::function<bool(const MetricSamples&)>& done, std::uint16_t port = kMetricsPort,
                          std::chrono::milliseconds timeout = 10s);
// One sample's value from the metrics endpoint at 127.0.0.1:port ("name" or
// "name{labels}"), or nothing when it cannot be scraped or has no such sample.
std::optional<std::uint64_t> MetricValue(std::uint16_t port, const std::string& sample);
// A sample's value as a number, or -1 if the family is missing.
double SampleValue(const MetricSamples& samples, const std::string& name);

}  // namespace ens_server::testing
