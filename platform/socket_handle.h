// Sole owner of one socket: closes it once, on Close() or at destruction,
// and afterwards holds no socket.
#pragma once

#include "platform/winsock.h"

namespace ws {

class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(SOCKET s) : m_socket(s) {}
  ~SocketHandle() { Close(); }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SocketHandle(SocketHandle&& other) noexcept : m_socket(other.Release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  SOCKET Get() const { return m_socket; }
  bool IsOpen() const { return m_socket != INVALID_SOCKET; }
  void Reset(SOCKET s = INVALID_SOCKET) {
    Close();
    m_socket = s;
  }
  void Close() {
    if (m_socket != INVALID_SOCKET) {
      closesocket(m_socket);
      m_socket = INVALID_SOCKET;
    }
  }
  SOCKET Release() {
    const SOCKET s = m_socket;
    m_socket = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET m_socket = INVALID_SOCKET;
};

}  // namespace ws
