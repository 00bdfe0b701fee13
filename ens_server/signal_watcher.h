// SIGINT, SIGTERM and SIGHUP arrive as readable data on a descriptor, so
// they are handled between events, never inside one.
#pragma once

#include "ens_server/event_loop.h"

namespace ens_server {

class SignalWatcher : public EventHandler {
 public:
  // Blocks the signals and handles them from the loop. Returns 0 or an errno.
  int Open(EventLoop& loop);
  void OnEvents(std::uint32_t events) override;

 private:
  void OnStop(const char* name);
  void OnHangup();

  UniqueFd m_fd;
  EventLoop* m_loop = nullptr;
};

}  // namespace ens_server
