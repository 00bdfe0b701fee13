// The federation's bookkeeping between the server's threads and its
// worker: which names the server follows (Interest), and the bounded queue
// of other servers' updates, answers and log lines that wait for the event
// loop (RemoteInbox).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "ens_server/log.h"
#include "notification_core/wire_records.h"

namespace ens_server {

// The server holds interest in a name while any holder (a thread with
// subscribers of it) is left. Not thread-safe: the caller's lock covers it.
class Interest {
 public:
  // One holder more (following) or less; true when the server's interest
  // in the name changed with it.
  bool Change(const std::string& name, bool following);
  // Wanted or not, for each name whose interest changed since the last take.
  std::map<std::string, bool> TakeChanges();
  bool changed() const { return !m_changes.empty(); }
  bool follows(const std::string& name) const { return m_holders.count(name) != 0; }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, std::size_t> m_holders;
  std::map<std::string, bool> m_changes;
};

// Filled on the library's threads, emptied by the event loop, which its
// eventfd wakes. Updates are bounded; the server may refuse them for a
// while (Hold), and until it takes again they wake nothing. Past the bound
// the newest update of each name is kept aside, replacing an older one of
// it (merged), so a flood sheds load as a stalled subscriber's queue does:
// the last value still wins.
class RemoteInbox {
 public:
  static constexpr std::size_t kMaxNotes = 64;  // log lines waiting for the event loop

  explicit RemoteInbox(std::size_t limit) : m_limit(limit) {}
  // The eventfd. Returns 0 or the errno.
  int Open();
  int wakeFd() const { return m_wake.Get(); }

  enum class Pushed {
    Kept,
    Merged,   // kept aside, in place of an older one of its name
    Dropped,  // full, and a name more than the bound kept aside
  };
  Pushed Push(const ens::EnsMessage& update);
  // What Push made of the updates so far (kept or merged, merged, dropped),
  // counted before any of them can be taken.
  std::uint64_t received() const { return m_received.load(); }
  std::uint64_t merged() const { return m_merged.load(); }
  std::uint64_t dropped() const { return m_dropped.load(); }
  void Note(Priority priority, std::string line);
  void Answered(const ens::EnsMessage& answer);

  struct Taken {
    std::deque<ens::EnsMessage> updates;
    std::vector<std::pair<Priority, std::string>> notes;
    std::vector<ens::EnsMessage> answered;
  };
  // What waits: the queue in its order, then the newest of each name kept
  // aside (each newer than its name's in the queue).
  Taken Take();
  // The updates the server took none of for now: they go back in front of
  // what came meanwhile, and nothing wakes the loop until the next Take.
  void Hold(std::deque<ens::EnsMessage> rest);

 private:
  void Wake();

  const std::size_t m_limit;
  UniqueFd m_wake;
  std::mutex m_mutex;
  Taken m_waiting;
  std::unordered_map<std::string, ens::EnsMessage> m_newest;  // kept aside past the bound
  std::atomic<std::uint64_t> m_received{0};
  std::atomic<std::uint64_t> m_merged{0};
  std::atomic<std::uint64_t> m_dropped{0};
  bool m_held = false;
};

}  // namespace ens_server
