// Sole owner of one file descriptor: closed once, at Reset(), Close() or
// destruction, and afterwards holding none. One shape for every owner; only
// the call that closes differs: ::close for a bare descriptor (UniqueFd:
// the server, the lab's probe, the tests and the benchmarks), the socket
// layer's closesocket for the sockets it made (ws::SocketHandle), so that
// its fault hooks see each of their closes.
#pragma once

#include <unistd.h>

#include <utility>

namespace common {

template <int (*CloseFd)(int)>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(int fd) : m_fd(fd) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : m_fd(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return m_fd; }
  int Release() { return std::exchange(m_fd, -1); }
  bool IsOpen() const { return m_fd >= 0; }
  void Reset(int fd = -1) {
    if (m_fd >= 0) CloseFd(m_fd);
    m_fd = fd;
  }
  void Close() { Reset(); }

 private:
  int m_fd = -1;
};

using UniqueFd = UniqueHandle<::close>;

}  // namespace common
