/*
 * Turns the text of a rules file into a rule set and decides from it whether a peer may use a
 * name. Reading and parsing are separate steps, so a caller can compare two reads before parsing
 * one. Parsing goes from lines to fields to an AccessRule; the helpers return an empty string for
 * success or the reason for a refusal, to which the outer steps add line number and path. The
 * finished set keeps exact names in a hash map and wildcard names in a list that is scanned.
 */
#include "ens_server/access_rules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/unique_fd.h"
#include "ens_server/log_text.h"
#include "notification_core/wire_records.h"

namespace ens_server {
namespace {

constexpr std::size_t kMaxName = ens::kTextFieldSize - 1;  // the wire's field less its NUL
// No newline here, since the text is already cut into lines. The "\r" lets files with CRLF line
// ends through.
constexpr std::string_view kBlanks = " \t\r\v\f";

std::string Quoted(std::string_view text) { return "\"" + Printable(std::string(text)) + "\""; }

// The fields of one line, up to a comment; at most four (a fourth is an error).
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < 4) {
    at = line.find_first_not_of(kBlanks, at);
    // A "#" starts a comment only where a field would begin: "Temp #1" gives the field Temp, while
    // "Temp#1" stays one field.
    if (at == std::string_view::npos || line[at] == '#') break;
    const std::size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

std::optional<AccessKind> KindOf(std::string_view field) {
  if (field == "publish") return AccessKind::Publish;
  if (field == "subscribe") return AccessKind::Subscribe;
  return std::nullopt;
}

// "A.B.C.D/LEN" into the rule, or why not.
std::string ReadNetwork(std::string_view field, AccessRule& rule) {
  const std::size_t slash = field.find('/');
  in_addr address{};
  // inet_pton needs a NUL-terminated string, hence the copy. The return on a missing slash also
  // keeps slash + 1 below from wrapping round to 0.
  if (slash == std::string_view::npos || ::inet_pton(AF_INET, std::string(field.substr(0, slash)).c_str(), &address) != 1)
    return "bad network " + Quoted(field) + " (an IPv4 network in CIDR form, such as 10.0.5.0/24)";
  const std::string_view length = field.substr(slash + 1);
  unsigned bits = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
  // from_chars stops at the first character that is no digit without calling it an error, so "2x"
  // is caught by the check of end, and "024" by the limit of two characters.
  if (length.empty() || length.size() > 2 || error != std::errc() || end != length.data() + length.size() || bits > 32)
    return "bad prefix length " + Quoted(length) + " in " + Quoted(field) + " (0 to 32)";
  // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. For /24 the shift is 8 and
  // the mask 0xFFFFFF00.
  rule.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  rule.network = ntohl(address.s_addr);
  // Allows compares the masked peer address with the network as stored, so a rule with bits
  // outside its mask could never match. A /24 whose last octet is 7 is refused here for that 7.
  if ((rule.network & ~rule.mask) != 0) {
    in_addr network{htonl(rule.network & rule.mask)};
    return "bits set past the prefix length in " + Quoted(field) + " (its network is " + FormatIp(network) + "/" +
           std::to_string(bits) + ")";
  }
  return "";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name with its escapes undone and its wildcard taken off, or why not.
std::string ReadName(std::string_view field, AccessRule& rule) {
  std::string& name = rule.name;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '*') {
      // A lone "*" leaves the name empty with prefix set, which matches every name. A literal star
      // is written \x2A; the escape branch consumes it, so it never gets here.
      if (i + 1 != field.size()) return "\"*\" only at the end of a name, in " + Quoted(field);
      rule.prefix = true;
    } else if (c == '\\') {
      if (i + 1 < field.size() && field[i + 1] == '\\') {
        name += '\\';
        i += 1;
      } else if (i + 3 < field.size() && field[i + 1] == 'x' && HexDigit(field[i + 2]) >= 0 &&
                 HexDigit(field[i + 3]) >= 0) {
        // "\x41" gives 4 * 16 + 1 = 65, an "A". Adding 3 here and 1 in the loop steps over all
        // four characters.
        name += static_cast<char>(HexDigit(field[i + 2]) * 16 + HexDigit(field[i + 3]));
        i += 3;
      } else {
        return "bad escape in the name " + Quoted(field) + " (\\\\ or \\xHH)";
      }
    } else {
      name += c;
    }
  }
  // "\x00" can put a NUL here, but a name on the wire ends at its first NUL, so such a rule would
  // match nothing.
  if (name.find('\0') != std::string::npos) return "a NUL byte in the name " + Quoted(field);
  // Measured after the escapes are undone, so "\x41" counts as one byte.
  if (name.size() > kMaxName)
    return "the name " + Quoted(field) + " is longer than " + std::to_string(kMaxName) + " bytes";
  return "";
}

// One line's rule, or why not; no fields: no rule and no error.
std::string ReadRule(std::string_view line, std::optional<AccessRule>& rule) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.empty()) return "";
  AccessRule read;
  const std::optional<AccessKind> kind = KindOf(fields[0]);
  if (!kind) return "unknown kind " + Quoted(fields[0]) + " (publish or subscribe)";
  read.kind = *kind;
  if (fields.size() == 1) return "a network and a name missing after " + Quoted(fields[0]);
  if (fields.size() == 2) return "a name missing after " + Quoted(fields[1]);
  if (fields.size() > 3) return "an extra field " + Quoted(fields[3]) + " after the name";
  if (std::string error = ReadNetwork(fields[1], read); !error.empty()) return error;
  if (std::string error = ReadName(fields[2], read); !error.empty()) return error;
  // Set only once every field has been accepted; after an error the caller's optional is still
  // empty.
  rule = std::move(read);
  return "";
}

}  // namespace

