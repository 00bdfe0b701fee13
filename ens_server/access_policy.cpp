/*
 * Passes a new rule set from the thread that loads it to the gates: Replace swaps the pointer and
 * raises the generation, and a gate that sees another number fetches both through Current.
 */
#include "ens_server/access_policy.h"

#include "ens_server/notification_config.h"

namespace ens_server {

AccessPolicy::AccessPolicy(std::shared_ptr<const AccessRules> rules) : m_rules(std::move(rules)) {}

std::shared_ptr<AccessPolicy> AllowEveryone() { return std::make_shared<AccessPolicy>(); }

void AccessPolicy::Replace(std::shared_ptr<const AccessRules> rules) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_rules = std::move(rules);
  m_generation.store(m_generation.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::shared_ptr<const AccessRules> AccessPolicy::Current(std::uint64_t* generation) const {
  // Read apart, old rules could be paired with the new number, and the gate would then never
  // refresh.
  std::lock_guard<std::mutex> hold(m_lock);
  *generation = m_generation.load(std::memory_order_relaxed);
  return m_rules;
}

AccessGate::AccessGate(std::shared_ptr<const AccessPolicy> policy) : m_policy(std::move(policy)) {
  m_rules = m_policy->Current(&m_generation);
}

// A refresh made inside Allows sets the flag too, so a change first met there is still reported
// here, once.
bool AccessGate::TakeChange() {
  if (m_policy->generation() != m_generation) Refresh();
  const bool changed = m_changed;
  m_changed = false;
  return changed;
}

void AccessGate::Refresh() {
  m_rules = m_policy->Current(&m_generation);
  m_changed = true;
}

}  // namespace ens_server
