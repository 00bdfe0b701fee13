// Who may publish and subscribe (--acl FILE): the rules file read into an
// immutable rule set, and the check of one record against it. One rule a
// line, "#" to the end of a line a comment:
//
//   publish   10.0.5.0/24   TemperatureChange
//   publish   10.0.5.7/32   Temp*
//   subscribe 0.0.0.0/0     *
//
// A record is allowed when a rule of its kind matches both its
// connection's peer address and its name: exactly, or a name ending in "*"
// matches every name that begins with what comes before the "*". Names are
// the bytes of the wire's name field up to its NUL; in the file "\\" and
// "\xHH" write a backslash and any byte (a blank, a "#", a last "*" that is
// no wildcard), as the log shows them.
#pragma once

#include <netinet/in.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ens_server {

enum class AccessKind { Publish, Subscribe, kCount };

struct AccessRule {
  AccessKind kind = AccessKind::Publish;
  std::uint32_t network = 0;  // host byte order, no bits past the prefix length
  std::uint32_t mask = 0;
  std::string name;     // without the wildcard
  bool prefix = false;  // the name ended in "*"
  std::size_t line = 0;
};

class AccessRules {
 public:
  explicit AccessRules(std::vector<AccessRule> rules);
  // What the server does without --acl: everyone may do everything.
  static std::shared_ptr<const AccessRules> AllowAll();

  bool Allows(AccessKind kind, in_addr peer, const std::string& name) const;
  const std::vector<AccessRule>& rules() const { return m_rules; }

 private:
  struct Network {
    std::uint32_t address;
    std::uint32_t mask;
  };
  struct Prefix {
    std::string name;
    Network network;
  };
  // Exact names are looked up, so a long file costs a publish little.
  struct OfKind {
    std::unordered_map<std::string, std::vector<Network>> exact;
    std::vector<Prefix> prefixes;
  };

  std::vector<AccessRule> m_rules;
  OfKind m_kinds[static_cast<std::size_t>(AccessKind::kCount)];
};

struct LoadedRules {
  std::shared_ptr<const AccessRules> rules;  // null when the text was refused
  std::string error;  // "line N: what is wrong"; with a file, "FILE, line N: ..." or "FILE: ..."
};

// The file's text; refused whole at its first bad line.
LoadedRules ParseAccessRules(std::string_view text);

// A rules file's bytes as read once, and what fstat said of it before the
// read: a reload compares two of them to tell a file that has stopped changing.
struct RulesFile {
  std::string path;
  std::string text;
  std::string error;  // "FILE: why" when it could not be read
  struct stat info {};
};
// A regular file of at most kMaxRulesFileSize bytes.
RulesFile ReadRulesFile(const std::string& path);
// The same bytes and the same file (inode, size, modification and change times).
bool SameRulesFile(const RulesFile& a, const RulesFile& b);
LoadedRules ParseRulesFile(const RulesFile& file);
// Reads and parses the file.
LoadedRules LoadAccessRules(const std::string& path);

inline constexpr std::size_t kMaxRulesFileSize = 16 * 1024 * 1024;

}  // namespace ens_server
