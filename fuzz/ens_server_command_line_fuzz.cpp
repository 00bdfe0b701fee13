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

// The settings as a command line: each one that differs from the default,
// its value now after "=", now as the next argument.
std::vector<std::string> Written(const Options& o) {
  const Options d;
  std::vector<std::string> arguments = {"ens-server"};
  bool inline_ = false;
  const auto add = [&](const char* option, const std::string& value) {
    if ((inline_ = !inline_)) {
      arguments.push_back(std::string(option) + "=" + value);
    } else {
      arguments.insert(arguments.end(), {option, value});
    }
  };
  if (!o.directory) arguments.push_back("--no-directory");
  if (!o.ens) arguments.push_back("--no-ens");
  if (o.verbose) arguments.push_back("--verbose");
  if (o.directoryPort != d.directoryPort) add("--directory-port", std::to_string(o.directoryPort));
  if (o.ensPort != d.ensPort) add("--ens-port", std::to_string(o.ensPort));
  if (o.bindAddress.s_addr != d.bindAddress.s_addr) add("--bind", Dotted(o.bindAddress));
  if (o.advertiseAddress) add("--advertise", Dotted(*o.advertiseAddress));
  if (o.queueLimit != d.queueLimit) add("--queue-limit", std::to_string(o.queueLimit));
  if (o.queueBudgetMiB != d.queueBudgetMiB) add("--queue-budget", std::to_string(o.queueBudgetMiB));
  if (o.nameLimit != d.nameLimit) add("--max-names", std::to_string(o.nameLimit));
  if (o.perAddressLimit != d.perAddressLimit) {
    add("--max-connections-per-address", std::to_string(o.perAddressLimit));
  }
  if (o.connectionLimit != d.connectionLimit) add("--max-connections", std::to_string(o.connectionLimit));
  if (o.partialRecordTimeout != d.partialRecordTimeout) {
    add("--partial-record-timeout", std::to_string(o.partialRecordTimeout.count()));
  }
  if (!o.accessRulesFile.empty()) add("--acl", o.accessRulesFile);
  return arguments;
}

bool Same(const Options& a, const Options& b) {
  return a.directory == b.directory && a.directoryPort == b.directoryPort && a.ens == b.ens &&
         a.ensPort == b.ensPort && a.bindAddress.s_addr == b.bindAddress.s_addr &&
         a.advertiseAddress.has_value() == b.advertiseAddress.has_value() &&
         (!a.advertiseAddress || a.advertiseAddress->s_addr == b.advertiseAddress->s_addr) &&
         a.queueLimit == b.queueLimit && a.queueBudgetMiB == b.queueBudgetMiB && a.nameLimit == b.nameLimit &&
         a.perAddressLimit == b.perAddressLimit && a.connectionLimit == b.connectionLimit &&
         a.partialRecordTimeout == b.partialRecordTimeout && a.verbose == b.verbose &&
         a.accessRulesFile == b.accessRulesFile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ens_fuzz::CommandLine commandLine("ens-server", data, size);
  const auto parsed = ens_server::ParseCommandLine(commandLine.argc(), commandLine.argv());
  Check(parsed.error.empty() == (parsed.command != Command::Error), "an error, and only then, says why");
  if (parsed.command != Command::Run) return 0;

  // No value is "--", so an accepted "--" ended the options and what came
  // after it was never read.
  for (int i = 1; i < commandLine.argc(); ++i) {
    Check(commandLine[i] != "--", "nothing on an accepted command line goes unread");
  }

  const Options& o = parsed.options;
  Check(o.directory || o.ens, "something is served");
  Check(o.directoryPort != 0, "the directory has a port");
  Check(o.ens || o.ensPort != 0, "without ENS the directory names a port");
  for (std::size_t limit : {o.queueLimit, o.nameLimit, o.perAddressLimit}) {
    Check(limit >= 1 && limit <= (1u << 24), "the limits are in range");
  }
  Check(o.connectionLimit <= (1u << 24), "the connection limit is in range");
  Check(o.queueBudgetMiB >= 1 && o.queueBudgetMiB <= (1u << 20), "the queue budget is in range");
  Check(o.partialRecordTimeout.count() >= 1 && o.partialRecordTimeout.count() <= 86400,
        "the partial-record timeout is in range");
  Check(o.ens || o.accessRulesFile.empty(), "rules only for an ENS server");
  Check(o.accessRulesFile.empty() || o.accessRulesFile[0] != '-', "no option taken for a rules file");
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
