// What hears of one event-loop thread's routing besides its subscribers and
// the other threads: the add-ons main.cpp chooses. The server tells every
// observer it was given, in the order given, and knows them only as
// observers: its routing reads the same whatever is switched on. Every call
// has a do-nothing default, for what an observer does not care about. What
// brings updates in from outside is an UpdateSource (update_inlet.h).
#pragma once

#include <string>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/update_inlet.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class RoutingObserver {
 public:
  // Joins the thread's loop. Returns 0 or the errno of the failure.
  virtual int Open(EventLoop& /*loop*/) { return 0; }
  // The thread's first subscriber of the name came (following), or its last went.
  virtual void NameFollowed(const std::string& /*name*/, bool /*following*/) {}
  // A publish of the thread's own client, as the thread routes it.
  virtual void Published(const std::string& /*name*/, const ens::EnsMessage& /*update*/) {}
  // An update from outside (UpdateInlet::Inject), as the thread routes it,
  // and the source that brought it. One that sends updates out sends none
  // back to the source it came from.
  virtual void Injected(const std::string& /*name*/, const ens::EnsMessage& /*update*/,
                        const UpdateSource& /*from*/) {}
  // After each batch of the thread's events.
  virtual void AfterBatch() {}

 protected:
  ~RoutingObserver() = default;
};

// A thread's observers, told in the order they were added; none while no
// add-on is on. Not owned: each outlives the thread's server.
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
  void Published(const std::string& name, const ens::EnsMessage& update) {
    for (RoutingObserver* observer : m_observers) observer->Published(name, update);
  }
  void Injected(const std::string& name, const ens::EnsMessage& update, const UpdateSource& from) {
    for (RoutingObserver* observer : m_observers) observer->Injected(name, update, from);
  }
  void AfterBatch() {
    for (RoutingObserver* observer : m_observers) observer->AfterBatch();
  }

 private:
  std::vector<RoutingObserver*> m_observers;
};

}  // namespace ens_server
