// ens-server's command line: whatever it accepts, written out again as
// options, parses to the same settings; what it refuses says why.
#include <arpa/inet.h>

#include <chrono>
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

// The cast drops any part of a second, so 1999 ms gives 1. Written relies on the whole-seconds
// check, which runs before it, for its text to be exact.
long long Seconds(std::chrono::milliseconds time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time).count();
}

// INET_ADDRSTRLEN has room for the longest dotted address and its NUL, and the address stays in
// network byte order, as inet_ntop expects.
std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &address, text, sizeof text);
}

// The settings as a command line: each one that differs from the default,
// its value now after "=", now as the next argument.
std::vector<std::string> Written(const Options& o) {
  // Comparing with a default-constructed Options keeps the defaults out of this code: a setting
  // left at its default is not written, and parsing again has to bring it back.
  const Options d;
  std::vector<std::string> arguments = {"ens-server"};
  bool inline_ = false;
  const auto add = [&](const char* option, const std::string& value) {
    // The flag flips on each call, so the first, third and fifth values written go after "=" and
    // the others follow as arguments of their own. Which form an option gets depends on how many
    // came before it: --ens-port is "--ens-port=N" when alone, but two arguments after
    // --directory-port.
    if ((inline_ = !inline_)) {
      arguments.push_back(std::string(option) + "=" + value);
    } else {
      arguments.insert(arguments.end(), {option, value});
    }
  };
  if (!o.serveDirectory) arguments.push_back("--no-directory");
  if (!o.serveEns) arguments.push_back("--no-ens");
  if (o.ens.verbose) arguments.push_back("--verbose");
  if (o.directory.port != d.directory.port) add("--directory-port", std::to_string(o.directory.port));
  if (o.ens.port != d.ens.port) add("--ens-port", std::to_string(o.ens.port));
  if (o.ens.bindAddress.s_addr != d.ens.bindAddress.s_addr) add("--bind", Dotted(o.ens.bindAddress));
  if (o.directory.advertiseAddress) add("--advertise", Dotted(*o.directory.advertiseAddress));
  if (o.ens.queueLimit != d.ens.queueLimit) add("--queue-limit", std::to_string(o.ens.queueLimit));
  // The option counts MiB and the field bytes, so 67108864 is written as 64. The shift loses
  // nothing because the budget was checked to be a multiple of 1 MiB.
  if (o.ens.queueBudget != d.ens.queueBudget) add("--queue-budget", std::to_string(o.ens.queueBudget >> 20));
  if (o.ens.nameLimit != d.ens.nameLimit) add("--max-names", std::to_string(o.ens.nameLimit));
  if (o.ens.perAddressLimit != d.ens.perAddressLimit) {
    add("--max-connections-per-address", std::to_string(o.ens.perAddressLimit));
  }
  if (o.ens.connectionLimit != d.ens.connectionLimit) add("--max-connections", std::to_string(o.ens.connectionLimit));
  if (o.ens.partialRecordTimeout != d.ens.partialRecordTimeout) {
    add("--partial-record-timeout", std::to_string(Seconds(o.ens.partialRecordTimeout)));
  }
  if (!o.accessRulesFile.empty()) add("--acl", o.accessRulesFile);
  // The URLs go out as one value joined by commas, two of them as "a,b". A comma inside a URL
  // would split it on the way back, which is why the caller checks for one first.
  if (!o.federation.urls.empty()) {
    std::string urls;
    for (const std::string& url : o.federation.urls) urls += (urls.empty() ? "" : ",") + url;
    add("--federation", urls);
  }
  if (o.federation.prefix != d.federation.prefix) add("--federation-prefix", o.federation.prefix);
  return arguments;
}

