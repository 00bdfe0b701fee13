// The command line of ens-server.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ens_server/queue_budget.h"

namespace ens_server {

// Exit statuses, after sysexits.h.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;        // EX_USAGE: bad argument
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: port in use, address not here
inline constexpr int kExitOsError = 71;      // EX_OSERR: any other system call failed

inline constexpr std::uint16_t kDefaultDirectoryPort = 8008;
inline constexpr std::uint16_t kDefaultEnsPort = 4000;

struct Options {
  bool directory = true;
  std::uint16_t directoryPort = kDefaultDirectoryPort;
  bool ens = true;
  std::uint16_t ensPort = kDefaultEnsPort;  // 0: any free port
  in_addr bindAddress{INADDR_ANY};
  std::optional<in_addr> advertiseAddress;
  std::size_t queueLimit = kDefaultQueueLimit;  // records before a queue keeps only the newest per name
  std::size_t queueBudgetMiB = kDefaultQueueBudgetMiB;  // all queues together
  std::size_t nameLimit = 1024;          // names per connection
  std::size_t perAddressLimit = 64;      // connections per peer address
  std::size_t connectionLimit = 0;       // 0: the descriptor limit less a reserve
  std::chrono::seconds partialRecordTimeout{10};
  std::size_t threads = 0;               // event-loop threads; 0: one per usable core
  bool verbose = false;
  bool retain = false;                   // keep each name's newest update for new subscribers
  std::size_t maxRetained = 65536;       // names retained at most
  std::optional<sockaddr_in> metricsAddress;  // --metrics: off by default
  std::optional<sockaddr_in> httpAddress;     // --http (the live view): off by default
  std::size_t watcherLimit = 64;              // live view streams at once
  std::string accessRulesFile;  // --acl: who may publish and subscribe; none: everyone
  // Federation through a NATS cluster; no URL: none.
  std::vector<std::string> federationUrls;
  std::string federationPrefix = "ens";
  std::string federationCredentials;
  std::string federationTlsCa;
  std::string federationKey;  // empty: messages unsealed
};

inline constexpr std::size_t kMaxThreads = 64;

// The cores this process may run on (sched_getaffinity), at least 1, at most kMaxThreads.
std::size_t UsableCores();

enum class Command { Run, Help, Version, Error };

struct ParsedCommandLine {
  Command command = Command::Run;
  Options options;
  std::string error;  // for Command::Error
};

// Not reentrant: getopt_long keeps its state in globals.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

std::string HelpText();
std::string VersionText();

}  // namespace ens_server
