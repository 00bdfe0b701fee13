// The socket and system calls the clients use, under the names they have on
// the platform the clients were first written for, implemented over BSD
// sockets. Failures are reported as SOCKET_ERROR / INVALID_SOCKET with the
// reason available from WSAGetLastError() as a Windows Sockets code.
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>  // FIONBIO
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Everything lives in namespace ws so that the names do not collide with the
// BSD calls of the same name underneath.
namespace ws {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
using u_long = unsigned long;
using DWORD = std::uint32_t;

// Windows Sockets error codes, as WSAGetLastError() reports them.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;

// The Windows Sockets code for an errno value (WSAEINVAL-like codes for the
// few errno values that have no counterpart keep their own number + 10000).
int WsaErrorFromErrno(int err);

// The code of the calling thread's last failed socket call.
int WSAGetLastError();

// Starts the socket library. Nothing needs starting on this platform, so it
// fails only when a test has arranged it (hooks::Call::SocketStartup).
bool AfxSocketInit();
int WSAStartup(std::uint16_t versionRequested);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
// Only FIONBIO is supported: *argp != 0 switches non-blocking mode on.
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
// SO_BROADCAST takes a 2-byte value on the original platform; any width from
// 1 to sizeof(int) is accepted here and widened to the int Linux needs.
int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen);
int bind(SOCKET s, const sockaddr_in& address);
int connect(SOCKET s, const sockaddr_in& address);
// send never raises SIGPIPE: a write to a lost connection fails with a code.
int send(SOCKET s, const void* buf, int len, int flags);
int recv(SOCKET s, void* buf, int len, int flags);
int sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr_in& to);
// A datagram longer than len is discarded and reported as SOCKET_ERROR with
// WSAEMSGSIZE, as the original platform does (Linux would truncate it).
// `from`, when given, receives the sender's address, also of such a datagram.
int recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr_in* from = nullptr);

// This computer's name into buffer (size in, length out); false on failure.
bool GetComputerNameA(char* buffer, DWORD* size);

// The first IPv4 address that the resolver lists for name, in network byte
// order, or nothing when the name does not resolve to an IPv4 address.
std::optional<in_addr> LookupHostIPv4(const char* name);

void Sleep(DWORD milliseconds);

// The seam through which a test library fails chosen calls and sees which
// sockets were closed. Nothing is installed in the programs, where each call
// costs one test of a null pointer.
namespace hooks {
enum class Call {
  SocketStartup,
  Socket,
  Ioctlsocket,
  Setsockopt,
  Bind,
  HostLookup,
  Sendto,
  Recvfrom,
  Connect,
  Send,
  Recv,
};
struct Hooks {
  // True when this call is to fail; `code` is then what WSAGetLastError reports.
  bool (*fail)(Call call, int& code);
  void (*closed)(SOCKET s);
};
// Null takes the hooks out again.
void Install(const Hooks* hooks);
}  // namespace hooks

}  // namespace ws
