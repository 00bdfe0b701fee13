// The --acl file's parser: a text it refuses is refused at its first bad
// line (everything before that line parses); a text it takes, written out
// again rule by rule, parses to the same rules, and each rule allows what
// it names.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ens_server/access_rules.h"
#include "fuzz/fuzz_support.h"

namespace {

using ens_fuzz::Check;
using ens_server::AccessKind;
using ens_server::AccessRule;

// A rule as a line of the file: every byte of the name but letters and
// digits escaped, so the line reads back whatever the name holds.
std::string Written(const AccessRule& rule) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = rule.kind == AccessKind::Publish ? "publish " : "subscribe ";
  in_addr network{htonl(rule.network)};
  char dotted[INET_ADDRSTRLEN];
  line += ::inet_ntop(AF_INET, &network, dotted, sizeof dotted);
  line += "/" + std::to_string(__builtin_popcount(rule.mask)) + "\t";
  for (const char c : rule.name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
      line += c;
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
  }
  if (rule.prefix) line += '*';
  return line + "  # written again\r\n";
}

bool Same(const AccessRule& a, const AccessRule& b) {
  return a.kind == b.kind && a.network == b.network && a.mask == b.mask && a.name == b.name && a.prefix == b.prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ens_server::LoadedRules parsed = ens_server::ParseAccessRules(text);
  if (!parsed.rules) {
    Check(parsed.error.rfind("line ", 0) == 0, "an error names its line");
    const std::size_t line = std::stoul(parsed.error.substr(5));
    std::size_t lines = 1;
    std::size_t before = 0;  // where the bad line begins
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') continue;
      ++lines;
      if (lines == line) before = i + 1;
    }
    Check(line >= 1 && line <= lines, "the bad line is in the text");
    Check(ens_server::ParseAccessRules(text.substr(0, before)).rules != nullptr, "the lines before the bad one parse");
    return 0;
  }
  const auto& rules = parsed.rules->rules();
  std::string again;
  std::size_t lastLine = 0;
  for (const AccessRule& rule : rules) {
    Check(rule.line > lastLine, "rules keep the order of their lines");
    lastLine = rule.line;
    Check((rule.network & ~rule.mask) == 0, "no bits past the prefix length");
    Check(rule.name.size() <= 49 && rule.name.find('\0') == std::string::npos, "a name the wire can carry");
    const in_addr peer{htonl(rule.network)};
    std::string name = rule.name;
    if (rule.prefix && name.size() < 49) name += '~';
    Check(parsed.rules->Allows(rule.kind, peer, name), "a rule allows what it names");
    again += Written(rule);
  }
  const ens_server::LoadedRules reparsed = ens_server::ParseAccessRules(again);
  Check(reparsed.rules != nullptr, "the rules written again parse");
  Check(reparsed.rules->rules().size() == rules.size(), "the rules written again are as many");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Check(Same(rules[i], reparsed.rules->rules()[i]), "the rules written again are the same");
  }
  return 0;
}
