// Who follows which event name. Subscribing twice is one subscription;
// unsubscribing what was never subscribed does nothing. Adding and removing
// a subscriber are O(1) however many follow a name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ens_server {

class Connection;

class SubscriptionTable {
 public:
  struct Topic;

  // One subscriber's side of the table: the names it follows and where it
  // sits in each name's list. Owned by the subscriber, kept by the table.
  class Memberships {
   public:
    explicit Memberships(Connection& owner) : m_owner(owner) {}
    Memberships(const Memberships&) = delete;
    Memberships& operator=(const Memberships&) = delete;
    Connection& owner() const { return m_owner; }
    std::size_t count() const { return m_positions.size(); }
    bool empty() const { return m_positions.empty(); }

   private:
    friend class SubscriptionTable;
    Connection& m_owner;
    std::unordered_map<Topic*, std::size_t> m_positions;
  };

  struct Topic {
    std::string name;
    std::vector<Memberships*> subscribers;
  };

  struct Change {
    bool changed = false;  // false: subscribed again, or was not subscribed
    bool nameChanged = false;  // its name got its first or lost its last subscriber
  };

  // limit: the most names one subscriber may follow; past it nothing changes
  // and *overLimit is set.
  Change Subscribe(Memberships& member, const std::string& name, std::size_t limit, bool* overLimit);
  Change Unsubscribe(Memberships& member, const std::string& name);
  // Any one name the member follows (to unsubscribe them all on closing).
  const std::string& AnyNameOf(const Memberships& member) const;
  // Every name the member follows, copied, so that it may unsubscribe from them.
  std::vector<std::string> NamesOf(const Memberships& member) const;

  // Nullptr when nobody follows the name.
  const std::vector<Memberships*>* Subscribers(const std::string& name) const;

  std::size_t names() const { return m_topics.size(); }
  std::size_t subscriptions() const { return m_subscriptions; }

 private:
  std::unordered_map<std::string, std::unique_ptr<Topic>> m_topics;
  std::size_t m_subscriptions = 0;
};

}  // namespace ens_server
