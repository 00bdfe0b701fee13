/*
 * Keeps a set of names under each connection's address; Release removes the entry with its last
 * name, so an entry that is present has at least one.
 */
#include "ens_server/held_subscriptions.h"

namespace ens_server {

// Holding a name twice keeps it once, so one Release ends it.
void HeldSubscriptions::Hold(Connection& connection, const std::string& name) { m_held[&connection].insert(name); }

bool HeldSubscriptions::Release(Connection& connection, const std::string& name) {
  const auto found = m_held.find(&connection);
  // A name not held erases nothing and gives false.
  if (found == m_held.end() || found->second.erase(name) == 0) return false;
  if (found->second.empty()) m_held.erase(found);
  return true;
}

std::size_t HeldSubscriptions::count(Connection& connection) const {
  const auto found = m_held.find(&connection);
  return found == m_held.end() ? 0 : found->second.size();
}

std::vector<HeldSubscriptions::Held> HeldSubscriptions::All() const {
  std::vector<Held> all;
  for (const auto& [connection, names] : m_held) {
    for (const std::string& name : names) all.push_back({connection, name});
  }
  return all;
}

}  // namespace ens_server
