#include "ens_server/directory_service.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ens_server/log_text.h"
#include "notification_core/wire_records.h"

namespace ens_server {
namespace {

bool IsUnicast(in_addr address) {
  const std::uint32_t host = ntohl(address.s_addr);
  return host != INADDR_ANY && host != INADDR_BROADCAST && !IN_MULTICAST(host);
}

// The primary address of an interface, for requests that arrived as a
// broadcast and so name no local address of their own.
std::optional<in_addr> InterfaceAddress(int socketFd, int interfaceIndex) {
  ifreq request{};
  if (::if_indextoname(static_cast<unsigned>(interfaceIndex), request.ifr_name) == nullptr) return {};
  request.ifr_addr.sa_family = AF_INET;
  if (::ioctl(socketFd, SIOCGIFADDR, &request) != 0) return {};
  sockaddr_in address{};
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  return address.sin_addr;
}

}  // namespace

int DirectoryService::Open(EventLoop& loop) {
  m_socket.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!m_socket.IsOpen()) return errno;
  const int on = 1;
  // IP_PKTINFO tells which local address each request reached. No
  // SO_REUSEADDR or SO_REUSEPORT: with either, another process could bind
  // the port beside us and take the unicast requests. No SO_BROADCAST:
  // replies are unicast, and without it the kernel refuses to send one to
  // a broadcast address, a subnet's included.
  if (::setsockopt(m_socket.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_config.port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(m_socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno;
  }
  if (!loop.Add(m_socket.Get(), EPOLLIN, this)) return errno;
  Log(Priority::Notice, "directory listening on %s/udp, naming ENS port %u", FormatAddress(address).c_str(),
      static_cast<unsigned>(m_ensPort));
  return 0;
}

void DirectoryService::OnEvents(std::uint32_t /*events*/) {
  // A bounded number per wake-up keeps a flood from starving the ENS side.
  for (int i = 0; i < 64 && ReceiveOne(); ++i) {
  }
}

bool DirectoryService::ReceiveOne() {
  // One byte more than a request, so that a longer datagram shows as longer.
  char datagram[sizeof(ens::ResolveRequest) + 1];
  sockaddr_in requester{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec vector{datagram, sizeof datagram};
  msghdr message{};
  message.msg_name = &requester;
  message.msg_namelen = sizeof requester;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  const ssize_t received = ::recvmsg(m_socket.Get(), &message, MSG_TRUNC);
  if (received < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Log(Priority::Error, "directory receive failed: %s", std::strerror(errno));
    }
    return false;
  }

  const auto length = static_cast<std::size_t>(received);  // the full length, thanks to MSG_TRUNC
  if (!IsValidRequest(datagram, length) || message.msg_namelen != sizeof requester ||
      requester.sin_family != AF_INET) {
    ++m_ignored;
    Log(m_ignoredLog, Priority::Info, "directory ignored a datagram of %zu bytes from %s (%lu ignored so far)", length,
        FormatAddress(requester).c_str(), m_ignored);
    return true;
  }
  if (!IsUnicast(requester.sin_addr) || requester.sin_port == 0) {
    ++m_ignored;
    Log(m_ignoredLog, Priority::Warning, "directory ignored a request from %s: no reply goes there (%lu ignored so far)",
        FormatAddress(requester).c_str(), m_ignored);
    return true;
  }
  const PacketInfo arrival = ReadPacketInfo(message);
  SendReply(requester, ReplyAddress(arrival.localAddress, arrival.interfaceIndex), arrival.localAddress);
  return true;
}

bool DirectoryService::IsValidRequest(const char* datagram, std::size_t length) {
  ens::ResolveRequest request{};
  if (length != sizeof request) return false;
  std::memcpy(&request, datagram, sizeof request);
  return ens::IsResolveRequest(request);
}

DirectoryService::PacketInfo DirectoryService::ReadPacketInfo(msghdr& message) {
  PacketInfo arrival;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
        header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      arrival.localAddress = info.ipi_spec_dst;
      arrival.interfaceIndex = info.ipi_ifindex;
    }
  }
  return arrival;
}

in_addr DirectoryService::ReplyAddress(const in_addr& localAddress, int interfaceIndex) const {
  if (m_config.advertiseAddress) return *m_config.advertiseAddress;
  if (m_ensAddress.s_addr != htonl(INADDR_ANY)) return m_ensAddress;
  if (IsUnicast(localAddress)) return localAddress;
  if (const auto address = InterfaceAddress(m_socket.Get(), interfaceIndex); address && IsUnicast(*address)) {
    return *address;
  }
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  return loopback;
}

void DirectoryService::SendReply(const sockaddr_in& requester, in_addr serverIp, in_addr localAddress) {
  const ens::ResolveReply reply = ens::MakeResolveReply(serverIp, m_ensPort);
  iovec vector{const_cast<ens::ResolveReply*>(&reply), sizeof reply};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&requester);
  message.msg_namelen = sizeof requester;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  // Answer from the address that was asked, so a unicast request sees its
  // reply come from where it went; for a broadcast the kernel chooses.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (IsUnicast(localAddress)) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = localAddress;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  const ssize_t sent = ::sendmsg(m_socket.Get(), &message, 0);
  if (sent != static_cast<ssize_t>(sizeof reply)) {
    if (errno == EACCES) {
      // A subnet's broadcast address as the source: the kernel would not
      // broadcast the reply without SO_BROADCAST.
      ++m_ignored;
      Log(m_ignoredLog, Priority::Warning,
          "directory ignored a request from %s: no reply goes there (%lu ignored so far)",
          FormatAddress(requester).c_str(), m_ignored);
      return;
    }
    Log(Priority::Error, "directory reply to %s failed: %s", FormatAddress(requester).c_str(), std::strerror(errno));
    return;
  }
  ++m_answered;
  Log(m_answeredLog, Priority::Info, "directory answered %s: ENS at %s:%u", FormatAddress(requester).c_str(), FormatIp(serverIp).c_str(),
      static_cast<unsigned>(m_ensPort));
}

}  // namespace ens_server
