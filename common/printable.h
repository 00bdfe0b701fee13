// Outside bytes made safe for one line of text: printable ASCII as is, '\'
// as "\\", and every other byte (line feeds, terminal escapes, non-ASCII),
// and those named in `alsoEscaped`, as \xHH. The server's log and ens-sub's
// output both show client texts through it.
#pragma once

#include <string>
#include <string_view>

namespace common {

inline std::string Printable(std::string_view text, std::string_view alsoEscaped) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      safe += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F && alsoEscaped.find(c) == std::string_view::npos) {
      safe += c;
    } else {
      safe += "\\x";
      safe += kHex[byte >> 4];
      safe += kHex[byte & 0xF];
    }
  }
  return safe;
}

}  // namespace common
