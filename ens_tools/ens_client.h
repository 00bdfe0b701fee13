// What ens-pub and ens-sub share once their command line is read
// (command_line.h): checking names and values before anything is sent,
// finding the server, and one TCP connection whose every wait is bounded
// by the time the caller gives.
// Records are built and read through notification_core/wire_records only.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/address_text.h"
#include "common/unique_fd.h"
#include "notification_core/wire_records.h"

namespace ens_tools {

// Exit statuses, after sysexits.h, as ens-server has them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;        // EX_USAGE: bad argument
inline constexpr int kExitDataError = 65;    // EX_DATAERR: a bad line on standard input
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: no server, refused, gone
inline constexpr int kExitOsError = 71;      // EX_OSERR: a system call failed
inline constexpr int kExitTimeUp = 75;       // EX_TEMPFAIL: the updates awaited did not come in time

// A failure to tell the user: one line, and the exit status it warrants.
struct Failure {
  int status = kExitOsError;
  std::string message;
};

// Prints "PROGRAM: MESSAGE" as the one line on standard error (a script
// reads it whole) and returns the status.
int Fail(const char* program, int status, const std::string& message);
inline int Fail(const char* program, const Failure& failure) {
  return Fail(program, failure.status, failure.message);
}

// Empty when the text fits its field of the record, else why not.
std::string CheckName(std::string_view name);
std::string CheckValue(std::string_view value);

// Received text as plain text: printable ASCII as is, '\' as "\\", every
// other byte as \xHH; with escapeSpace, blanks too, so that a name printed
// before its value never contains the blank that separates them.
std::string Printable(std::string_view text, bool escapeSpace = false);

// "1.5 s"
std::string FormatSeconds(std::chrono::milliseconds duration);

// "127.0.0.1:4000"
using common::FormatAddress;

// Finds the ENS server through the Directory Service with the GUI clients'
// own locator (a broadcast to 255.255.255.255:8008 from this computer's
// first IPv4 address), but from a UDP port the kernel picks, so that a GUI
// client holding port 8002 on the same address is not in the way; where the
// computer's name does not resolve, from the wildcard address (or loopback,
// when no route carries a broadcast). Asks again every second until the
// timeout, then connects to the server named.
class ServerLink;
std::optional<ServerLink> Discover(std::chrono::milliseconds timeout, Failure& failure);

// A client's connection to the ENS server (the server's own end of one is
// ens_server::Connection).
class ServerLink {
 public:
  // Connects within the timeout.
  static std::optional<ServerLink> Open(const sockaddr_in& server, std::chrono::milliseconds timeout,
                                        Failure& failure);
  // A connected, non-blocking socket to the server.
  static ServerLink Adopt(common::UniqueFd fd, const sockaddr_in& server);

  // A record from this end of the connection (its senderAddress is the
  // connection's own local address).
  ens::EnsMessage Record(ens::EnsMessageType type, const std::string& name, const std::string& value) const;

  // Sends the whole record, waiting at most the timeout for room.
  bool Send(const ens::EnsMessage& record, std::chrono::milliseconds timeout, Failure& failure);

  // Waits (at most the timeout) until the server's end has acknowledged
  // every byte sent: the records are with the server, which reads a
  // connection's records in order as they come.
  bool Delivered(std::chrono::milliseconds timeout, Failure& failure);

  // The next whole record; waits for ever when timeout is nullopt. Fails
  // when the server closes or resets the connection, or the time is up
  // (kExitTimeUp).
  std::optional<ens::EnsMessage> Receive(std::optional<std::chrono::milliseconds> timeout, Failure& failure);

  // Ends the sending side and waits (at most the timeout) for the server to
  // close: it closes a connection once it has read its end, so its close
  // says that everything sent before has been read. False only when the
  // connection failed meanwhile; a server that stays silent is not an error.
  bool Finish(std::chrono::milliseconds timeout, Failure& failure);

  const sockaddr_in& server() const { return m_server; }

 private:
  ServerLink(common::UniqueFd fd, const sockaddr_in& server, const sockaddr_in& local);

  common::UniqueFd m_fd;
  sockaddr_in m_server{};
  sockaddr_in m_local{};
  ens::EnsMessage m_partial{};
  std::size_t m_partialLength = 0;
};

// The server named by --server, or the one the Directory Service names.
std::optional<ServerLink> ConnectToServer(const std::optional<sockaddr_in>& server,
                                          std::chrono::milliseconds timeout, Failure& failure);

}  // namespace ens_tools
