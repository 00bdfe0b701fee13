/*
 * Runs a console time client: it turns a single command line index into a server name, has the
 * library resolve that name, then queries the server five times and prints each outcome.
 * RunTimeClient drives the steps in a fixed order: arguments, socket startup, client creation,
 * address lookup, queries. The helpers share the client through the global pointer. A step that
 * fails prints its own message and ends the process through QuitProgram with its own status, so
 * later steps need not check earlier ones.
 */
#include "timeclient/time_client_program.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Null until CreateTimeServiceClient succeeds. ResolveTimeServer and the query loop dereference it
// without a check, so they must run after that call.
TimeServiceClient* g_pTimeServiceClient = nullptr;

namespace {

// The position in the table, not indexText, decides which entry an index selects, so the two must
// be kept in step when entries are added or moved. PrintUsage prints the three texts back to back,
// and indexText is padded to four characters so that the host names line up.
struct TimeServerEntry {
  const char* indexText;
  const char* hostName;
  const char* location;
};

// The public servers to choose from, each name under 100 characters: the
// names NIST's list of Internet time servers gives for these locations
// (time.nist.gov spreads requests over all of them, time-a-b is Boulder),
// and the Windows Time service's own server.
constexpr TimeServerEntry kTimeServers[] = {
    {" 1  ", "time.nist.gov", "(Location: NIST round robin load equalisation"},
    {" 2  ", "nist1-ny.ustiming.org", "(Location: New York City, NY"},
    {" 3  ", "nist1-nj.ustiming.org", "(Location: Bridgewater, NJ"},
    {" 4  ", "nist1-atl.ustiming.org", "(Location: Atlanta, Georgia"},
    {" 5  ", "nist1-chi.ustiming.org", "(Location: Chicago, Illinois"},
    {" 6  ", "nist1-lnk.binary.net", "(Location: Lincoln, Nebraska"},
    {" 7  ", "time-a-b.nist.gov", "(Location: NIST, Boulder, Colorado"},
    {" 8  ", "ntp-nist.ldsbc.edu", "(Location: LDSBC, Salt Lake City, Utah"},
    {" 9  ", "nist1-lv.ustiming.org", "(Location: Las Vegas, Nevada"},
    {"10  ", "nist1-la.ustiming.org", "(Location: Los Angeles, California"},
    {"11  ", "time.windows.com", "(Location: Windows Time service"},
    {"12  ", "wolfnisttime.com", "(Location: Birmingham, Alabama"},
};
constexpr long kTimeServerCount = sizeof kTimeServers / sizeof kTimeServers[0];

// A POSIX parent process sees just the low eight bits of an exit status, so -1 arrives as 255 and
// -5 as 251.
constexpr int kStatusOk = 0;
constexpr int kStatusArgumentCount = -1;
constexpr int kStatusArgumentValue = -2;
constexpr int kStatusSocketStartup = -3;
constexpr int kStatusClientCreation = -4;
constexpr int kStatusUnresolved = -5;

constexpr std::uint16_t kWinsockVersion22 = 0x0202;
// RunTimeClient announces "5 times, at 5-second intervals" as fixed text, so a change to this
// count or to the pause needs that message changed too.
constexpr int kQueryCount = 5;
constexpr ws::DWORD kPauseAfterQueryMilliseconds = 5000;

constexpr std::size_t kHostNameSize = 100;
constexpr std::size_t kAddressTextSize = INET_ADDRSTRLEN;
// The largest 32-bit count, 4294967295, takes 10 digits plus the terminator, so it fits.
constexpr std::size_t kUnixTimeTextSize = 16;
constexpr std::size_t kTimeFieldTextSize = 4;

// Every line goes out at once, so a watcher sees each answer as it comes.
void LineEnd() { std::cout << std::endl; }

// Error paths wait here too, so a run whose input stays open but silent does not end until a
// non-blank character arrives.
[[noreturn]] void QuitProgram(int status) {
  std::cout << "Press any key followed by 'enter' to quit";
  LineEnd();
  char ch = 0;
  std::cin >> ch;  // skips blank input; end of input ends the wait at once
  std::exit(status);
}

void PrintUsage(const char* programName) {
  std::cout << "Usage " << programName << " Time-Service-Domain-Name-Option (see below)";
  LineEnd();
  std::cout << "Select from the following Time Service Domain Names (enter the numerical index on "
               "the command line):";
  LineEnd();
  for (const TimeServerEntry& entry : kTimeServers) {
    std::cout << entry.indexText << entry.hostName << entry.location;
    LineEnd();
  }
}

[[noreturn]] void QuitWithInvalidArguments(const char* programName, int status) {
  PrintUsage(programName);
  std::cout << "!!! Command Line Arguments invalid !!!   QUITTING";
  LineEnd();
  LineEnd();
  QuitProgram(status);
}

// One positional argument and no options, so nothing for getopt_long to do.
// The argument read as atoi reads it: leading blanks, a sign, then digits up
// to the first non-digit; no digits at all reads as 0.
long ReadServerIndex(const char* argument) { return std::strtol(argument, nullptr, 10); }

const char* SelectTimeServer(int argc, char* argv[]) {
  const TimeServerChoice choice = ChooseTimeServer(argc, argv);
  // QuitWithInvalidArguments does not return, so callers never get a null name.
  if (choice.hostName == nullptr) QuitWithInvalidArguments(argv[0], choice.status);
  return choice.hostName;
}

void CreateTimeServiceClient() {
  // Starts out false, so creation counts as failed unless the constructor sets it.
  bool ok = false;
  g_pTimeServiceClient = new TimeServiceClient(ok);
  if (!ok) {
    delete g_pTimeServiceClient;
    g_pTimeServiceClient = nullptr;
    std::cout << "!!! Failed to initialise Time Service Client library !!!   QUITTING";
    LineEnd();
    LineEnd();
    QuitProgram(kStatusClientCreation);
  }
}

sockaddr_in ResolveTimeServer(const char* hostName) {
  const sockaddr_in address = g_pTimeServiceClient->SetTimeServer(hostName);
  // An all-zero address is the sign of a failed lookup; zero reads the same in either byte order,
  // so no conversion is needed.
  if (address.sin_addr.s_addr == 0) {
    std::cout << "!!! Time Service IP address could not be resolved by the library !!!   "
                 "QUITTING";
    LineEnd();
    LineEnd();
    QuitProgram(kStatusUnresolved);
  }
  return address;
}

// Dotted decimal, most significant byte first, as the address is stored.
void FormatAddress(const sockaddr_in& address, char (&addressText)[kAddressTextSize]) {
  ::inet_ntop(AF_INET, &address.sin_addr, addressText, sizeof addressText);
}

// Reads result only when the status is TimeQueryOk. A status without a case would print nothing
// but the two line ends.
void PrintQueryOutcome(TimeQueryStatus status, const TimeQueryResult& result) {
  switch (status) {
    case TimeQueryOk: {
      // Printed unsigned: a count of 2^31 or more is still the right time.
      char unixTimeText[kUnixTimeTextSize];
      char hourText[kTimeFieldTextSize];
      char minuteText[kTimeFieldTextSize];
      char secondText[kTimeFieldTextSize];
      std::snprintf(unixTimeText, sizeof unixTimeText, "%u", result.unixTime);
      std::snprintf(hourText, sizeof hourText, "%u", result.hour);
      std::snprintf(minuteText, sizeof minuteText, "%u", result.minute);
      std::snprintf(secondText, sizeof secondText, "%u", result.second);
      std::cout << "Unix Time (seconds sine 1970):" << unixTimeText;
      LineEnd();
      std::cout << "Current time   Hour:" << hourText << "  Minute:" << minuteText
                << "  Second:" << secondText;
      break;
    }
    case TimeQueryNotInitialised:
      std::cout << "!!! Time Service Client Library not initialised with Time server Address !!!";
      break;
    case TimeQuerySendFailed:
      std::cout << "!!! NTP Send Failed in Time Service Client Library !!!";
      break;
    case TimeQueryReceiveFailed:
      std::cout << "!!! NTP Receive Failed in Time Service Client Library !!!";
      break;
  }
  // The first call ends the line that each case leaves open, the second adds a blank line between
  // answers.
  LineEnd();
  LineEnd();
}

}  // namespace

