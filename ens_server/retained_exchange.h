// --retain across the federation: this server's asks for names' retained
// updates, open until their time is up, and the newest answer each got.
// The worker's alone; the messages themselves are federation_wire's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notification_core/wire_records.h"

namespace ens_server {

class RetainedAsks {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RetainedAsks(std::chrono::milliseconds wait) : m_wait(wait) {}

  // True when the name may be asked now: no ask of it is open. Open then
  // starts it.
  bool CanAsk(const std::string& name) const { return m_asked.count(name) == 0; }
  void Open(const std::string& name, Clock::time_point now);
  // An answer to an open ask; kept if it was kept later than the ask's
  // best so far. A late one (its ask closed) counts for nothing.
  void Answer(const ens::EnsMessage& update, std::uint64_t keptAtMs);
  // Closes the asks whose time is up, each with its newest answer if it got one.
  struct Closed {
    std::string name;
    std::optional<ens::EnsMessage> newest;
    std::uint64_t keptAtMs = 0;  // the newest's
  };
  std::vector<Closed> Due(Clock::time_point now);
  // How long until the next ask's time is up, at most `longest`.
  std::chrono::milliseconds UntilNext(Clock::time_point now, std::chrono::milliseconds longest) const;
  std::size_t open() const { return m_asked.size(); }

 private:
  struct Asked {
    Clock::time_point deadline;
    std::optional<ens::EnsMessage> newest;
    std::uint64_t keptAtMs = 0;
  };
  const std::chrono::milliseconds m_wait;
  std::map<std::string, Asked> m_asked;
};

}  // namespace ens_server
