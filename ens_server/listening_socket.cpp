#include "ens_server/listening_socket.h"

#include <sys/socket.h>

#include <cerrno>

namespace ens_server {

int OpenListener(const sockaddr_in& at, int backlog, common::UniqueFd& listener, sockaddr_in& bound) {
  listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.IsOpen()) return errno;
  // A restarted server binds while its old connections sit in TIME_WAIT;
  // on Linux this never lets a second listener share the port.
  const int on = 1;
  if (::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return errno;
  if (::listen(listener.Get(), backlog) != 0) return errno;
  socklen_t length = sizeof bound;
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return errno;
  return 0;
}

}  // namespace ens_server
