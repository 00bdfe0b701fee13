// ens-sub: subscribes to events on an ENS server and prints every update.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "ens_tools/ens_client.h"

namespace {

using namespace ens_tools;

constexpr char kProgram[] = "ens-sub";

constexpr char kHelp[] =
    "Usage: ens-sub [OPTION]... NAME...\n"
    "Subscribe to the events NAME... on an ENS server and print one line for each\n"
    "update: the event's name, a blank and its value. Each line is written out at\n"
    "once. Received text is shown as plain text: a backslash as \\\\, and control\n"
    "bytes, bytes outside ASCII and (in the name only) blanks as \\xHH.\n"
    "\n"
    "Without --server the server is found as Varnel and Ostrum find it, by a\n"
    "broadcast to the Directory Service (UDP port 8008), but from a port of its\n"
    "own, so it runs beside those programs on the same address.\n"
    "\n"
    "  -s, --server=HOST:PORT  subscribe at this ENS server (an IPv4 address or a\n"
    "                          host name, and a TCP port)\n"
    "  -t, --timeout=SECONDS   longest wait for the Directory Service, for the\n"
    "                          connection and for the server to take the\n"
    "                          subscriptions (default 5); updates are awaited\n"
    "                          without a limit\n"
    "  -c, --count=N           exit after N updates\n"
    "  -h, --help              display this help and exit\n"
    "  -V, --version           output version information and exit\n"
    "\n"
    "An event name has 1 to 49 bytes.\n"
    "\n"
    "Exit status:\n"
    " 0   the count of updates was reached\n"
    " 64  bad command line: a bad option, name, server, timeout or count\n"
    " 69  no server found, the connection refused, or the server went away\n"
    " 71  a system call failed\n"
    "\n"
    "Examples:\n"
    "  ens-sub TemperatureChange HumidityChange\n"
    "\n"
    "  ens-sub --server 192.168.0.5:4000 --count 1 TemperatureChange\n";

std::optional<unsigned long> ParseCount(const std::string& text) {
  unsigned long count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<unsigned long> count;
  const ToolOption countOption{.name = "count", .letter = 'c', .take = [&count](const std::string& value) {
                                 count = ParseCount(value);
                                 return count ? std::string()
                                              : "bad count '" + Printable(value) + "' (a whole number from 1)";
                               }};
  const auto parsed = ParseCommandLine({.program = kProgram, .help = kHelp, .own = {countOption}}, argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommonOptions& options = std::get<CommonOptions>(parsed);
  if (options.operands.empty()) return Fail(kProgram, kExitUsage, "no event NAME given");
  for (const std::string& name : options.operands) {
    if (const std::string error = CheckName(name); !error.empty()) return Fail(kProgram, kExitUsage, error);
  }

  Failure failure;
  std::optional<Connection> connection = ConnectToServer(options.server, options.timeout, failure);
  if (!connection) return Fail(kProgram, failure);
  for (const std::string& name : options.operands) {
    if (!connection->Send(connection->Record(ens::EnsMessageType::Subscribe, name, ""), options.timeout, failure)) {
      return Fail(kProgram, failure);
    }
  }

  unsigned long received = 0;
  for (;;) {
    const std::optional<ens::EnsMessage> record = connection->Receive(std::nullopt, failure);
    if (!record) return Fail(kProgram, failure);
    // Only updates are for us; anything else a server might send is skipped.
    if (record->messageType != static_cast<std::uint8_t>(ens::EnsMessageType::Update)) continue;
    const std::string line = Printable(ens::ReadText(record->eventName), true) + " " +
                             Printable(ens::ReadText(record->eventValue)) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (count && ++received == *count) return kExitOk;
  }
}
