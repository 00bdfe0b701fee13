// Where the programs under test, and the daemons they are tested against, are.
#pragma once

#include <string>

namespace test_support {

// relativePath in the build tree: the one a non-empty ENS_BUILD_DIR names (ctest sets it),
// else the one these tests were built in.
std::string BuiltProgram(const std::string& relativePath);

// A daemon the tests and benchmarks talk to (chronyd, mosquitto, nats-server). tools/install-deps
// unpacks their Debian packages, uninstalled, into ENS_PEERS_DIR (default <repo>/.peers); its
// usr/sbin and usr/bin come first, then PATH. Empty when none has it.
std::string FindPeerProgram(const std::string& name);

// The same, or a failure message naming what was looked for, for a test to print.
std::string PeerProgramNotFound(const std::string& name);

}  // namespace test_support
