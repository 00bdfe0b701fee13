// One event-loop thread's side of --retain. Without it the server uses the
// do-nothing kind: nothing kept, nothing given, every update delivered.
//
// With it (RetainedStore shared by the threads), a thread keeps each update
// it routes (its clients' publishes, other servers' updates) in the store
// and sends the store's sequence number with it to the other threads. A new
// subscription gets one Update at once, queued before anything later:
// - the thread's first subscriber of a name gets the store's newest, and
//   the thread notes its sequence number: what the mesh brings later with
//   that number or a lower one was kept before it, so that subscriber has
//   it or a newer one already, and it is not delivered again;
// - a later subscriber of a name the thread follows gets what the thread
//   last delivered of it (or the first one's), so it starts where the
//   thread's other subscribers of the name are, and what comes next through
//   the mesh is newer for all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "notification_core/wire_records.h"

namespace ens_server {

class RetainedStore;

class Retention {
 public:
  virtual ~Retention() = default;

  // An update this thread routes. Returns the sequence number it goes to
  // the other threads with (0: none).
  virtual std::uint64_t Keep(const std::string& name, const ens::EnsMessage& update) = 0;
  // Another server's answer to this one's ask: kept and routed like an
  // update only while nothing newer is kept (0: not).
  virtual std::uint64_t KeepAnswer(const std::string& name, const ens::EnsMessage& update) = 0;
  // An update about to go to this thread's subscribers of its name: false
  // when they have it, or a newer one, already.
  virtual bool Admit(const std::string& name, const ens::EnsMessage& update, std::uint64_t sequence) = 0;
  // A new subscription (first: this thread's first of the name). What it
  // gets at once, or nullptr; valid until this object is next called.
  // *unknown: nothing is kept of the name, or only a copy the server
  // stopped hearing (RetainedStore::Unheard), so other servers may be asked.
  virtual const ens::EnsMessage* Subscribed(const std::string& name, bool first, bool* unknown) = 0;
  // This thread's last subscriber of the name went.
  virtual void Unfollowed(const std::string& name) = 0;
};

// The keeping kind on a store, or the do-nothing kind for none.
std::unique_ptr<Retention> MakeRetention(RetainedStore* store);

}  // namespace ens_server
