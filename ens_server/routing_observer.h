// What hears of one event-loop thread's routing besides its subscribers and
// the other threads: the add-ons main.cpp chooses (today the federation and
// the live view's feeds). The server tells every observer it was given, in
// the order given, and knows them only as observers: its routing reads the
// same whatever is switched on. Every call has a do-nothing default, for
// what an observer does not care about. What brings updates in from
// outside is an UpdateSource (update_inlet.h).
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
  // An update the thread routes: its own client's publish (local), or one
  // that came in from outside (UpdateInlet::Inject), which an observer
  // that sends updates out must not send back.
  virtual void Routed(const std::string& /*name*/, const ens::EnsMessage& /*update*/, bool /*local*/) {}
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
  void Routed(const std::string& name, const ens::EnsMessage& update, bool local) {
    for (RoutingObserver* observer : m_observers) observer->Routed(name, update, local);
  }
  void AfterBatch() {
    for (RoutingObserver* observer : m_observers) observer->AfterBatch();
  }

 private:
  std::vector<RoutingObserver*> m_observers;
};

}  // namespace ens_server
