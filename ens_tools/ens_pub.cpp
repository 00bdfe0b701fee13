// ens-pub: publishes events to an ENS server from the command line or from
// standard input, one record each.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ens_tools/command_line.h"
#include "ens_tools/ens_client.h"

namespace {

using namespace ens_tools;

// The parsed options choose between two paths: two operands make one event, otherwise standard
// input is read line by line to its end. The connection is opened before any input is read, and
// one link carries the records in order. A step that fails fills the shared Failure, which becomes
// the message and exit status.
constexpr char kProgram[] = "ens-pub";

bool Publish(ServerLink& connection, const std::string& name, const std::string& value,
             std::chrono::milliseconds timeout, Failure& failure) {
  return connection.Send(connection.Record(ens::EnsMessageType::Publish, name, value), timeout, failure);
}

// Splits "NAME VALUE" at the first run of blanks.
void SplitLine(const std::string& line, std::string& name, std::string& value) {
  // "A  12 3" gives name "A" and value "12 3"; trailing blanks stay in the value. Without a blank,
  // the whole line is the name.
  const auto end = line.find_first_of(" \t");
  name = line.substr(0, end);
  // The caller reuses its strings, so a line without a value must not keep the previous one.
  value.clear();
  if (end == std::string::npos) return;
  const auto start = line.find_first_not_of(" \t", end);
  if (start != std::string::npos) value = line.substr(start);
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = ParsePubCommandLine(argc, argv);
  if (const auto* end = std::get_if<CommandLineEnd>(&parsed)) return Finish(kProgram, *end);
  const PubOptions& options = std::get<PubOptions>(parsed);
  const std::vector<std::string>& operands = options.operands;
  // The limit applies afresh to connecting, each send and the final wait, not to the whole run.
  const std::chrono::milliseconds timeout = options.timeout;

  std::string error;
  Failure failure;
  std::optional<ServerLink> connection = ConnectToServer(options.server, timeout, failure);
  if (!connection) return Fail(kProgram, failure);

  if (operands.size() == 2) {
    if (!Publish(*connection, operands[0], operands[1], timeout, failure)) return Fail(kProgram, failure);
  } else {
    std::string line, name, value;
    // Skipped empty lines count too, so an error gives the line's real position.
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
  // A server still silent at the timeout also ends in kExitOk.
  if (!connection->Finish(timeout, failure)) return Fail(kProgram, failure);
  return kExitOk;
}
