// Which federation messages are new, and how many of an origin's never
// came. Each origin (one server for one of its starts: it takes a random id
// each time) numbers its messages from 1 in each of its streams (its
// updates of one name; its requests) and stamps them with its clock. A
// message is new if its number is above the last one taken from its stream
// and it was sent within kFreshness of this server's clock; the numbers it
// skips were lost on the way. The clock is what lets a stream that has gone
// quiet be forgotten, and what keeps a message captured before this server
// started out: both would otherwise look new.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ens_server {

using ServerId = std::array<std::uint8_t, 8>;

// How far a sender's clock may be from ours: Kerberos's five minutes.
inline constexpr std::chrono::milliseconds kFreshness{5 * 60 * 1000};
// How long a quiet stream is remembered: each message taken from it was sent
// before its last hearing plus kFreshness; twice that after the hearing, any
// of them is stale anyway.
inline constexpr std::chrono::milliseconds kStreamMemory = 2 * kFreshness;
// Streams remembered at most; past it the longest quiet one is forgotten.
inline constexpr std::size_t kMaxStreams = 65536;

// A stream's highest number taken, and when it was last heard (our clock).
struct OriginSequence {
  ServerId origin;
  std::string stream;
  std::uint64_t sequence;
  std::uint64_t heardAtMs;
};

// Where a guard's numbers outlast this start (--state-dir: the store); with
// none they are held in memory only, and a restart forgets them.
class ReplayMemory {
 public:
  // Those kept from before this start, once, when the guard is made.
  virtual std::vector<OriginSequence> Recall() = 0;
  // Each message taken; on the guard's thread, so it must not wait.
  virtual void Remember(const OriginSequence& taken) = 0;

 protected:
  ~ReplayMemory() = default;
};

class ReplayGuard {
 public:
  enum class Verdict {
    New,
    Replayed,    // its number was taken already
    OutOfOrder,  // a later one was taken already
    Stale,
  };
  struct Admission {
    Verdict verdict;
    std::uint64_t lost = 0;  // New: the numbers skipped since the last one taken
  };

  explicit ReplayGuard(ReplayMemory* memory = nullptr);

  // Records the message as taken when it is new. `since` grows each time
  // the receiver starts hearing the stream again (a new subscription): the
  // numbers sent meanwhile were not for it, and are no loss.
  Admission Admit(const ServerId& origin, std::string_view stream, std::uint64_t sequence, std::uint64_t sentAtMs,
                  std::uint64_t nowMs, std::uint64_t since = 0);
  std::size_t streams() const { return m_seen.size(); }

 private:
  void Prune(std::uint64_t nowMs);

  struct Seen {
    std::uint64_t sequence;
    std::uint64_t heardAtMs;  // our clock
    std::uint64_t since;
  };
  ReplayMemory* m_memory;
  std::map<std::pair<ServerId, std::string>, Seen, std::less<>> m_seen;
  std::uint64_t m_prunedAtMs = 0;
};

}  // namespace ens_server
