#include "test_support/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace test_support {

std::string BuiltProgram(const std::string& relativePath) {
  const char* build = std::getenv("ENS_BUILD_DIR");
  const bool set = build != nullptr && *build != '\0';
  return std::string(set ? build : ENS_BINARY_DIR) + "/" + relativePath;
}

std::string PeerProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  const char* peers = std::getenv("ENS_PEERS_DIR");
  const std::string root = peers != nullptr && *peers != '\0' ? peers : ENS_SOURCE_DIR "/.peers";
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string candidate = root + folder + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace test_support
