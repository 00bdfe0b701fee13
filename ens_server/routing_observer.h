// What hears of one event-loop thread's routing besides its subscribers and
// the other threads: the federation (the names followed here, the publishes
// of this server's clients) and the live view (every update routed). Each
// is added when it is on; the server tells whichever it has, so its routing
// reads the same whatever is switched on. Every call has a do-nothing
// default, for what an observer does not care about.
#pragma once

#include <string>
#include <vector>

#include "ens_server/event_loop.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class RoutingObserver {
 public:
  // Joins the thread's loop. Returns 0 or the errno of the failure.
  virtual int Open(EventLoop& /*loop*/) { return 0; }
  // The thread's first subscriber of the name came (following), or its last went.
  virtual void NameFollowed(const std::string& /*name*/, bool /*following*/) {}
  // A subscriber came for a name of which nothing is retained here.
  virtual void NothingRetained(const std::string& /*name*/) {}
  // An update the thread routes: its own client's publish (local), or
  // another server's.
  virtual void Routed(const std::string& /*name*/, const ens::EnsMessage& /*update*/, bool /*local*/) {}
  // The thread refused another server's update for want of room, and may
  // have room now.
  virtual void RoomForRemote() {}
  // After each batch of the thread's events.
  virtual void AfterBatch() {}

 protected:
  ~RoutingObserver() = default;
};

// A thread's observers, told in the order they were added; none while no
// feature is on. Not owned: each outlives the thread's server.
class RoutingObservers {
 public:
  void Add(RoutingObserver& observer) { m_observers.push_back(&observer); }

  int Open(EventLoop& loop) {
    for (RoutingObserver* observer : m_observers) {
      if (const int error = observer->Open(loop)) return error;
    }
    return 0;
  }
  void NameFollowed(const std::string& name, bool following) {
    for (RoutingObserver* observer : m_observers) observer->NameFollowed(name, following);
  }
  void NothingRetained(const std::string& name) {
    for (RoutingObserver* observer : m_observers) observer->NothingRetained(name);
  }
  void Routed(const std::string& name, const ens::EnsMessage& update, bool local) {
    for (RoutingObserver* observer : m_observers) observer->Routed(name, update, local);
  }
  void RoomForRemote() {
    for (RoutingObserver* observer : m_observers) observer->RoomForRemote();
  }
  void AfterBatch() {
    for (RoutingObserver* observer : m_observers) observer->AfterBatch();
  }

 private:
  std::vector<RoutingObserver*> m_observers;
};

}  // namespace ens_server
