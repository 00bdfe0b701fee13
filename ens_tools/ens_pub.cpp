// ens-pub: publishes events to an ENS server from the command line or from
// standard input, one record each.
#include <getopt.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "ens_tools/ens_client.h"

namespace {

using namespace ens_tools;

constexpr char kProgram[] = "ens-pub";

void PrintHelp() {
  std::fputs(
      "Usage: ens-pub [OPTION]... NAME VALUE\n"
      "  or:  ens-pub [OPTION]...\n"
      "Publish VALUE as the new value of the event NAME on an ENS server, then exit.\n"
      "With no NAME and VALUE, publish one event for each line \"NAME VALUE\" read from\n"
      "standard input: the name ends at the first blank, the value is the rest of the\n"
      "line after the blanks that follow the name; empty lines are skipped.\n"
      "\n"
      "Without --server the server is found as Varnel and Ostrum find it, by a\n"
      "broadcast to the Directory Service (UDP port 8008), but from a port of its\n"
      "own, so it runs beside those programs on the same address.\n"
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
      "  printf 'TemperatureChange 20\\nHumidityChange 60\\n' | ens-pub\n",
      stdout);
}

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

// One line, as every failure is: a script reads it whole.
int Usage(const std::string& message) { return Fail(kExitUsage, message); }

bool Publish(Connection& connection, const std::string& name, const std::string& value,
             std::chrono::milliseconds timeout, Failure& failure) {
  return connection.Send(connection.Record(ens::EnsMessageType::Publish, name, value), timeout, failure);
}

// Splits "NAME VALUE" at the first run of blanks.
void SplitLine(const std::string& line, std::string& name, std::string& value) {
  const auto end = line.find_first_of(" \t");
  name = line.substr(0, end);
  value.clear();
  if (end == std::string::npos) return;
  const auto start = line.find_first_not_of(" \t", end);
  if (start != std::string::npos) value = line.substr(start);
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"server", required_argument, nullptr, 's'},
      {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::optional<sockaddr_in> server;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::string error;
  opterr = 0;  // our own messages, one line each
  int c;
  // '+': options end at the first operand, so a value such as -5 needs no "--".
  while ((c = getopt_long(argc, argv, "+:s:t:hV", kOptions, nullptr)) != -1) {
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
      case 'h':
        PrintHelp();
        return kExitOk;
      case 'V':
        std::printf("ens-pub %s\n", ENS_TOOLS_VERSION);
        return kExitOk;
      case ':':
        return Usage(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return Usage(std::string("unknown option '") + Printable(argv[optind - 1]) + "'");
    }
  }

  const int operands = argc - optind;
  if (operands != 0 && operands != 2) {
    return Usage(operands == 1 ? "a NAME needs a VALUE" : "too many arguments");
  }
  if (operands == 2) {
    const std::string name = argv[optind], value = argv[optind + 1];
    if (error = CheckName(name); !error.empty()) return Usage(error);
    if (error = CheckValue(value); !error.empty()) return Usage(error);
  }

  Failure failure;
  std::optional<Connection> connection = ConnectToServer(server, timeout, failure);
  if (!connection) return Fail(failure.status, failure.message);

  if (operands == 2) {
    if (!Publish(*connection, argv[optind], argv[optind + 1], timeout, failure)) {
      return Fail(failure.status, failure.message);
    }
  } else {
    std::string line, name, value;
    for (unsigned long number = 1; std::getline(std::cin, line); ++number) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // a line from a CRLF file
      if (line.empty()) continue;
      SplitLine(line, name, value);
      error = CheckName(name);
      if (error.empty()) error = CheckValue(value);
      if (!error.empty()) {
        // What came before stands: send it off properly.
        connection->Finish(timeout, failure);
        return Fail(kExitDataError, "standard input, line " + std::to_string(number) + ": " + error);
      }
      if (!Publish(*connection, name, value, timeout, failure)) return Fail(failure.status, failure.message);
    }
  }
  if (!connection->Finish(timeout, failure)) return Fail(failure.status, failure.message);
  return kExitOk;
}
