// The command lines of ens-pub and ens-sub, whole: the options they share
// (--server, --timeout, --help, --version), each tool's own, its help and
// what its operands must be. Parsing prints nothing: the help, the version
// or the complaint a run ends with at once comes back for main to print.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ens_tools {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// What the shared options give every tool, and the operands after them.
struct CommonOptions {
  std::optional<sockaddr_in> server;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::vector<std::string> operands;
};

// ens-pub: its operands are NAME VALUE (checked), or none: the events come
// on standard input.
using PubOptions = CommonOptions;

// ens-sub: its operands are the names (at least one, each checked).
struct SubOptions {
  CommonOptions common;
  std::optional<unsigned long> count;
  std::optional<std::chrono::milliseconds> wait;
  bool background = false;  // once subscribed, go on in the background
};

// A run the command line alone ends: --help or --version (status 0, text
// for standard output) or a complaint (status 64, its one line, which
// Finish prints after the program's name on standard error).
struct CommandLineEnd {
  int status;
  std::string text;
};
int Finish(const char* program, const CommandLineEnd& end);

// The options are read with getopt_long and end at the first operand, so a
// value such as -5 needs no "--". A --server host name is looked up here.
std::variant<PubOptions, CommandLineEnd> ParsePubCommandLine(int argc, const char* const* argv);
std::variant<SubOptions, CommandLineEnd> ParseSubCommandLine(int argc, const char* const* argv);

// What --help prints.
std::string PubHelp();
std::string SubHelp();

// "HOST:PORT": HOST a dotted IPv4 address or a name that resolves to one,
// PORT 1 to 65535.
std::optional<sockaddr_in> ParseServer(const std::string& text, std::string& error);

// "SECONDS", more than 0 and at most maxSeconds; fractions allowed ("0.5").
// what names the setting in the complaint ("timeout").
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text, const char* what, int maxSeconds,
                                                      std::string& error);

}  // namespace ens_tools
