// ens-sub: subscribes to events on an ENS server and prints every update.
#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "ens_tools/ens_client.h"

namespace {

using namespace ens_tools;

constexpr char kProgram[] = "ens-sub";

void PrintHelp() {
  std::fputs(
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
      "  ens-sub --server 192.168.0.5:4000 --count 1 TemperatureChange\n",
      stdout);
}

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

// One line, as every failure is: a script reads it whole.
int Usage(const std::string& message) { return Fail(kExitUsage, message); }

std::optional<unsigned long> ParseCount(const std::string& text) {
  unsigned long count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"server", required_argument, nullptr, 's'},
      {"timeout", required_argument, nullptr, 't'},
      {"count", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::optional<sockaddr_in> server;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<unsigned long> count;
  std::string error;
  opterr = 0;  // our own messages, one line each
  int c;
  while ((c = getopt_long(argc, argv, "+:s:t:c:hV", kOptions, nullptr)) != -1) {
    switch (c) {
      case 's':
        server = ParseServer(optarg, error);
        if (!server) return Usage(error);
        break;
      case 't': {
        const auto parsed = ParseTimeout(optarg, error);
        if (!parsed) return Usage(error);
        timeout = *parsed;
        break;
      }
      case 'c':
        count = ParseCount(optarg);
        if (!count) return Usage("bad count '" + Printable(optarg) + "' (a whole number from 1)");
        break;
      case 'h':
        PrintHelp();
        return kExitOk;
      case 'V':
        std::printf("ens-sub %s\n", ENS_TOOLS_VERSION);
        return kExitOk;
      case ':':
        return Usage(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return Usage(std::string("unknown option '") + Printable(argv[optind - 1]) + "'");
    }
  }
  if (optind == argc) return Usage("no event NAME given");
  for (int i = optind; i < argc; ++i) {
    if (error = CheckName(argv[i]); !error.empty()) return Usage(error);
  }

  Failure failure;
  std::optional<Connection> connection = ConnectToServer(server, timeout, failure);
  if (!connection) return Fail(failure.status, failure.message);
  for (int i = optind; i < argc; ++i) {
    if (!connection->Send(connection->Record(ens::EnsMessageType::Subscribe, argv[i], ""), timeout, failure)) {
      return Fail(failure.status, failure.message);
    }
  }

  unsigned long received = 0;
  for (;;) {
    const std::optional<ens::EnsMessage> record = connection->Receive(std::nullopt, failure);
    if (!record) return Fail(failure.status, failure.message);
    // Only updates are for us; anything else a server might send is skipped.
    if (record->messageType != static_cast<std::uint8_t>(ens::EnsMessageType::Update)) continue;
    const std::string line = Printable(ens::ReadText(record->eventName), true) + " " +
                             Printable(ens::ReadText(record->eventValue)) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (count && ++received == *count) return kExitOk;
  }
}