// Neither prints nor exits, leaving that to SelectTimeServer. The count is checked first because
// argv[1] holds no argument when argc is 1. An argument of "12" picks the last entry, while "13",
// "0" and "abc" (read as 0) all give kStatusArgumentValue.
TimeServerChoice ChooseTimeServer(int argc, const char* const* argv) {
  if (argc != 2) return {nullptr, kStatusArgumentCount};
  const long index = ReadServerIndex(argv[1]);
  if (index < 1 || index > kTimeServerCount) return {nullptr, kStatusArgumentValue};
  // Users count from 1 and the array from 0, so "7" reads element 6, time-a-b.nist.gov.
  return {kTimeServers[index - 1].hostName, kStatusOk};
}

void RunTimeClient(int argc, char* argv[]) {
  std::cout << "Time Service Client (Console Application - uses library)";
  LineEnd();
  std::cout << "--------------------------------------------------------";
  LineEnd();
  LineEnd();

  char hostName[kHostNameSize];
  // The choice is made before any network setup, so a bad command line quits without touching
  // sockets.
  std::snprintf(hostName, sizeof hostName, "%s", SelectTimeServer(argc, argv));

  if (ws::WSAStartup(kWinsockVersion22) != 0) {
    std::cout << "Error at WSAStartup()";
    LineEnd();
    QuitProgram(kStatusSocketStartup);
  }

  CreateTimeServiceClient();

  std::cout << "Time Service Domain: " << hostName;
  LineEnd();

  const sockaddr_in serverAddress = ResolveTimeServer(hostName);
  char addressText[kAddressTextSize];
  FormatAddress(serverAddress, addressText);
  std::cout << "Time Service IP address (resolved by the library): " << addressText;
  LineEnd();
  LineEnd();

  std::cout << "Ask Time Service for timestamp 5 times, at 5-second intervals";
  LineEnd();
  LineEnd();

  for (int query = 0; query < kQueryCount; ++query) {
    // A fresh zeroed result for each query keeps an earlier answer from carrying over.
    TimeQueryResult result{};
    const TimeQueryStatus status = g_pTimeServiceClient->QueryTime(result);
    PrintQueryOutcome(status, result);
    // The pause also follows the last query and comes on top of the time the query takes, so the
    // loop lasts at least 25 seconds.
    ws::Sleep(kPauseAfterQueryMilliseconds);
  }

  // A failed query does not stop the loop or alter this status: 0 means that all five were
  // attempted, not that they were answered.
  QuitProgram(kStatusOk);
}
