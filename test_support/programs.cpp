/*
 * Finds programs by joining a directory to a name, where the directory comes from the environment
 * or else from a path fixed at build time. The environment is read again on each call, so a change
 * to it affects the next lookup.
 */
#include "test_support/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace test_support {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as an empty one, since a std::string must not be built from null.
  return value != nullptr ? value : "";
}

std::string PeersDir() {
  const std::string set = Env("ENS_PEERS_DIR");
  return set.empty() ? std::string(ENS_SOURCE_DIR) + "/.peers" : set;
}

std::vector<std::string> PeerSearchPath() {
  const std::string peers = PeersDir();
  std::vector<std::string> dirs = {peers + "/usr/sbin", peers + "/usr/bin"};
  std::stringstream path(Env("PATH"));
  for (std::string dir; std::getline(path, dir, ':');) {
    // An empty PATH entry traditionally means the current directory; it is skipped here.
    if (!dir.empty()) dirs.push_back(dir);
  }
  return dirs;
}

}  // namespace

std::string BuiltProgram(const std::string& relativePath) {
  const char* build = std::getenv("ENS_BUILD_DIR");
  const bool set = build != nullptr && *build != '\0';
  return std::string(set ? build : ENS_BINARY_DIR) + "/" + relativePath;
}

std::string FindPeerProgram(const std::string& name) {
  for (const std::string& dir : PeerSearchPath()) {
    const std::string candidate = dir + "/" + name;
    // The first executable match wins, so an unpacked peer hides an installed one.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string PeerProgramNotFound(const std::string& name) {
  return name + " is neither in " + PeersDir() + "/usr/{sbin,bin} nor on PATH: run tools/install-deps";
}

}  // namespace test_support
