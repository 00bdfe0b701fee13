// The command line of ens-server. Every option is one row of the table in
// options.cpp, which the parser and the help text both read.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>

#include "ens_server/directory_config.h"
#include "ens_server/federation_config.h"
#include "ens_server/mqtt_config.h"
#include "ens_server/notification_config.h"

namespace ens_server {

// Exit statuses, after sysexits.h.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;        // EX_USAGE: bad argument
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: port in use, address not here
inline constexpr int kExitOsError = 71;      // EX_OSERR: any other system call failed
inline constexpr int kExitCantCreate = 73;   // EX_CANTCREAT: the state directory cannot be written

// Each part's own settings; each default is where its part's config says,
// or here for the settings that have no config of their own.
struct Options {
  bool serveDirectory = true;
  DirectoryConfig directory;
  bool serveEns = true;
  // With --no-ens, still where the directory says the ENS server is.
  NotificationConfig ens;
  std::size_t threads = 0;  // ENS event-loop threads; 0: EnsService chooses
  bool retain = false;      // keep each name's newest update for new subscribers
  std::size_t maxRetained = 65536;            // names --retain keeps at most
  std::string stateDir;                       // --state-dir: none, the state is in memory only
  FederationConfig federation;                // no URL: none
  MqttConfig mqtt;                            // no URL: no bridge
  std::optional<sockaddr_in> metricsAddress;  // --metrics: off by default
  std::optional<sockaddr_in> httpAddress;     // --http (the live view): off by default
  std::size_t watcherLimit = 64;              // live view streams at once
  std::string accessRulesFile;  // --acl: who may publish and subscribe; none: everyone
};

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
