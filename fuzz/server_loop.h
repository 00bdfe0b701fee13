// The server's own event loop in a fuzzer's process, for the fuzzers that
// drive a part of the server over real sockets: each run ends after a given
// number of batches, and the server's log stays quiet meanwhile unless
// ENS_FUZZ_SERVER_LOG is set (when replaying an input).
#pragma once

#include <cstdint>
#include <functional>

#include "common/unique_fd.h"
#include "ens_server/event_loop.h"

namespace ens_fuzz {

class ServerLoop {
 public:
  // Opens the loop; fails the run when it cannot.
  ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  ens_server::EventLoop& loop() { return m_loop; }

  // Runs this many batches, afterBatch after each.
  void Run(int batches, const std::function<void()>& afterBatch = [] {});

 private:
  // Ends each run of the loop after one batch: always readable, never read.
  class Stopper : public ens_server::EventHandler {
   public:
    explicit Stopper(ens_server::EventLoop& loop) : m_loop(loop) {}
    void OnEvents(std::uint32_t) override { m_loop.Stop(); }

   private:
    ens_server::EventLoop& m_loop;
  };

  ens_server::EventLoop m_loop;
  Stopper m_stopper{m_loop};
  common::UniqueFd m_always;
  common::UniqueFd m_quietStderr;  // /dev/null, put over standard error while the server runs
};

}  // namespace ens_fuzz
