// Where the programs under test are built.
#pragma once

#include <string>

namespace test_support {

// relativePath in the build tree: the one a non-empty ENS_BUILD_DIR names (ctest sets it),
// else the one these tests were built in.
std::string BuiltProgram(const std::string& relativePath);

}  // namespace test_support
