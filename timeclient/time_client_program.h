// The timeclient console program: checks its command line, resolves the
// chosen time server and queries it five times.
#pragma once

#include "timeclient/time_service_client.h"

// The one library object, created once and kept to the end of the process.
extern TimeServiceClient* g_pTimeServiceClient;

// Runs the whole program; every way out ends the process through exit().
[[noreturn]] void RunTimeClient(int argc, char* argv[]);
