// The server's side of running under systemd (Type=notify): tells the
// service manager when it serves and when it stops. Does nothing when not
// started by one (no NOTIFY_SOCKET).
#pragma once

namespace ens_server {

void NotifyReady();
void NotifyStopping();

}  // namespace ens_server
