// SIGHUP with --acl: the rules file read again, and taken once it has
// stopped changing. An editor or `cat > FILE` truncates the file and then
// writes it; a reload in between would read a part of it, which may well
// parse (an empty file is a valid set that refuses everything). So the
// file is read, read again a settle later, and taken only when both reads
// agree (its bytes, inode, size, modification and change times). While it
// keeps changing it is read again, each time a settle later; after
// kSettleTries the rules in force stay, with a warning. SIGHUPs that come
// while a reload settles join it: its outcome is the file as it was after
// them (one that gives up starts again for them). Its lines are rate-limited, as a timer or a script can send SIGHUP
// without end. A writer that stops for longer than a settle mid-file still
// gets its part taken: the safe way is to write a new file and rename it
// over the old one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ens_server/access_rules.h"
#include "ens_server/event_loop.h"
#include "ens_server/log.h"

namespace ens_server {

class RulesReload {
 public:
  using Install = std::function<void(std::shared_ptr<const AccessRules>)>;
  // `inForce`: how many rules the start read; `install` puts new ones in force.
  RulesReload(std::string path, std::size_t inForce, Install install);
  // Joins the loop (its settle timer). Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);
  // On SIGHUP.
  void Start();

  static constexpr std::chrono::milliseconds kSettle{100};
  static constexpr int kSettleTries = 10;

 private:
  void Settled();
  void Finish(const RulesFile& file);

  std::string m_path;
  std::size_t m_inForce;
  Install m_install;
  OneShotTimer m_timer{[this] { Settled(); }};
  std::optional<RulesFile> m_read;  // while a reload settles: what the last read gave
  int m_tries = 0;
  bool m_signalledMeanwhile = false;
  RateLimit m_startLog{"received SIGHUP: reloading the access rules"};
  RateLimit m_outcomeLog{"access rules reloaded, or not"};
};

}  // namespace ens_server
