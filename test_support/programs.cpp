#include "test_support/programs.h"

#include <unistd.h>

#include <cstdlib>

namespace test_support {

std::string BuiltProgram(const std::string& relativePath) {
  const char* build = std::getenv("ENS_BUILD_DIR");
  const bool set = build != nullptr && *build != '\0';
  return std::string(set ? build : ENS_BINARY_DIR) + "/" + relativePath;
}

std::string PeerProgram(const std::string& name) {
  const char* peers = std::getenv("ENS_PEERS_DIR");
  const std::string root = peers != nullptr && *peers != '\0' ? peers : std::string(ENS_SOURCE_DIR) + "/.peers";
  for (const char* folder : {"/usr/sbin/", "/usr/bin/"}) {
    const std::string path = root + folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

}  // namespace test_support
