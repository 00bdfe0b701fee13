// A fuzz input as a command line: arguments split at NUL bytes, after the
// program's own name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ens_fuzz {

// Splits the bytes into strings and then builds a main-style pointer array over them, ended by a
// null pointer that argc does not count. The pointers are good only while the object lives, and
// copying is deleted because a copy's pointers would still refer to the source's strings.
class CommandLine {
 public:
  CommandLine(const char* program, const std::uint8_t* data, std::size_t size,
              std::size_t maxArguments = 16) {
    m_arguments.emplace_back(program);
    std::string current;
    for (std::size_t i = 0; i < size && m_arguments.size() <= maxArguments; ++i) {
      if (data[i] == 0) {
        m_arguments.push_back(current);
        current.clear();
      } else {
        current += static_cast<char>(data[i]);
      }
    }
    // Bytes after the last NUL form an argument even when there are none: "a" and a NUL give "a"
    // and "".
    if (size > 0 && m_arguments.size() <= maxArguments) m_arguments.push_back(current);
    // Pointers are taken only once m_arguments has stopped growing, as a reallocation would
    // invalidate them.
    for (const std::string& a : m_arguments) m_argv.push_back(a.c_str());
    m_argv.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  int argc() const { return static_cast<int>(m_arguments.size()); }
  const char* const* argv() const { return m_argv.data(); }
  const std::string& operator[](std::size_t i) const { return m_arguments[i]; }

 private:
  std::vector<std::string> m_arguments;
  std::vector<const char*> m_argv;
};

}  // namespace ens_fuzz
