// SIGINT, SIGTERM and SIGHUP arrive as readable data on a descriptor, so
// they are handled between events, never inside one.
#pragma once

#include <functional>

#include "ens_server/event_loop.h"
#include "ens_server/log.h"

namespace ens_server {

class SignalWatcher : public EventHandler {
 public:
  // Blocks the signals and handles them from the loop. Returns 0 or an errno.
  int Open(EventLoop& loop);
  // What SIGHUP does, once there is something to reload (--acl).
  void SetReload(std::function<void()> reload) { m_reload = std::move(reload); }
  void OnEvents(std::uint32_t events) override;

 private:
  void OnStop(const char* name);
  void OnHangup();

  UniqueFd m_fd;
  EventLoop* m_loop = nullptr;
  // A timer or a script may send SIGHUP without end.
  RateLimit m_hangupLog{"received SIGHUP: nothing to reload"};
  std::function<void()> m_reload = [this] {
    Log(m_hangupLog, Priority::Notice, "received SIGHUP: nothing to reload, serving on");
  };
};

}  // namespace ens_server
