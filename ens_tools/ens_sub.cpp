// ens-sub: subscribes to events on an ENS server and prints every update.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "ens_tools/command_line.h"
#include "ens_tools/ens_client.h"

namespace {

using namespace ens_tools;

// Subscribes to each operand over one connection, then receives records until the count is
// reached, the wait runs out or the connection fails. The command line's timeout bounds connecting
// and each Subscribe separately, while the wait bounds the receiving as a whole and starts only
// after the last Subscribe is sent. With neither a count nor a wait, the loop ends only when
// Receive fails.
constexpr char kProgram[] = "ens-sub";

// The line for a --wait that ran out, and the status it ends with.
int TimeUp(unsigned long received, std::optional<unsigned long> count, std::chrono::milliseconds wait) {
  // Without a count the wait is just how long to listen, so a single update is enough for success.
  if (!count && received > 0) return kExitOk;
  const std::string within = " within " + FormatSeconds(wait);
  // Past this line count must be set, since both cases without one have returned; that is what
  // lets the next statement dereference it. Two updates with a count of 5 read "only 2 of 5
  // updates".
  if (received == 0) return Fail(kProgram, kExitTimeUp, "no update" + within);
  return Fail(kProgram, kExitTimeUp,
              "only " + std::to_string(received) + " of " + std::to_string(*count) + " updates" + within);
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = ParseSubCommandLine(argc, argv);
  if (const auto* end = std::get_if<CommandLineEnd>(&parsed)) return Finish(kProgram, *end);
  const SubOptions& sub = std::get<SubOptions>(parsed);
  const CommonOptions& options = sub.common;
  const std::optional<unsigned long>& count = sub.count;
  const std::optional<std::chrono::milliseconds>& wait = sub.wait;

  Failure failure;
  std::optional<ServerLink> connection = ConnectToServer(options.server, options.timeout, failure);
  if (!connection) return Fail(kProgram, failure);
  for (const std::string& name : options.operands) {
    if (!connection->Send(connection->Record(ens::EnsMessageType::Subscribe, name, ""), options.timeout, failure)) {
      return Fail(kProgram, failure);
    }
  }
  // The command returns once the server has the subscriptions, so that what
  // runs next (a publish) cannot come before them; this process goes on in
  // the background, printing the updates as before.
  if (sub.background) {
    if (!connection->Delivered(options.timeout, failure)) return Fail(kProgram, failure);
    if (::daemon(1, 1) != 0) {
      return Fail(kProgram, kExitOsError, std::string("cannot go on in the background: ") + std::strerror(errno));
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
