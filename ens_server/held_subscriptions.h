// The subscriptions a reload of the access rules refused, kept for their
// connections. ENS has no record that tells a client its subscription
// ended, so one ended for good would leave it connected and receiving
// nothing for ever, even once the rules allow it again (a reload that read
// a file caught mid-write). A held subscription receives nothing; a later
// reload that allows it gives it back, without the client subscribing again.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ens_server {

class Connection;

class HeldSubscriptions {
 public:
  void Hold(Connection& connection, const std::string& name);
  // True when the name was held for the connection (and is no longer).
  bool Release(Connection& connection, const std::string& name);
  // The connection closes.
  void Forget(Connection& connection) { m_held.erase(&connection); }
  std::size_t count(Connection& connection) const;

  struct Held {
    Connection* connection;
    std::string name;
  };
  // Every held subscription, copied, so that the caller may release them.
  std::vector<Held> All() const;

 private:
  std::unordered_map<Connection*, std::unordered_set<std::string>> m_held;
};

}  // namespace ens_server
