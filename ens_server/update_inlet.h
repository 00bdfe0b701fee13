// How an add-on brings updates from outside into the ENS server: another
// server's, another broker's, the last ones kept on disk. The core offers
// the inlet; the add-on is a source, which the core knows only as one. A
// source's updates reach this server's subscribers as if another server had
// published them: observers see them injected, not published, with the
// source that brought them (RoutingObserver), so nothing that sends updates
// out sends one back to where it came from.
#pragma once

#include <string>

#include "ens_server/event_loop.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class UpdateSource;

// The core's side, on its first loop only.
class UpdateInlet {
 public:
  // To the subscribers of its name on every thread, in the order they come;
  // observers are told it came from `from`. False, and nothing done, while
  // the threads can take none now: the source keeps it and offers it again
  // once told there is room.
  virtual bool Inject(const ens::EnsMessage& update, const UpdateSource& from) = 0;
  // An answer to an ask for a retained update (UpdateSource::AskRetained):
  // to the subscribers of its name while nothing newer is kept (--retain).
  virtual void Answer(const ens::EnsMessage& answer) = 0;

 protected:
  ~UpdateInlet() = default;
};

// The add-on's side. Every call has a do-nothing default.
class UpdateSource {
 public:
  // Joins the first loop, which it wakes when it has updates to inject.
  // Returns 0 or the errno of the failure.
  virtual int Attach(EventLoop& /*loop*/) { return 0; }
  // On any thread, with --retain: a subscriber came for a name nothing is
  // retained of here; the source may answer later through the inlet.
  virtual void AskRetained(const std::string& /*name*/) {}
  // On the first loop: the inlet refused an update and may have room now.
  virtual void RoomAgain() {}

 protected:
  ~UpdateSource() = default;
};

}  // namespace ens_server
