// ens-sub: subscribes to events on an ENS server and prints every update.
#include <algorithm>
#include <charconv>
#include <chrono>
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
    "broadcast to the Directory Service (UDP port 8008) from this computer's first\n"
    "IPv4 address, but from a port of its own, so it runs beside those programs on\n"
    "the same address. Where the computer's name does not resolve, it broadcasts\n"
    "from the address the routes choose, or from 127.0.0.1 when no route carries\n"
    "a broadcast.\n"
    "\n"
    "  -s, --server=HOST:PORT  subscribe at this ENS server (an IPv4 address or a\n"
    "                          host name, and a TCP port)\n"
    "  -t, --timeout=SECONDS   longest wait for the Directory Service, for the\n"
    "                          connection and for the server to take the\n"
    "                          subscriptions (default 5); it does not bound the\n"
    "                          wait for updates\n"
    "  -c, --count=N           exit after N updates\n"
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
    "     was up and at least one update had come)\n"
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
    "  ens-sub --count 1 --wait 10 TemperatureChange\n";

// The line for a --wait that ran out, and the status it ends with.
int TimeUp(unsigned long received, std::optional<unsigned long> count, std::chrono::milliseconds wait) {
  if (!count && received > 0) return kExitOk;
  const std::string within = " within " + FormatSeconds(wait);
  if (received == 0) return Fail(kProgram, kExitTimeUp, "no update" + within);
  return Fail(kProgram, kExitTimeUp,
              "only " + std::to_string(received) + " of " + std::to_string(*count) + " updates" + within);
}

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
  std::optional<std::chrono::milliseconds> wait;
  const ToolOption waitOption{.name = "wait", .letter = 'w', .take = [&wait](const std::string& value) {
                                std::string error;
                                wait = ParseSeconds(value, "wait", 86400, error);
                                return error;
                              }};
  const auto parsed =
      ParseCommandLine({.program = kProgram, .help = kHelp, .own = {countOption, waitOption}}, argc, argv);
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

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (wait) deadline = Clock::now() + *wait;
  unsigned long received = 0;
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::max(std::chrono::milliseconds(0),
                      std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
    }
    const std::optional<ens::EnsMessage> record = connection->Receive(left, failure);
    if (!record && failure.status == kExitTimeUp) return TimeUp(received, count, *wait);
    if (!record) return Fail(kProgram, failure);
    // Only updates are for us; anything else a server might send is skipped.
    if (record->messageType != static_cast<std::uint8_t>(ens::EnsMessageType::Update)) continue;
    const std::string line = Printable(ens::ReadText(record->eventName), true) + " " +
                             Printable(ens::ReadText(record->eventValue)) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    ++received;
    if (count && received == *count) return kExitOk;
  }
}
