// ens-server's command line: whatever it accepts, written out again as
// options, parses to the same settings; what it refuses says why.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ens_server/options.h"
#include "fuzz/command_line.h"
#include "fuzz/fuzz_support.h"

namespace {

using ens_fuzz::Check;
using ens_server::Command;
using ens_server::Options;

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &address, text, sizeof text);
}

// The settings as a command line, every one given explicitly.
std::vector<std::string> Written(const Options& o) {
  std::vector<std::string> arguments = {"ens-server"};
  if (!o.directory) arguments.push_back("--no-directory");
  if (!o.ens) arguments.push_back("--no-ens");
  if (o.verbose) arguments.push_back("--verbose");
  arguments.push_back("--directory-port=" + std::to_string(o.directoryPort));
  arguments.insert(arguments.end(), {"--ens-port", std::to_string(o.ensPort)});
  arguments.push_back("--bind=" + Dotted(o.bindAddress));
  if (o.advertiseAddress) arguments.insert(arguments.end(), {"--advertise", Dotted(*o.advertiseAddress)});
  arguments.push_back("--queue-limit=" + std::to_string(o.queueLimit));
  return arguments;
}

bool Same(const Options& a, const Options& b) {
  return a.directory == b.directory && a.directoryPort == b.directoryPort && a.ens == b.ens &&
         a.ensPort == b.ensPort && a.bindAddress.s_addr == b.bindAddress.s_addr &&
         a.advertiseAddress.has_value() == b.advertiseAddress.has_value() &&
         (!a.advertiseAddress || a.advertiseAddress->s_addr == b.advertiseAddress->s_addr) &&
         a.queueLimit == b.queueLimit && a.verbose == b.verbose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ens_fuzz::CommandLine commandLine("ens-server", data, size);
  const auto parsed = ens_server::ParseCommandLine(commandLine.argc(), commandLine.argv());
  Check(parsed.error.empty() == (parsed.command != Command::Error), "an error, and only then, says why");
  if (parsed.command != Command::Run) return 0;

  const Options& o = parsed.options;
  Check(o.directory || o.ens, "something is served");
  Check(o.directoryPort != 0, "the directory has a port");
  Check(o.ens || o.ensPort != 0, "without ENS the directory names a port");
  Check(o.queueLimit >= 1 && o.queueLimit <= (1u << 24), "the queue limit is in range");
  Check(!o.advertiseAddress || o.advertiseAddress->s_addr != 0, "0.0.0.0 is never advertised");

  std::vector<const char*> argv;
  const std::vector<std::string> written = Written(o);
  for (const std::string& a : written) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const auto again = ens_server::ParseCommandLine(static_cast<int>(written.size()), argv.data());
  Check(again.command == Command::Run, "the settings written out are accepted");
  Check(Same(again.options, o), "and mean the same");
  return 0;
}
