#include "notification_core/server_locator.h"

#include <cstring>
#include <optional>

#include "notification_core/wire_records.h"

namespace {

constexpr ws::DWORD kComputerNameBufferSize = 80;

sockaddr_in MakeAddress(const in_addr& address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr = address;
  return result;
}

}  // namespace

ServerLocator::ServerLocator(std::uint16_t localUdpPort) {
  m_bReady = Prepare(std::nullopt, localUdpPort);
  // The locator then holds no socket.
  if (!m_bReady) Close();
}

ServerLocator::ServerLocator(const in_addr& localAddress, std::uint16_t localUdpPort) {
  m_bReady = Prepare(localAddress, localUdpPort);
  if (!m_bReady) Close();
}

ServerLocator::~ServerLocator() { Close(); }

// The steps in order; the first that fails leaves the rest undone.
bool ServerLocator::Prepare(const std::optional<in_addr>& chosenAddress, std::uint16_t localUdpPort) {
  m_hDirectorySocket.Reset(ws::socket(AF_INET, SOCK_DGRAM, 0));
  if (!m_hDirectorySocket.IsOpen()) return false;

  ws::u_long nonBlocking = 1;
  if (ws::ioctlsocket(m_hDirectorySocket.Get(), FIONBIO, &nonBlocking) == ws::SOCKET_ERROR) {
    return false;
  }

  // The option value is 16 bits wide with length 2, as the clients always
  // passed it; the socket layer widens it for Linux.
  const std::uint16_t broadcast = 1;
  if (ws::setsockopt(m_hDirectorySocket.Get(), SOL_SOCKET, SO_BROADCAST, &broadcast,
                     sizeof broadcast) == ws::SOCKET_ERROR) {
    return false;
  }

  // Stays blocking: connect waits for the outcome on the caller's thread.
  m_hServerSocket.Reset(ws::socket(AF_INET, SOCK_STREAM, 0));
  if (!m_hServerSocket.IsOpen()) return false;

  in_addr localAddress{};
  if (chosenAddress) {
    localAddress = *chosenAddress;
  } else if (!GetLocalAddress(localAddress)) {
    return false;
  }

  m_localAddress = MakeAddress(localAddress, localUdpPort);
  if (ws::bind(m_hDirectorySocket.Get(), m_localAddress) == ws::SOCKET_ERROR) return false;

  in_addr everyone{};
  everyone.s_addr = INADDR_BROADCAST;
  m_directoryAddress = MakeAddress(everyone, kDirectoryUdpPort);
  return true;
}

void ServerLocator::Close() {
  // Directory socket first; the members alone would go the other way round.
  m_hDirectorySocket.Close();
  m_hServerSocket.Close();
}

bool ServerLocator::GetLocalAddress(in_addr& address) {
  char name[kComputerNameBufferSize] = {};
  ws::DWORD size = kComputerNameBufferSize;
  if (!ws::GetComputerNameA(name, &size)) return false;
  const std::optional<in_addr> first = ws::LookupHostIPv4(name);
  if (!first) return false;
  address = *first;
  return true;
}

bool ServerLocator::SendResolveRequest() {
  const ens::ResolveRequest request = ens::MakeResolveRequest();
  return ws::sendto(m_hDirectorySocket.Get(), &request, sizeof request, 0, m_directoryAddress) !=
         ws::SOCKET_ERROR;
}

ServerLocator::Outcome ServerLocator::PollResolveReply(const Steps& steps) {
  ens::ResolveReply reply{};
  const int length = ws::recvfrom(m_hDirectorySocket.Get(), &reply, sizeof reply, 0);
  // Nothing waiting, an error, an empty or an oversized datagram (the socket
  // layer discards those): keep polling.
  if (length <= 0) return Outcome::Waiting;
  // The first datagram that fits ends the wait, whatever it holds.
  steps.stopPolling();
  if (length != static_cast<int>(sizeof reply)) return Outcome::Stalled;

  m_hDirectorySocket.Close();

  std::memcpy(m_reply.address, reply.serverIp, sizeof m_reply.address);
  m_reply.port = ens::ServerPort(reply);
  if (m_reply.port == 0) return Outcome::NoServer;
  steps.replyTaken(m_reply);

  // Connected already, the locator has no directory socket left to take a
  // reply from; the check keeps a stray call from connecting twice.
  if (m_bConnected) return Outcome::Connected;
  SetServerAddress(m_reply.address, m_reply.port);
  return ConnectToServer(steps);
}

ServerLocator::Outcome ServerLocator::PollResolveReply() { return PollResolveReply(Steps{}); }

void ServerLocator::SetServerAddress(const std::uint8_t (&address)[4], std::uint32_t port) {
  m_serverAddress = sockaddr_in{};
  m_serverAddress.sin_family = AF_INET;
  std::memcpy(&m_serverAddress.sin_addr.s_addr, address, sizeof address);
  // Only the low 16 bits are a port; the rest of the number is logged only.
  m_serverAddress.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
}

ServerLocator::Outcome ServerLocator::ConnectToServer(const Steps& steps) {
  if (ws::connect(m_hServerSocket.Get(), m_serverAddress) == ws::SOCKET_ERROR) {
    steps.connectFailed();
    m_hServerSocket.Close();
    return Outcome::ConnectFailed;
  }
  steps.connected();
  m_bConnected = true;
  steps.controlsReady();
  return Outcome::Connected;
}
