// Reads and drops what a peer sends where nothing more is wanted from it:
// an HTTP client after its request head, a live view watcher at any time.
// Its close (or a failure) is what the caller waits for.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace ens_server {

enum class PeerInput {
  Open,     // all it sent is read, and it may send more
  Closed,   // it closed its end
  Failed,   // the connection failed; errno says why
};

inline PeerInput DiscardInput(int fd) {
  char discard[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, discard, sizeof discard, 0);
    if (n > 0) continue;
    if (n == 0) return PeerInput::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return PeerInput::Open;
    return PeerInput::Failed;
  }
}

}  // namespace ens_server
