// The access rules in force, shared by every event-loop thread, and each
// thread's view of them. A rule set never changes once made; a reload
// puts a new one in (AccessPolicy::Replace, on the signal's thread), and
// each thread takes it at its next record or batch (AccessGate), then
// judges again what it let in before. The check on a record's path is one
// relaxed load of the generation and the rules' own look-up: no lock, no
// count bounced between cores.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ens_server/access_rules.h"

namespace ens_server {

class AccessPolicy {
 public:
  explicit AccessPolicy(std::shared_ptr<const AccessRules> rules = AccessRules::AllowAll());
  AccessPolicy(const AccessPolicy&) = delete;
  AccessPolicy& operator=(const AccessPolicy&) = delete;

  // From any thread; every gate takes the new rules at its next look.
  void Replace(std::shared_ptr<const AccessRules> rules);
  std::uint64_t generation() const { return m_generation.load(std::memory_order_relaxed); }
  // The rules and their generation, together.
  std::shared_ptr<const AccessRules> Current(std::uint64_t* generation) const;

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<const AccessRules> m_rules;
  std::atomic<std::uint64_t> m_generation{0};
};

// One thread's: its own reference to the rules in force.
class AccessGate {
 public:
  explicit AccessGate(std::shared_ptr<const AccessPolicy> policy);

  bool Allows(AccessKind kind, const sockaddr_in& peer, const std::string& name) {
    if (m_policy->generation() != m_generation) Refresh();
    return m_rules->Allows(kind, peer.sin_addr, name);
  }
  // True once after the gate took new rules: what they refuse and was let
  // in before is to end now.
  bool TakeChange();

 private:
  void Refresh();

  std::shared_ptr<const AccessPolicy> m_policy;
  std::shared_ptr<const AccessRules> m_rules;
  std::uint64_t m_generation = 0;
  bool m_changed = false;
};

}  // namespace ens_server
