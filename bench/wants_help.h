// Whether a benchmark was asked for its usage (--help or -h anywhere): it
// then prints it and runs nothing.
#pragma once

#include <string_view>

inline bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}
