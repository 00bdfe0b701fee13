// Which federation messages are new. Each origin (one server for one of its
// starts: it takes a random id each time) numbers its messages from 1 and
// stamps them with its clock. A message is new if its number is above the
// last one taken from its origin and it was sent within kFreshness of this
// server's clock. The clock is what lets an origin that has gone quiet be
// forgotten, and what keeps a message captured before this server started
// out: both would otherwise look new.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ens_server {

using ServerId = std::array<std::uint8_t, 8>;

// How far a sender's clock may be from ours: Kerberos's five minutes.
inline constexpr std::chrono::milliseconds kFreshness{5 * 60 * 1000};
// Origins remembered at most; past it the longest quiet one is forgotten.
inline constexpr std::size_t kMaxOrigins = 4096;

// An origin's highest number taken, and when it was last heard (our clock).
struct OriginSequence {
  ServerId origin;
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
  enum class Verdict { New, Replayed, Stale };

  explicit ReplayGuard(ReplayMemory* memory = nullptr);

  // Records the message as taken when it is new.
  Verdict Admit(const ServerId& origin, std::uint64_t sequence, std::uint64_t sentAtMs, std::uint64_t nowMs);
  std::size_t origins() const { return m_seen.size(); }

 private:
  void Prune(std::uint64_t nowMs);

  struct Seen {
    std::uint64_t sequence;
    std::uint64_t heardAtMs;  // our clock
  };
  ReplayMemory* m_memory;
  std::map<ServerId, Seen> m_seen;
  std::uint64_t m_prunedAtMs = 0;
};

}  // namespace ens_server