// The look-up tables hold copies of the names, while m_rules keeps the rules in file order for
// rules(). Lines with the same exact name share one entry that collects their networks.
AccessRules::AccessRules(std::vector<AccessRule> rules) : m_rules(std::move(rules)) {
  for (const AccessRule& rule : m_rules) {
    OfKind& kind = m_kinds[static_cast<std::size_t>(rule.kind)];
    const Network network{rule.network, rule.mask};
    if (rule.prefix) {
      kind.prefixes.push_back({rule.name, network});
    } else {
      kind.exact[rule.name].push_back(network);
    }
  }
}

std::shared_ptr<const AccessRules> AccessRules::AllowAll() {
  // Built on the first call and shared from then on. A mask of 0 matches any address, and every
  // name starts with the empty prefix.
  static const std::shared_ptr<const AccessRules> all = std::make_shared<const AccessRules>(std::vector<AccessRule>{
      {AccessKind::Publish, 0, 0, "", true, 0}, {AccessKind::Subscribe, 0, 0, "", true, 0}});
  return all;
}

// Rules only grant, so their order in the file does not matter and one match is enough. Without a
// match the answer is no, which means that a set with no rules refuses everyone.
bool AccessRules::Allows(AccessKind kind, in_addr peer, const std::string& name) const {
  const OfKind& rules = m_kinds[static_cast<std::size_t>(kind)];
  const std::uint32_t address = ntohl(peer.s_addr);
  for (const Prefix& prefix : rules.prefixes) {
    if ((address & prefix.network.mask) == prefix.network.address && name.starts_with(prefix.name)) return true;
  }
  // Saves hashing the name when the kind has wildcard rules only.
  if (rules.exact.empty()) return false;
  const auto found = rules.exact.find(name);
  if (found == rules.exact.end()) return false;
  for (const Network& network : found->second) {
    if ((address & network.mask) == network.address) return true;
  }
  return false;
}

LoadedRules ParseAccessRules(std::string_view text) {
  std::vector<AccessRule> rules;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    // Blank and comment lines count too, so the number in an error is the one an editor shows.
    ++number;
    std::optional<AccessRule> rule;
    if (std::string error = ReadRule(text.substr(at, end - at), rule); !error.empty()) {
      return {nullptr, "line " + std::to_string(number) + ": " + error};
    }
    if (rule) {
      rule->line = number;
      rules.push_back(std::move(*rule));
    }
    // On a last line without a newline, end is the text's size, and this step past it ends the
    // loop.
    at = end + 1;
  }
  return {std::make_shared<const AccessRules>(std::move(rules)), ""};
}

RulesFile ReadRulesFile(const std::string& path) {
  RulesFile file;
  file.path = path;
  // Drops what was read so far, so a failed result carries no partial text. It moves file out, so
  // it has to be the last use of it.
  const auto fail = [&file](std::string why) {
    file.error = file.path + ": " + std::move(why);
    file.text.clear();
    return std::move(file);
  };
  // Not blocking: a FIFO named by mistake must not hold the loop at a reload.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.IsOpen()) return fail(std::strerror(errno));
  // Asks the open descriptor and not the path, so info describes the file being read even if
  // another has since taken its name.
  if (::fstat(fd.Get(), &file.info) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(file.info.st_mode)) return fail("not a regular file");
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block and not from st_size, so a file that grows while being read is
    // stopped too, at most one buffer past the limit.
    if (file.text.size() > kMaxRulesFileSize)
      return fail("longer than " + std::to_string(kMaxRulesFileSize / (1024 * 1024)) + " MiB");
  }
  return file;
}

// Two failed reads are the same only if their errors agree as well. The change time shows a
// rewrite even where a tool has set the modification time back.
bool SameRulesFile(const RulesFile& a, const RulesFile& b) {
  const auto same = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
  return a.error == b.error && a.text == b.text && a.info.st_dev == b.info.st_dev && a.info.st_ino == b.info.st_ino &&
         a.info.st_size == b.info.st_size && same(a.info.st_mtim, b.info.st_mtim) &&
         same(a.info.st_ctim, b.info.st_ctim);
}

LoadedRules ParseRulesFile(const RulesFile& file) {
  // A read error already begins with the path; a parse error gets it below.
  if (!file.error.empty()) return {nullptr, file.error};
  LoadedRules loaded = ParseAccessRules(file.text);
  if (!loaded.rules) loaded.error = file.path + ", " + loaded.error;
  return loaded;
}

LoadedRules LoadAccessRules(const std::string& path) { return ParseRulesFile(ReadRulesFile(path)); }

}  // namespace ens_server
