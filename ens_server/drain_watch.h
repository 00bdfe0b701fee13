// Tells a subscriber that drains what waits for it from one that has
// stopped. Judged every half second (kWindow) from two counts of the
// connection's byte stream: what has left this host (handed to the kernel
// less what the kernel still holds unsent) and what waits (handed to the
// kernel plus what is still queued). A subscriber is stalled when, at
// kStallWindows judgements in a row, bytes that waited at the one before
// have not all left and what waits has not shrunk: something has waited
// more than a second and nothing says it will soon have left, whether the
// reader stopped or reads slower than its updates come. Two windows, not
// one, so that a reader (or this server) that a loaded machine leaves
// without a core for half a second is not taken for one that stopped. A
// reader working through a long backlog is not stalled as long as the
// backlog shrinks. It
// recovers after kKeepUpWindows judgements in a row at which it had sent
// on all that waited before, so a reader that only now and then gets a
// window of room stays conflated, and its log says so once.
#pragma once

#include <chrono>
#include <cstdint>

namespace ens_server {

class DrainWatch {
 public:
  static constexpr std::chrono::milliseconds kWindow{500};
  static constexpr int kStallWindows = 2;
  static constexpr int kKeepUpWindows = 4;

  enum class Verdict {
    Unchanged,
    Stalled,    // it is to be conflated from now on
    Recovered,  // every update in order again
    Idle,       // nothing waits and it is not stalled: no need to judge it again until it has some
  };

  // Byte positions in the connection's stream since it opened.
  Verdict Judge(std::uint64_t left, std::uint64_t waitingEnd);
  // Stalled at once (its queue reached a bound). True if it was not already.
  bool Stall();
  bool stalled() const { return m_stalled; }

 private:
  bool m_marked = false;
  std::uint64_t m_mark = 0;     // where what waited at the last judgement ended
  std::uint64_t m_waiting = 0;  // how much waited then
  bool m_stalled = false;
  int m_keptUp = 0;
  int m_behind = 0;  // judgements in a row at which it had not drained
};

}  // namespace ens_server
