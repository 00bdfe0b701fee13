/*
 * Turns the arguments of ens-pub and ens-sub into checked options, or into a CommandLineEnd that
 * holds the exit status and text for a run that ends at once. Each tool's parser hands ParseCommon
 * its help text and its own options; ParseCommon runs getopt_long over both sets and gathers the
 * operands, which the tool's parser then checks by count and content. The first error, --help or
 * --version stops the parsing, so nothing after it is looked at. Finish is the one place here that
 * prints, and it expects the end that a parser returned.
 */
#include "ens_tools/command_line.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "ens_tools/ens_client.h"

namespace ens_tools {
namespace {

using std::chrono::milliseconds;

// How both tools find the server: one text, as one locator does it for both.
constexpr char kFindingTheServer[] =
    "Without --server the server is found as Varnel and Ostrum find it, by a\n"
    "broadcast to the Directory Service (UDP port 8008) from this computer's first\n"
    "IPv4 address, but from a port of its own, so it runs beside those programs on\n"
    "the same address. Where the computer's name does not resolve, it broadcasts\n"
    "from the address the routes choose, or from 127.0.0.1 when no route carries\n"
    "a broadcast.\n";

// Each help text is cut in two so that PubHelp and SubHelp can put the shared paragraph on finding
// the server between usage and options.
constexpr char kPubUsage[] =
    "Usage: ens-pub [OPTION]... NAME VALUE\n"
    "  or:  ens-pub [OPTION]...\n"
    "Publish VALUE as the new value of the event NAME on an ENS server, then exit.\n"
    "With no NAME and VALUE, publish one event for each line \"NAME VALUE\" read from\n"
    "standard input: the name ends at the first blank, the value is the rest of the\n"
    "line after the blanks that follow the name; empty lines are skipped.\n"
    "\n";

// The numbers here are typed by hand: the default of 5 seconds repeats kDefaultTimeout, and the 49
// bytes repeat the limit that CheckName and CheckValue work out from ens::kTextFieldSize. A change
// there has to be made here too.
constexpr char kPubOptions[] =
    "\n"
    "  -s, --server=HOST:PORT  publish to this ENS server (an IPv4 address or a\n"
    "                          host name, and a TCP port)\n"
    "  -t, --timeout=SECONDS   longest wait for the Directory Service, for the\n"
    "                          connection and for the server to take each record\n"
    "                          (default 5)\n"
    "  -h, --help              display this help and exit\n"
    "  -V, --version           output version information and exit\n"
    "\n"
    "An event name has 1 to 49 bytes, a value 0 to 49 bytes.\n"
    "\n"
    "Exit status:\n"
    " 0   every event was sent\n"
    " 64  bad command line: a bad option, name, value, server or timeout\n"
    " 65  a bad line on standard input; the lines before it were published\n"
    " 69  no server found, the connection refused, or the server went away\n"
    " 71  a system call failed\n"
    "\n"
    "Examples:\n"
    "  ens-pub TemperatureChange 42\n"
    "\n"
    "  ens-pub --server 192.168.0.5:4000 HumidityChange 57\n"
    "\n"
    "  printf 'TemperatureChange 20\\nHumidityChange 60\\n' | ens-pub\n";

constexpr char kSubUsage[] =
    "Usage: ens-sub [OPTION]... NAME...\n"
    "Subscribe to the events NAME... on an ENS server and print one line for each\n"
    "update: the event's name, a blank and its value. Each line is written out at\n"
    "once. Received text is shown as plain text: a backslash as \\\\, and control\n"
    "bytes, bytes outside ASCII and (in the name only) blanks as \\xHH.\n"
    "\n";

// The 86400 seconds repeat the limit that ParseSubCommandLine passes to ParseSeconds for --wait,
// so the two must change together.
constexpr char kSubOptions[] =
    "\n"
    "  -s, --server=HOST:PORT  subscribe at this ENS server (an IPv4 address or a\n"
    "                          host name, and a TCP port)\n"
    "  -t, --timeout=SECONDS   longest wait for the Directory Service, for the\n"
    "                          connection and for the server to take the\n"
    "                          subscriptions (default 5); it does not bound the\n"
    "                          wait for updates\n"
    "  -c, --count=N           exit after N updates\n"
    "  -b, --background        once the server has the subscriptions (its end\n"
    "                          has acknowledged them), go on in the background:\n"
    "                          the command returns with status 0, and the\n"
    "                          updates are printed as before; a failure before\n"
    "                          then ends it as without this option\n"
    "  -w, --wait=SECONDS      longest wait for updates, from the moment the\n"
    "                          subscriptions are sent (at most 86400; default: no\n"
    "                          limit); then exit, with status 75 when no update\n"
    "                          came, or fewer than --count\n"
    "  -h, --help              display this help and exit\n"
    "  -V, --version           output version information and exit\n"
    "\n"
    "An event name has 1 to 49 bytes.\n"
    "\n"
    "Exit status:\n"
    " 0   the count of updates was reached (with --wait and no --count: the time\n"
    "     was up and at least one update had come; with --background: the\n"
    "     server had the subscriptions)\n"
    " 64  bad command line: a bad option, name, server, timeout, count or wait\n"
    " 69  no server found, the connection refused, or the server went away\n"
    " 71  a system call failed\n"
    " 75  --wait ran out before an update came, or before --count updates came\n"
    "\n"
    "Examples:\n"
    "  ens-sub TemperatureChange HumidityChange\n"
    "\n"
    "  ens-sub --server 192.168.0.5:4000 --count 1 TemperatureChange\n"
    "\n"
    "  ens-sub --count 1 --wait 10 TemperatureChange\n"
    "\n"
    "  ens-sub --background --count 1 TemperatureChange; ens-pub TemperatureChange 42\n";

CommandLineEnd Complaint(std::string message) { return {kExitUsage, std::move(message)}; }

// An option that only one tool has (ens-sub's --count): take keeps the
// value ("" for a flag) and returns "" or says what is wrong with it.
struct ToolOption {
  const char* name;
  // Must differ from s, t, h and V: the switch in ParseCommon matches those first, and take would
  // not be called.
  char letter;
  std::function<std::string(const std::string& value)> take;
  bool flag = false;  // takes no value
};

// Options act in the order given. "ens-sub --help -c 0" prints the help, while "ens-sub -c 0
// --help" ends with the complaint about the count. An option's take may therefore have run before
// a later option ends the parsing, which does no harm as the parser then returns the end and drops
// its options.
std::variant<CommonOptions, CommandLineEnd> ParseCommon(const char* program, const std::string& help,
                                                        const std::vector<ToolOption>& own, int argc,
                                                        const char* const* argv) {
  std::vector<option> options = {
      {"server", required_argument, nullptr, 's'},
      {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
  };
  // '+': options end at the first operand; ':' a missing value is ours to tell.
  std::string letters = "+:s:t:hV";
  // An own option has to enter both the long table and the letters, or only one of its spellings
  // would work. With ens-sub's three the letters become "+:s:t:hVc:w:b", where a colon after a
  // letter means that it needs a value.
  for (const ToolOption& o : own) {
    options.push_back({o.name, o.flag ? no_argument : required_argument, nullptr, o.letter});
    letters += o.letter;
    if (!o.flag) letters += ':';
  }
  // getopt_long is given no length and stops at this all-zero entry, so it must come after the
  // last own option.
  options.push_back({nullptr, 0, nullptr, 0});

  // getopt_long wants writable pointers; with '+' it never permutes them.
  char* const* args = const_cast<char* const*>(argv);
  CommonOptions result;
  std::string error;
  ::opterr = 0;  // our own messages, one line each
  ::optind = 0;  // a full restart, for parsing more than one command line
  int c;
  while ((c = ::getopt_long(argc, args, letters.c_str(), options.data(), nullptr)) != -1) {
    switch (c) {
      case 's':
        // A repeated option replaces the earlier value, but each one is checked: a bad first
        // --server ends the run even when a good one follows.
        result.server = ParseServer(::optarg, error);
        if (!result.server) return Complaint(error);
        break;
      case 't': {
        const auto parsed = ParseSeconds(::optarg, "timeout", 3600, error);
        if (!parsed) return Complaint(error);
        result.timeout = *parsed;
        break;
      }
      case 'h':
        return CommandLineEnd{kExitOk, help};
      case 'V':
        return CommandLineEnd{kExitOk, std::string(program) + " " + ENS_TOOLS_VERSION + "\n"};
      case ':':
        // By now optind is past the option that lacks its value, so the argument before it is the
        // one to show.
        return Complaint("option '" + Printable(args[::optind - 1]) + "' needs a value");
      default: {
        const auto found =
            std::find_if(own.begin(), own.end(), [c](const ToolOption& o) { return o.letter == c; });
        if (found != own.end()) {
          // For a flag optarg is null, and building a std::string from null is undefined, so an
          // empty text is passed instead. What take returns is the complaint, and an empty one
          // means the value was kept.
          if (error = found->take(found->flag ? "" : ::optarg); !error.empty()) return Complaint(error);
          break;
        }
        // An unknown letter: named alone, as inside a cluster ("-xh")
        // getopt is not yet past its argument. Otherwise a long option,
        // unknown or with a value it takes none of ("--help=x"), as given.
        if (::optopt != 0 && ::optopt != 'h' && ::optopt != 'V') {
          return Complaint("unknown option '-" + Printable(std::string(1, static_cast<char>(::optopt))) + "'");
        }
        return Complaint("unknown option '" + Printable(args[::optind - 1]) + "'");
      }
    }
  }
  // optind now points at the first operand. For "ens-pub -t 2 Temp -5" it is 3, so the operands
  // are "Temp" and "-5", and the second is not mistaken for an option.
  result.operands.assign(argv + ::optind, argv + argc);
  return result;
}

// from_chars accepts no leading blank or plus sign, and no minus sign for an unsigned type. The
// end check refuses trailing text such as "5x", and a number too large for the type comes back as
// an error rather than wrapped. Zero is refused because a count must be reached by at least one
// update.
std::optional<unsigned long> ParseCount(const std::string& text) {
  unsigned long count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

}  // namespace

// The help and version texts bring their own line ends and go out as they are. A complaint goes
// through Fail, which adds the program's name and the line end and returns the status for main.
int Finish(const char* program, const CommandLineEnd& end) {
  if (end.status != kExitOk) return Fail(program, end.status, end.text);
  std::fputs(end.text.c_str(), stdout);
  return kExitOk;
}

std::string PubHelp() { return std::string(kPubUsage) + kFindingTheServer + kPubOptions; }
std::string SubHelp() { return std::string(kSubUsage) + kFindingTheServer + kSubOptions; }

std::variant<PubOptions, CommandLineEnd> ParsePubCommandLine(int argc, const char* const* argv) {
  auto parsed = ParseCommon("ens-pub", PubHelp(), {}, argc, argv);
  if (auto* end = std::get_if<CommandLineEnd>(&parsed)) return std::move(*end);
  // PubOptions is the same type as CommonOptions, so this is a reference into parsed and not a
  // copy; operands in turn refers into it. Both are good only until the move at the end.
  PubOptions& options = std::get<CommonOptions>(parsed);
  const std::vector<std::string>& operands = options.operands;
  // No operands at all is valid and passes all the checks below: the events then come from
  // standard input.
  if (operands.size() == 1) return Complaint("a NAME needs a VALUE");
  if (operands.size() > 2) return Complaint("too many arguments");
  if (operands.size() == 2) {
    if (std::string error = CheckName(operands[0]); !error.empty()) return Complaint(error);
    if (std::string error = CheckValue(operands[1]); !error.empty()) return Complaint(error);
  }
  return std::move(options);
}

std::variant<SubOptions, CommandLineEnd> ParseSubCommandLine(int argc, const char* const* argv) {
  // The three take functions write into this object by reference. They are called only inside
  // ParseCommon, while it is alive, and the shared options are moved in afterwards.
  SubOptions options;
  const ToolOption count{.name = "count", .letter = 'c', .take = [&options](const std::string& value) {
                           options.count = ParseCount(value);
                           return options.count ? std::string()
                                                : "bad count '" + Printable(value) + "' (a whole number from 1)";
                         }};
  const ToolOption wait{.name = "wait", .letter = 'w', .take = [&options](const std::string& value) {
                          std::string error;
                          // ParseSeconds leaves error untouched on success, so the empty string it
                          // returns then is just what take needs to report that the value was
                          // kept.
                          options.wait = ParseSeconds(value, "wait", 86400, error);
                          return error;
                        }};
  const ToolOption background{.name = "background",
                              .letter = 'b',
                              .take = [&options](const std::string&) {
                                options.background = true;
                                return std::string();
                              },
                              .flag = true};
  auto parsed = ParseCommon("ens-sub", SubHelp(), {count, wait, background}, argc, argv);
  if (auto* end = std::get_if<CommandLineEnd>(&parsed)) return std::move(*end);
  // Only common is replaced here; count, wait and background were already set during the parsing
  // and must not be overwritten.
  options.common = std::move(std::get<CommonOptions>(parsed));
  if (options.common.operands.empty()) return Complaint("no event NAME given");
  for (const std::string& name : options.common.operands) {
    if (std::string error = CheckName(name); !error.empty()) return Complaint(error);
  }
  return options;
}

std::optional<sockaddr_in> ParseServer(const std::string& text, std::string& error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    error = "bad server '" + Printable(text) + "' (HOST:PORT expected)";
    return std::nullopt;
  }
  const std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, parseError] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port is read into an unsigned and its range checked before it is narrowed to 16 bits.
  // Without that check 65616 would silently become port 80.
  if (parseError != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    error = "bad server port '" + Printable(portText) + "' (1 to 65535)";
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A dotted address is done here and needs no name lookup, which can block and takes no account
  // of --timeout.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return address;

  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. The socket type keeps
  // the lookup from listing the same address once for each type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (lookup != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    error = "cannot resolve server host '" + Printable(host) + "': " + ::gai_strerror(lookup);
    return std::nullopt;
  }
  // The first address found is used, and only the address is taken: the lookup was given no
  // service, so its port is empty and the one parsed above stays. The copy has to be made before
  // the list is freed.
  address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

std::optional<milliseconds> ParseSeconds(const std::string& text, const char* what, int maxSeconds,
                                         std::string& error) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would make a good number look bad.
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan". The finite check is needed for the latter, since NaN
  // compares false with both limits and would pass them. The end check refuses a unit, as in "5s".
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > maxSeconds) {
    error = std::string("bad ") + what + " '" + Printable(text) + "' (seconds, more than 0 and at most " +
            std::to_string(maxSeconds) + ")";
    return std::nullopt;
  }
  // Rounded to whole milliseconds: "0.5" gives 500. A tiny value such as "0.0004" would round to
  // 0, so it is raised to 1 to keep the promise that an accepted time is more than zero.
  return milliseconds(std::max<milliseconds::rep>(1, std::llround(seconds * 1000)));
}

}  // namespace ens_tools
