// The Directory Service: answers each valid ResolveRequest with one
// ResolveReply naming the ENS server, and ignores (and counts) the rest,
// including requests whose source no reply may go to (broadcast,
// multicast, unspecified: a spoofed source must not make it broadcast).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "ens_server/directory_config.h"
#include "ens_server/event_loop.h"
#include "ens_server/log.h"

namespace ens_server {

class DirectoryService : public EventHandler {
 public:
  // ensAddress and ensPort: where the ENS server listens, which the replies name.
  DirectoryService(const DirectoryConfig& config, in_addr ensAddress, std::uint16_t ensPort)
      : m_config(config), m_ensAddress(ensAddress), m_ensPort(ensPort) {}

  // Binds 0.0.0.0:port (broadcasts reach only wildcard sockets) and joins
  // the loop. Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);

  void OnEvents(std::uint32_t events) override;

  unsigned long answeredCount() const { return m_answered; }
  unsigned long ignoredCount() const { return m_ignored; }

 private:
  // Where a request arrived: the local address it was sent to (for a
  // broadcast, the one the kernel names) and the interface.
  struct PacketInfo {
    in_addr localAddress{INADDR_ANY};
    int interfaceIndex = 0;
  };

  // False when nothing was waiting.
  bool ReceiveOne();
  static bool IsValidRequest(const char* datagram, std::size_t length);
  static PacketInfo ReadPacketInfo(msghdr& message);
  in_addr ReplyAddress(const in_addr& localAddress, int interfaceIndex) const;
  void SendReply(const sockaddr_in& requester, in_addr serverIp, in_addr localAddress);

  DirectoryConfig m_config;
  in_addr m_ensAddress;
  std::uint16_t m_ensPort;
  UniqueFd m_socket;
  unsigned long m_answered = 0;
  unsigned long m_ignored = 0;
  RateLimit m_ignoredLog{"directory ignored a datagram"};
  RateLimit m_answeredLog{"directory answered", 100};
};

}  // namespace ens_server
