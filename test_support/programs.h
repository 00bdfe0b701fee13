// Where the programs under test are built.
#pragma once

#include <string>

namespace test_support {

// relativePath in the build tree: the one a non-empty ENS_BUILD_DIR names (ctest sets it),
// else the one these tests were built in.
std::string BuiltProgram(const std::string& relativePath);

// A peer program from Debian (mosquitto, nats-server): on PATH, else unpacked
// under ENS_PEERS_DIR (default <source>/.peers) in usr/sbin, usr/bin, sbin or
// bin. Empty when it is in neither place.
std::string PeerProgram(const std::string& name);

}  // namespace test_support
