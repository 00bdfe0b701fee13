// ens-pub: publishes events to an ENS server from the command line or from
// standard input, one record each.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ens_tools/ens_client.h"

namespace {

using namespace ens_tools;

constexpr char kProgram[] = "ens-pub";

constexpr char kHelp[] =
    "Usage: ens-pub [OPTION]... NAME VALUE\n"
    "  or:  ens-pub [OPTION]...\n"
    "Publish VALUE as the new value of the event NAME on an ENS server, then exit.\n"
    "With no NAME and VALUE, publish one event for each line \"NAME VALUE\" read from\n"
    "standard input: the name ends at the first blank, the value is the rest of the\n"
    "line after the blanks that follow the name; empty lines are skipped.\n"
    "\n"
    "Without --server the server is found as Varnel and Ostrum find it, by a\n"
    "broadcast to the Directory Service (UDP port 8008) from this computer's first\n"
    "IPv4 address, but from a port of its own, so it runs beside those programs on\n"
    "the same address. Where the computer's name does not resolve, it broadcasts\n"
    "from the address the routes choose, or from 127.0.0.1 when no route carries\n"
    "a broadcast.\n"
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

int Usage(const std::string& message) { return Fail(kProgram, kExitUsage, message); }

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
  const auto parsed = ParseCommandLine({.program = kProgram, .help = kHelp, .own = {}}, argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommonOptions& options = std::get<CommonOptions>(parsed);
  const std::vector<std::string>& operands = options.operands;
  const std::chrono::milliseconds timeout = options.timeout;

  if (operands.size() != 0 && operands.size() != 2) {
    return Usage(operands.size() == 1 ? "a NAME needs a VALUE" : "too many arguments");
  }
  std::string error;
  if (operands.size() == 2) {
    if (error = CheckName(operands[0]); !error.empty()) return Usage(error);
    if (error = CheckValue(operands[1]); !error.empty()) return Usage(error);
  }

  Failure failure;
  std::optional<Connection> connection = ConnectToServer(options.server, timeout, failure);
  if (!connection) return Fail(kProgram, failure);

  if (operands.size() == 2) {
    if (!Publish(*connection, operands[0], operands[1], timeout, failure)) return Fail(kProgram, failure);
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
        return Fail(kProgram, kExitDataError, "standard input, line " + std::to_string(number) + ": " + error);
      }
      if (!Publish(*connection, name, value, timeout, failure)) return Fail(kProgram, failure);
    }
  }
  if (!connection->Finish(timeout, failure)) return Fail(kProgram, failure);
  return kExitOk;
}
