// Event names and values as the live view sends them: whatever the bytes,
// a well-formed JSON string of valid UTF-8 with no raw control character,
// which reads back as the bytes themselves when they were UTF-8 already.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ens_server/json_text.h"
#include "fuzz/fuzz_support.h"

namespace {

using ens_fuzz::Check;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The JSON string read back (only the escapes the writer uses), as UTF-8,
// with U+FFFD as its three bytes.
std::string ReadBack(std::string_view json) {
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"', "quoted");
  std::string out;
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    Check(byte >= 0x20 && byte != 0x7F, "no raw control byte");
    Check(byte != '"', "no bare quote inside");
    if (byte != '\\') {
      out += json[i];
      continue;
    }
    Check(i + 2 < json.size(), "an escape is whole");
    const char kind = json[++i];
    if (kind == '"' || kind == '\\') {
      out += kind;
      continue;
    }
    Check(kind == 'u' && i + 4 < json.size(), "only \\\", \\\\ and \\uXXXX");
    int code = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = HexDigit(json[++i]);
      Check(digit >= 0, "four hex digits");
      code = code * 16 + digit;
    }
    if (code == 0xFFFD) {
      out += "\xef\xbf\xbd";
    } else {
      Check(code < 0x20 || code == 0x7F, "\\u only for control bytes and U+FFFD");
      out += static_cast<char>(code);
    }
  }
  return out;
}

// Decoded the long way: each sequence's code point, then the rules (the
// shortest form, no surrogates, at most U+10FFFF).
bool ValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string json = ens_server::JsonString(bytes);
  const std::string back = ReadBack(json);
  Check(ValidUtf8(back), "the text read back is valid UTF-8");
  if (ValidUtf8(bytes)) {
    Check(back == bytes, "valid UTF-8 reads back as itself");
  }
  return 0;
}
