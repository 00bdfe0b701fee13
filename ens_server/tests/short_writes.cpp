// Preloaded into ens-server by a test: every sendmsg() takes at most
// ENS_SHORT_WRITES bytes, as a busy kernel may, which the loopback here
// never does on its own.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdlib>

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using SendMsg = ssize_t (*)(int, const msghdr*, int);
  static const auto real = reinterpret_cast<SendMsg>(::dlsym(RTLD_NEXT, "sendmsg"));
  static const long limit = [] {
    const char* text = std::getenv("ENS_SHORT_WRITES");
    return text ? std::atol(text) : 0L;
  }();
  if (limit <= 0) return real(fd, message, flags);

  // The same pieces, cut after `limit` bytes.
  iovec pieces[64];
  msghdr shortened = *message;
  std::size_t count = 0;
  std::size_t left = static_cast<std::size_t>(limit);
  for (std::size_t i = 0; i < message->msg_iovlen && count < 64 && left > 0; ++i) {
    pieces[count] = message->msg_iov[i];
    if (pieces[count].iov_len > left) pieces[count].iov_len = left;
    left -= pieces[count].iov_len;
    ++count;
  }
  shortened.msg_iov = pieces;
  shortened.msg_iovlen = count;
  return real(fd, &shortened, flags);
}
