/*
 * Sends systemd its state messages through sd_notify; a failed ready message is logged and the
 * server carries on.
 */
#include "ens_server/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "ens_server/log.h"

namespace ens_server {

void NotifyReady() {
  if (const int result = ::sd_notify(0, "READY=1"); result < 0) {
    Log(Priority::Warning, "could not tell the service manager it is ready: %s", std::strerror(-result));
  }
}

void NotifyStopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace ens_server
