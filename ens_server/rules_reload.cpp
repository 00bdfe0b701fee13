/*
 * Reloads the access rules in a running server, as a small state machine driven by a signal and a
 * timer. Start makes the first read and arms the timer; each expiry runs Settled, which reads
 * again and then finishes, waits once more or gives up. A filled m_read is what marks a reload as
 * running, so whichever path ends one empties it.
 */
#include "ens_server/rules_reload.h"

#include <cstring>

namespace ens_server {

RulesReload::RulesReload(std::string path, std::size_t inForce, Install install)
    : m_path(std::move(path)), m_inForce(inForce), m_install(std::move(install)) {}

int RulesReload::Open(EventLoop& loop) { return m_timer.Open(loop); }

void RulesReload::Start() {
  if (m_read) {
    // The one that settles reads the file after this signal; should it
    // give up, another starts.
    m_signalledMeanwhile = true;
    return;
  }
  Log(m_startLog, Priority::Notice, "received SIGHUP: reloading the access rules from %s", m_path.c_str());
  m_read = ReadRulesFile(m_path);
  m_tries = 1;
  m_signalledMeanwhile = false;
  if (const int error = m_timer.Arm(kSettle)) {
    m_read.reset();
    Log(m_outcomeLog, Priority::Error, "access rules not reloaded, the %zu in force stay: cannot set a timer: %s",
        m_inForce, std::strerror(error));
  }
}

void RulesReload::Settled() {
  RulesFile again = ReadRulesFile(m_path);
  if (SameRulesFile(*m_read, again)) return Finish(again);
  // The first wait counts as try 1, so the tenth expiry that still finds a change gives up, after
  // 10 x 100 = 1000 ms.
  if (m_tries == kSettleTries || m_timer.Arm(kSettle) != 0) {
    m_read.reset();
    Log(m_outcomeLog, Priority::Warning,
        "access rules not reloaded, the %zu in force stay: %s kept changing for %lld ms (write a new file and rename "
        "it over the old one)",
        m_inForce, m_path.c_str(), static_cast<long long>((kSettle * m_tries).count()));
    // m_read is empty by now; otherwise Start would only note the signal and return.
    if (m_signalledMeanwhile) Start();
    return;
  }
  ++m_tries;
  m_read = std::move(again);
}

void RulesReload::Finish(const RulesFile& file) {
  m_read.reset();
  LoadedRules loaded = ParseRulesFile(file);
  if (!loaded.rules) {
    Log(m_outcomeLog, Priority::Error, "access rules not reloaded, the %zu in force stay: %s", m_inForce,
        loaded.error.c_str());
    return;
  }
  // Counted before the move below empties loaded.rules.
  m_inForce = loaded.rules->rules().size();
  m_install(std::move(loaded.rules));
  Log(m_outcomeLog, Priority::Notice, "access rules reloaded from %s: %zu rules", m_path.c_str(), m_inForce);
}

}  // namespace ens_server
