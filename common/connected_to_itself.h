// Whether a TCP socket that has just connected met itself. A connect to a
// port of this host that nothing listens on succeeds when the kernel picks
// that same port for the socket's own end (a simultaneous open with
// itself); the client would then take its own records for a server's
// answers. Callers treat it as a refused connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace common {

inline bool ConnectedToItself(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return false;
  }
  return local.sin_family == AF_INET && local.sin_port == peer.sin_port &&
         local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

}  // namespace common
