#include "test_support/scripted_directory.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "notification_core/wire_records.h"

namespace test_support {

bool Datagram::IsResolveRequest() const {
  ens::ResolveRequest request{};
  if (bytes.size() != sizeof request) return false;
  std::memcpy(&request, bytes.data(), sizeof request);
  return ens::IsResolveRequest(request);
}

ScriptedDirectory::ScriptedDirectory()
    : m_socket(BoundSocket(SOCK_DGRAM, Address("0.0.0.0", 8008))) {
  const int on = 1;
  if (::setsockopt(m_socket.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    ThrowSystemError("directory IP_PKTINFO");
  }
}

std::optional<Datagram> ScriptedDirectory::Receive(std::chrono::milliseconds timeout) {
  if (!WaitReadable(m_socket.Get(), timeout)) return std::nullopt;
  Datagram datagram;
  datagram.bytes.resize(65536);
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
  if (n < 0) ThrowSystemError("directory recvmsg");
  datagram.bytes.resize(static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      datagram.destination = info.ipi_addr;
    }
  }
  return datagram;
}

bool ScriptedDirectory::HasPending() const { return WaitReadable(m_socket.Get(), 0ms); }

void ScriptedDirectory::Send(const sockaddr_in& to, const void* bytes, std::size_t length) const {
  SendDatagram(m_socket.Get(), to, bytes, length);
}

void ScriptedDirectory::Answer(const sockaddr_in& to, const sockaddr_in& server) const {
  const ens::ResolveReply reply = ens::MakeResolveReply(server.sin_addr, ntohs(server.sin_port));
  Send(to, &reply, sizeof reply);
}

}  // namespace test_support
