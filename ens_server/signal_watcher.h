// SIGINT and SIGTERM arrive as readable data on a descriptor, so shutdown
// happens between events, never inside one.
#pragma once

#include "ens_server/event_loop.h"

namespace ens_server {

class SignalWatcher : public EventHandler {
 public:
  // Blocks the signals and stops the loop when one comes. Returns 0 or an errno.
  int Open(EventLoop& loop);
  void OnEvents(std::uint32_t events) override;

 private:
  UniqueFd m_fd;
  EventLoop* m_loop = nullptr;
};

}  // namespace ens_server
