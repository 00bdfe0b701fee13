/*
 * Sends and receives datagrams on one bound socket and asks the kernel for each datagram's
 * destination, which recvfrom would not tell. Receive first waits with a timeout, then takes the
 * payload, the sender and that destination in one recvmsg.
 */
#include "test_support/udp_peer.h"

#include <sys/socket.h>

#include <cstring>

namespace test_support {

UdpPeer::UdpPeer(const sockaddr_in& at) : m_socket(BoundSocket(SOCK_DGRAM, at)) {
  const int on = 1;
  if (::setsockopt(m_socket.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    ThrowSystemError("IP_PKTINFO");
  }
}

void UdpPeer::AllowBroadcast() {
  const int on = 1;
  if (::setsockopt(m_socket.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    ThrowSystemError("SO_BROADCAST");
  }
}

std::optional<Datagram> UdpPeer::Receive(std::chrono::milliseconds timeout) const {
  if (!WaitReadable(m_socket.Get(), timeout)) return std::nullopt;
  Datagram datagram;
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  datagram.bytes.resize(65536);
  // The CMSG macros read cmsghdr structures straight from this buffer, so it needs their
  // alignment.
  alignas(cmsghdr) char control[256];
  iovec io{datagram.bytes.data(), datagram.bytes.size()};
  msghdr message{};
  message.msg_name = &datagram.sender;
  message.msg_namelen = sizeof datagram.sender;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(m_socket.Get(), &message, 0);
  if (n < 0) ThrowSystemError("recvmsg");
  // An empty datagram gives empty bytes, which is different from the nullopt of a timeout.
  datagram.bytes.resize(static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // ipi_addr is the destination in the packet's header, so a broadcast address survives here;
      // ipi_spec_dst would give a local address.
      datagram.destination = info.ipi_addr;
    }
  }
  return datagram;
}

bool UdpPeer::HasPending() const { return WaitReadable(m_socket.Get(), 0ms); }

void UdpPeer::Send(const sockaddr_in& to, const void* bytes, std::size_t length) const {
  SendDatagram(m_socket.Get(), to, bytes, length);
}

}  // namespace test_support
