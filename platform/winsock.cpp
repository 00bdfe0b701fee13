#include "platform/winsock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/connected_to_itself.h"

namespace ws {

namespace {

thread_local int g_lastError = 0;

const hooks::Hooks* g_hooks = nullptr;

// True when a test has made this call fail; sets the error code.
bool Injected(hooks::Call call) {
  if (g_hooks == nullptr) return false;
  int code = 0;
  if (!g_hooks->fail(call, code)) return false;
  g_lastError = code;
  return true;
}

int Fail() {
  g_lastError = WsaErrorFromErrno(errno);
  return SOCKET_ERROR;
}

}  // namespace

int WsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: return WSAEACCES;
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    // Linux reports a write to a connection that the peer has reset, or that
    // this side has shut down, as EPIPE.
    case EPIPE: return WSAESHUTDOWN;
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return 10000 + err;
  }
}

int WSAGetLastError() { return g_lastError; }

bool AfxSocketInit() { return !Injected(hooks::Call::SocketStartup); }

int WSAStartup(std::uint16_t /*versionRequested*/) {
  return Injected(hooks::Call::SocketStartup) ? g_lastError : 0;
}

SOCKET socket(int af, int type, int protocol) {
  if (Injected(hooks::Call::Socket)) return INVALID_SOCKET;
  const int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    Fail();
    return INVALID_SOCKET;
  }
  return s;
}

int closesocket(SOCKET s) {
  if (g_hooks != nullptr) g_hooks->closed(s);
  return ::close(s) == 0 ? 0 : Fail();
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  if (Injected(hooks::Call::Ioctlsocket)) return SOCKET_ERROR;
  if (cmd != FIONBIO || argp == nullptr) {
    g_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return Fail();
  const int wanted = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, wanted) == 0 ? 0 : Fail();
}

int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) {
  if (Injected(hooks::Call::Setsockopt)) return SOCKET_ERROR;
  if (optval == nullptr || optlen < 1 || optlen > static_cast<int>(sizeof(int))) {
    g_lastError = WSAEFAULT;
    return SOCKET_ERROR;
  }
  // Read the value in the caller's width (little-endian, as on the original
  // platform) and hand Linux the int it expects.
  unsigned int value = 0;
  std::memcpy(&value, optval, static_cast<std::size_t>(optlen));
  const int wide = static_cast<int>(value);
  return ::setsockopt(s, level, optname, &wide, sizeof wide) == 0 ? 0 : Fail();
}

int bind(SOCKET s, const sockaddr_in& address) {
  if (Injected(hooks::Call::Bind)) return SOCKET_ERROR;
  return ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                      : Fail();
}

int connect(SOCKET s, const sockaddr_in& address) {
  if (Injected(hooks::Call::Connect)) return SOCKET_ERROR;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return Fail();
    // Interrupted, the connection attempt goes on (a second connect would
    // fail with EALREADY): wait for its outcome instead.
    pollfd watch{s, POLLOUT, 0};
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    int outcome = 0;
    socklen_t size = sizeof outcome;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) return Fail();
    if (outcome != 0) {
      errno = outcome;
      return Fail();
    }
  }
  if (common::ConnectedToItself(s)) {
    errno = ECONNREFUSED;
    return Fail();
  }
  return 0;
}

int send(SOCKET s, const void* buf, int len, int flags) {
  if (Injected(hooks::Call::Send)) return SOCKET_ERROR;
  const ssize_t n = ::send(s, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int recv(SOCKET s, void* buf, int len, int flags) {
  if (Injected(hooks::Call::Recv)) return SOCKET_ERROR;
  const ssize_t n = ::recv(s, buf, static_cast<std::size_t>(len), flags);
  if (n < 0) return Fail();
  if (n == 0 && len > 0) {
    // Once the peer has closed in order, Linux keeps returning 0 even after
    // the peer has since reset the connection; the reset waits in SO_ERROR
    // (as EPIPE for a half-closed socket). Report it as the reset it is.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
      g_lastError = pending == EPIPE ? WSAECONNRESET : WsaErrorFromErrno(pending);
      return SOCKET_ERROR;
    }
    // A send may have taken that error first; the connection's state still
    // tells a reset (closed) from an orderly close (close-wait).
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0 &&
        info.tcpi_state == TCP_CLOSE) {
      g_lastError = WSAECONNRESET;
      return SOCKET_ERROR;
    }
  }
  return static_cast<int>(n);
}

int sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr_in& to) {
  if (Injected(hooks::Call::Sendto)) return SOCKET_ERROR;
  const ssize_t n = ::sendto(s, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr_in* from) {
  if (Injected(hooks::Call::Recvfrom)) return SOCKET_ERROR;
  sockaddr_in source{};
  socklen_t sourceLength = sizeof source;
  // MSG_TRUNC makes Linux return the datagram's real length, so a datagram
  // longer than the buffer can be told apart from one that fits.
  const ssize_t n = ::recvfrom(s, buf, static_cast<std::size_t>(len), flags | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&source), &sourceLength);
  if (n < 0) return Fail();
  // The sender is known for a datagram too long for the buffer too.
  if (from != nullptr) *from = source;
  if (n > len) {
    g_lastError = WSAEMSGSIZE;
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

bool GetComputerNameA(char* buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr || *size == 0) return false;
  if (::gethostname(buffer, *size) != 0) return false;
  buffer[*size - 1] = '\0';
  *size = static_cast<DWORD>(std::strlen(buffer));
  return true;
}

std::optional<in_addr> LookupHostIPv4(const char* name) {
  if (Injected(hooks::Call::HostLookup)) return std::nullopt;
  // gethostbyname2_r keeps the resolver's own order (getaddrinfo would sort).
  hostent entry{};
  hostent* result = nullptr;
  std::vector<char> scratch(4096);
  int herr = 0;
  while (::gethostbyname2_r(name, AF_INET, &entry, scratch.data(), scratch.size(), &result,
                            &herr) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4 ||
      result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) {
    g_lastError = WSAHOST_NOT_FOUND;
    return std::nullopt;
  }
  in_addr address{};
  std::memcpy(&address, result->h_addr_list[0], sizeof address);
  return address;
}

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace hooks {

void Install(const Hooks* hooks) { g_hooks = hooks; }

}  // namespace hooks

}  // namespace ws
