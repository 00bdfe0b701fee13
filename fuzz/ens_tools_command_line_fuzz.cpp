// ens-pub's and ens-sub's command lines, each tool given the same
// arguments: what one accepts holds only names and values that fit, and
// written out again as options parses to the same; what it refuses is one
// line of plain text; --help and --version answer with status 0.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "ens_tools/command_line.h"
#include "ens_tools/ens_client.h"
#include "fuzz/command_line.h"
#include "fuzz/fuzz_support.h"

namespace {

using ens_fuzz::Check;
using namespace ens_tools;

// A run ended by the command line alone.
void CheckEnd(const CommandLineEnd& end, const std::string& program, const std::string& help) {
  // Splits on the status: 0 must come with the help or version text, and anything else must be a
  // usage refusal with a message.
  if (end.status == kExitOk) {
    // The version is one line: it starts with the program's name and a space, and its first
    // newline is its last character. Text without a newline fails, as find then gives npos.
    const bool version = end.text.rfind(program + " ", 0) == 0 && end.text.find('\n') == end.text.size() - 1;
    Check(end.text == help || version, "status 0 only for the help or the version");
    return;
  }
  Check(end.status == kExitUsage, "a refusal exits with 64");
  Check(!end.text.empty(), "a refusal says why");
  // Only 0x20 to 0x7e pass, so a newline, an escape character or a raw byte copied from the
  // arguments fails. Where char is signed, bytes from 0x80 up are negative and fail the first
  // comparison.
  for (const char c : end.text) Check(c >= 0x20 && c < 0x7f, "a refusal is one line of plain text");
  const std::string unknown = "unknown option '";
  if (end.text.rfind(unknown, 0) == 0) {
    Check(end.text.size() > unknown.size() && end.text[unknown.size()] == '-',
          "the unknown option named is an option");
  }
}

// Whole seconds and exactly three decimals keep every millisecond: 1500 becomes "1.500" and 5
// becomes "0.005". Without the zero padding, 5 ms would read as half a second. Durations get here
// only after their range checks, so none is negative.
std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(duration.count() / 1000),
                static_cast<long long>(duration.count() % 1000));
  return text;
}

// The common options as a command line, up to and with "--".
std::vector<std::string> Written(const char* program, const CommonOptions& o) {
  std::vector<std::string> arguments = {program};
  if (o.server) {
    char address[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &o.server->sin_addr, address, sizeof address);
    // The port is stored in network byte order and has to be turned round before printing;
    // inet_ntop takes the address as stored.
    arguments.push_back("--server=" + std::string(address) + ":" + std::to_string(ntohs(o.server->sin_port)));
  }
  if (o.timeout != kDefaultTimeout) arguments.insert(arguments.end(), {"-t", Seconds(o.timeout)});
  return arguments;
}

template <typename Parse>
auto ParseAgain(std::vector<std::string> arguments, const std::vector<std::string>& operands, Parse parse) {
  // Added here and not in Written, so that Sub can put its own options in between. After it, an
  // operand starting with "-" is still read as an operand.
  arguments.push_back("--");
  arguments.insert(arguments.end(), operands.begin(), operands.end());
  // Filled only after the last insertion, because a growing vector may move its strings and leave
  // earlier c_str pointers dangling.
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return parse(static_cast<int>(arguments.size()), argv.data());
}

// From 1 ms to one hour, both included. Both tools share these checks, which run before the
// options are written out.
void CheckCommon(const CommonOptions& o) {
  Check(o.timeout.count() >= 1 && o.timeout.count() <= 3600 * 1000, "the timeout is in range");
  Check(!o.server || o.server->sin_port != 0, "the server has a port");
}

// Of the server, only address and port are compared, and only once both sides are known to have
// one or both to have none.
bool Same(const CommonOptions& a, const CommonOptions& b) {
  return a.server.has_value() == b.server.has_value() &&
         (!a.server || (a.server->sin_addr.s_addr == b.server->sin_addr.s_addr &&
                        a.server->sin_port == b.server->sin_port)) &&
         a.timeout == b.timeout && a.operands == b.operands;
}

void Pub(const ens_fuzz::CommandLine& commandLine) {
  const auto parsed = ParsePubCommandLine(commandLine.argc(), commandLine.argv());
  if (const auto* end = std::get_if<CommandLineEnd>(&parsed)) return CheckEnd(*end, "ens-pub", PubHelp());
  const PubOptions& o = std::get<PubOptions>(parsed);
  CheckCommon(o);
  // A single operand fails: a name without a value must have been refused by the parser.
  Check(o.operands.empty() || o.operands.size() == 2, "NAME VALUE, or nothing");
  if (o.operands.size() == 2) {
    // CheckName and CheckValue return a complaint, so empty text means the operand fits.
    Check(CheckName(o.operands[0]).empty() && CheckValue(o.operands[1]).empty(), "the name and value fit");
  }
  const auto again = ParseAgain(Written("ens-pub", o), o.operands, ParsePubCommandLine);
  // Has to come before std::get, which would throw on a refusal instead of naming the failed
  // check.
  Check(std::holds_alternative<PubOptions>(again), "ens-pub's options written out are accepted");
  Check(Same(std::get<PubOptions>(again), o), "and mean the same");
}

void Sub(const ens_fuzz::CommandLine& commandLine) {
  const auto parsed = ParseSubCommandLine(commandLine.argc(), commandLine.argv());
  if (const auto* end = std::get_if<CommandLineEnd>(&parsed)) return CheckEnd(*end, "ens-sub", SubHelp());
  const SubOptions& o = std::get<SubOptions>(parsed);
  CheckCommon(o.common);
  Check(!o.common.operands.empty(), "at least one name");
  for (const std::string& name : o.common.operands) Check(CheckName(name).empty(), "each name fits");
  Check(!o.count || *o.count >= 1, "a count from 1");
  // No wait at all is accepted; one that is given lies between 1 ms and one day, 86400000 ms.
  Check(!o.wait || (o.wait->count() >= 1 && o.wait->count() <= 86400 * 1000), "the wait is in range");

  std::vector<std::string> written = Written("ens-sub", o.common);
  // The options are spelled in different ways to exercise the parser: a long one with its value as
  // the next argument, a short one with the value attached, as in "-w1.500", and a bare flag.
  if (o.count) written.insert(written.end(), {"--count", std::to_string(*o.count)});
  if (o.wait) written.push_back("-w" + Seconds(*o.wait));
  if (o.background) written.push_back("-b");
  const auto again = ParseAgain(written, o.common.operands, ParseSubCommandLine);
  Check(std::holds_alternative<SubOptions>(again), "ens-sub's options written out are accepted");
  const SubOptions& a = std::get<SubOptions>(again);
  Check(Same(a.common, o.common) && a.count == o.count && a.wait == o.wait && a.background == o.background,
        "and mean the same");
}

}  // namespace

// A --server host name is looked up: only in a network of our own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input, so every parse runs inside the private
  // network. Failure aborts in the call, so returning means the network is in place.
  ens_fuzz::EnterPrivateNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is turned into a command line twice, since each tool needs its own program name in
  // front. A failed check in Pub aborts before Sub runs.
  Pub(ens_fuzz::CommandLine("ens-pub", data, size));
  Sub(ens_fuzz::CommandLine("ens-sub", data, size));
  return 0;
}