// Compares field by field, addresses through s_addr. A setting missing here could be lost on the
// way through Written without any check failing, so a new option belongs in both. That both
// advertise addresses are present or both absent is settled before either is read.
bool Same(const Options& a, const Options& b) {
  const ens_server::NotificationConfig &ea = a.ens, &eb = b.ens;
  const ens_server::DirectoryConfig &da = a.directory, &db = b.directory;
  return a.serveDirectory == b.serveDirectory && da.port == db.port && a.serveEns == b.serveEns &&
         ea.port == eb.port && ea.bindAddress.s_addr == eb.bindAddress.s_addr &&
         da.advertiseAddress.has_value() == db.advertiseAddress.has_value() &&
         (!da.advertiseAddress || da.advertiseAddress->s_addr == db.advertiseAddress->s_addr) &&
         ea.queueLimit == eb.queueLimit && ea.queueBudget == eb.queueBudget && ea.nameLimit == eb.nameLimit &&
         ea.perAddressLimit == eb.perAddressLimit && ea.connectionLimit == eb.connectionLimit &&
         ea.partialRecordTimeout == eb.partialRecordTimeout && ea.verbose == eb.verbose &&
         a.accessRulesFile == b.accessRulesFile && a.federation.urls == b.federation.urls &&
         a.federation.prefix == b.federation.prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ens_fuzz::CommandLine commandLine("ens-server", data, size);
  const auto parsed = ens_server::ParseCommandLine(commandLine.argc(), commandLine.argv());
  // Comparing the two truths checks both directions: an Error without text fails, and so does text
  // with any other command.
  Check(parsed.error.empty() == (parsed.command != Command::Error), "an error, and only then, says why");
  if (parsed.command != Command::Run) return 0;

  // No value is "--", so an accepted "--" ended the options and what came
  // after it was never read.
  for (int i = 1; i < commandLine.argc(); ++i) {
    Check(commandLine[i] != "--", "nothing on an accepted command line goes unread");
  }

  const Options& o = parsed.options;
  Check(o.serveDirectory || o.serveEns, "something is served");
  Check(o.directory.port != 0, "the directory has a port");
  Check(o.serveEns || o.ens.port != 0, "without ENS the directory names a port");
  for (std::size_t limit : {o.ens.queueLimit, o.ens.nameLimit, o.ens.perAddressLimit}) {
    Check(limit >= 1 && limit <= (1u << 24), "the limits are in range");
  }
  // Unlike the three limits above, this one has no lower bound here, so 0 passes.
  Check(o.ens.connectionLimit <= (1u << 24), "the connection limit is in range");
  // The range runs from 1 MiB to 1 TiB. The upper bound needs 1ull, since 2^40 does not fit a
  // 32-bit unsigned.
  Check(o.ens.queueBudget % (1u << 20) == 0 && o.ens.queueBudget >= (1u << 20) && o.ens.queueBudget <= (1ull << 40),
        "the queue budget is whole MiB in range");
  // The remainder has to be tested as well as the range: 1500 ms would pass as 1 second, be
  // written as 1 and come back as 1000 ms.
  Check(o.ens.partialRecordTimeout % std::chrono::seconds(1) == std::chrono::milliseconds(0) &&
            Seconds(o.ens.partialRecordTimeout) >= 1 && Seconds(o.ens.partialRecordTimeout) <= 86400,
        "the partial-record timeout is whole seconds in range");
  Check(o.serveEns || o.accessRulesFile.empty(), "rules only for an ENS server");
  Check(o.accessRulesFile.empty() || o.accessRulesFile[0] != '-', "no option taken for a rules file");
  Check(!o.directory.advertiseAddress || o.directory.advertiseAddress->s_addr != 0, "0.0.0.0 is never advertised");
  for (const std::string& url : o.federation.urls) {
    Check(url.find(',') == std::string::npos && url.find("://") != std::string::npos, "each cluster URL is one URL");
  }

  std::vector<const char*> argv;
  const std::vector<std::string> written = Written(o);
  // These pointers borrow from the strings in written, which must stay alive and unchanged until
  // the second parse is done.
  for (const std::string& a : written) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const auto again = ens_server::ParseCommandLine(static_cast<int>(written.size()), argv.data());
  Check(again.command == Command::Run, "the settings written out are accepted");
  Check(Same(again.options, o), "and mean the same");
  return 0;
}
