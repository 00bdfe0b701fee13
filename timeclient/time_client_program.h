// The timeclient console program: checks its command line, resolves the
// chosen time server and queries it five times.
#pragma once

#include "timeclient/time_service_client.h"

// The one library object, created once and kept to the end of the process.
extern TimeServiceClient* g_pTimeServiceClient;

// What the command line chooses: a table entry's host name, or none and the
// exit status that says why (wrong number of arguments, or no such entry).
struct TimeServerChoice {
  const char* hostName;  // nullptr when the command line chose no entry
  int status;
};
TimeServerChoice ChooseTimeServer(int argc, const char* const* argv);

// Runs the whole program; every way out ends the process through exit().
[[noreturn]] void RunTimeClient(int argc, char* argv[]);
