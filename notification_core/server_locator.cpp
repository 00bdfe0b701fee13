#include "notification_core/server_locator.h"

#include <arpa/inet.h>

#include <cstdio>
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

ServerLocator::ServerLocator(const DialogTemplate& dialogTemplate) : CDialog(dialogTemplate) {
  m_bConnected = false;

  // The steps in order; the first that fails leaves the rest undone.
  const auto prepare = [this]() -> bool {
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

    // Stays blocking: connect waits for the outcome on the dialog's thread.
    m_hServerSocket.Reset(ws::socket(AF_INET, SOCK_STREAM, 0));
    if (!m_hServerSocket.IsOpen()) return false;

    in_addr localAddress{};
    if (!GetLocalAddress(localAddress)) return false;

    m_localAddress = MakeAddress(localAddress, kLocalUdpPort);
    if (ws::bind(m_hDirectorySocket.Get(), m_localAddress) == ws::SOCKET_ERROR) return false;

    in_addr everyone{};
    everyone.s_addr = INADDR_BROADCAST;
    m_directoryAddress = MakeAddress(everyone, kDirectoryUdpPort);
    return true;
  };

  if (!prepare()) {
    // No window exists yet, so nothing is logged; the dialog ends holding
    // no socket.
    m_hDirectorySocket.Close();
    m_hServerSocket.Close();
    EndDialog(IDCANCEL);
  }
}

ServerLocator::~ServerLocator() {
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

void ServerLocator::SendResolveRequest() {
  const ens::ResolveRequest request = ens::MakeResolveRequest();
  const int sent = ws::sendto(m_hDirectorySocket.Get(), &request, sizeof request, 0,
                              m_directoryAddress);
  OnResolveRequestSent(sent != ws::SOCKET_ERROR);
}

void ServerLocator::PollResolveReply() {
  ens::ResolveReply reply{};
  const int length = ws::recvfrom(m_hDirectorySocket.Get(), &reply, sizeof reply, 0);
  // Nothing waiting, an error, an empty or an oversized datagram: keep polling.
  if (length <= 0) return;

  // The first datagram that fits ends the wait, whatever it holds.
  KillTimer(kResolveTimer);
  if (length != static_cast<int>(sizeof reply)) return;

  m_hDirectorySocket.Close();

  const std::uint32_t port = ens::ServerPort(reply);
  if (port == 0) return;

  char line[64];
  std::snprintf(line, sizeof line, "Resolve reply received %d.%d.%d.%d:%d", reply.serverIp[0],
                reply.serverIp[1], reply.serverIp[2], reply.serverIp[3],
                static_cast<int>(static_cast<std::int32_t>(port)));
  Log(line);

  if (!m_bConnected) {
    SetServerAddress(reply.serverIp, port);
    ConnectToServer();
  }
}

void ServerLocator::SetServerAddress(const std::uint8_t (&address)[4], std::uint32_t port) {
  m_serverAddress = sockaddr_in{};
  m_serverAddress.sin_family = AF_INET;
  std::memcpy(&m_serverAddress.sin_addr.s_addr, address, sizeof address);
  // Only the low 16 bits are a port; the rest of the number is logged only.
  m_serverAddress.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
}

void ServerLocator::ConnectToServer() {
  if (ws::connect(m_hServerSocket.Get(), m_serverAddress) == ws::SOCKET_ERROR) {
    Log(kConnectFailedText);
    m_hServerSocket.Close();
    return;
  }
  OnServerConnected();
}

void ServerLocator::Log(const char* line) {
  if (m_pEventLog != nullptr) m_pEventLog->AddString(line);
}

void ServerLocator::OnClearEventLog() { m_pEventLog->ResetContent(); }
