#include "test_support/programs.h"

#include <cstdlib>

namespace test_support {

std::string BuiltProgram(const std::string& relativePath) {
  const char* build = std::getenv("ENS_BUILD_DIR");
  const bool set = build != nullptr && *build != '\0';
  return std::string(set ? build : ENS_BINARY_DIR) + "/" + relativePath;
}

}  // namespace test_support
