// Where the programs under test are built, and where the real peers are.
#pragma once

#include <string>

namespace test_support {

// relativePath in the build tree: the one a non-empty ENS_BUILD_DIR names (ctest sets it),
// else the one these tests were built in.
std::string BuiltProgram(const std::string& relativePath);

// A daemon that tools/install-deps unpacked rather than installed
// (nats-server, chronyd, mosquitto): under $ENS_PEERS_DIR, default
// <repo>/.peers, in usr/sbin or usr/bin; else the bare name, for PATH.
std::string PeerProgram(const std::string& name);

}  // namespace test_support
