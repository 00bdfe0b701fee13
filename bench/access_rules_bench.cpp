// The cost of the --acl check, the one thing the rules add to a publish:
// nanoseconds per AccessRules::Allows with no rules given (the rule set
// that allows all), and with a rules file (default: the fan-out
// benchmark's 100 rules), for a publish the last rule allows, one no rule
// allows, and a name only an exact rule matches. Prints figures, asserts
// nothing, opens no socket.
//
//   ens_access_rules_bench [RULES_FILE] [CHECKS]
//   ens_access_rules_bench --help
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/wants_help.h"
#include "ens_server/access_rules.h"

namespace {

using ens_server::AccessKind;
using ens_server::AccessRules;

in_addr Ip(const char* dotted) {
  in_addr address{};
  ::inet_pton(AF_INET, dotted, &address);
  return address;
}

// The best of five rounds, against a machine others share.
double NanosecondsPerCheck(const AccessRules& rules, const in_addr peer, const std::string& name, long checks,
                           bool* allowed) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    long yes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < checks; ++i) {
      yes += rules.Allows(AccessKind::Publish, peer, name) ? 1 : 0;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(checks));
    *allowed = yes == checks;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: ens_access_rules_bench [RULES_FILE] [CHECKS]\n"
        "Nanoseconds per --acl check of a publish, best of 5 rounds of CHECKS (default 10000000),\n"
        "with no rules and with RULES_FILE (default: the fan-out benchmark's 100 rules).\n");
    return 0;
  }
  if (argc > 1 && argv[1][0] == '-') {
    std::fprintf(stderr, "ens_access_rules_bench: unknown option %s (see --help)\n", argv[1]);
    return 64;
  }
  const std::string file = argc > 1 ? argv[1] : std::string(ENS_SOURCE_DIR) + "/bench/fanout_100_rules.acl";
  const long checks = argc > 2 ? std::atol(argv[2]) : 10'000'000;
  const ens_server::LoadedRules loaded = ens_server::LoadAccessRules(file);
  if (!loaded.rules) {
    std::fprintf(stderr, "ens_access_rules_bench: %s\n", loaded.error.c_str());
    return 64;
  }
  std::printf("%ld checks of a publish, best of 5 rounds; rules: %s (%zu rules)\n", checks, file.c_str(),
              loaded.rules->rules().size());
  struct Case {
    const char* what;
    const AccessRules& rules;
    const char* peer;
    const char* name;
  };
  const Case cases[] = {
      {"no --acl (allow all)", *AccessRules::AllowAll(), "127.0.0.10", "load0"},
      {"allowed by the last rule", *loaded.rules, "127.0.0.10", "load0"},
      {"allowed by no rule", *loaded.rules, "127.0.0.10", "Unlisted"},
      {"a name of an exact rule", *loaded.rules, "192.168.3.7", "TemperatureChange3"},
  };
  for (const Case& c : cases) {
    bool allowed = false;
    const double ns = NanosecondsPerCheck(c.rules, Ip(c.peer), c.name, checks, &allowed);
    std::printf("  %-28s %-12s %-20s %7.1f ns  %s\n", c.what, c.peer, c.name, ns, allowed ? "allowed" : "refused");
  }
  return 0;
}
