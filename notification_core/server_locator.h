// Finding the ENS server through the Directory Service and connecting to it.
// The locator owns the client's two sockets from construction until
// destruction and knows nothing of windows: its owner hands it the steps of
// its own (stop polling, log, enable controls), which the poll runs at their
// place in the flow, and reads the outcome.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/socket_handle.h"

inline constexpr std::uint16_t kLocalUdpPort = 8002;
inline constexpr std::uint16_t kDirectoryUdpPort = 8008;

class ServerLocator {
 public:
  enum class Outcome {
    Waiting,        // nothing usable has come: poll again
    Stalled,        // a datagram too short for a reply ended the wait
    NoServer,       // the reply named port 0: there is nothing to connect to
    Connected,      // the server socket is connected
    ConnectFailed,  // nothing accepted the connection; the server socket is closed
  };

  // The server as the reply named it: the whole 32-bit port, of which only
  // the low 16 bits are used to connect.
  struct Reply {
    std::uint8_t address[4];
    std::uint32_t port;
  };

  // The owner's part of the flow, each run at its place: the wait is over
  // before the directory socket is closed, the reply is taken before the
  // connect blocks, a refusal is told before the server socket is closed,
  // a connection is told (connected) before the connected flag is set and
  // the controls are enabled (controlsReady) after. A step left out does
  // nothing.
  struct Steps {
    std::function<void()> stopPolling = [] {};  // the first datagram that fits has come
    std::function<void(const Reply&)> replyTaken = [](const Reply&) {};  // it names a server
    std::function<void()> connectFailed = [] {};
    std::function<void()> connected = [] {};
    std::function<void()> controlsReady = [] {};
  };

  // Creates and prepares both sockets, the directory one bound to this
  // computer's first IPv4 address at localUdpPort; if a step fails, closes
  // what was made and is not ready.
  explicit ServerLocator(std::uint16_t localUdpPort = kLocalUdpPort);
  // The same, bound to the address the owner chose (the command-line tools,
  // which do without this computer's name).
  ServerLocator(const in_addr& localAddress, std::uint16_t localUdpPort);
  // Closes the directory socket, then the server socket, those still open.
  ~ServerLocator();
  ServerLocator(const ServerLocator&) = delete;
  ServerLocator& operator=(const ServerLocator&) = delete;

  bool IsReady() const { return m_bReady; }

  // Broadcasts one ResolveRequest; false when the send failed.
  bool SendResolveRequest();
  // Takes a waiting datagram, if any. The first one that fits ends the wait;
  // a reply closes the directory socket and, unless connected already,
  // connects the (blocking) server socket to the server it names. Any
  // outcome but Waiting is final.
  Outcome PollResolveReply(const Steps& steps);
  // The same with no steps of the owner's (the command-line tools).
  Outcome PollResolveReply();
  // The last reply taken (Connected, ConnectFailed and NoServer).
  const Reply& LastReply() const { return m_reply; }
  // Where that reply said to connect (Connected and ConnectFailed).
  const sockaddr_in& ServerAddress() const { return m_serverAddress; }

  bool IsConnected() const { return m_bConnected; }
  ws::SOCKET ServerSocket() const { return m_hServerSocket.Get(); }
  ws::SOCKET DirectorySocket() const { return m_hDirectorySocket.Get(); }
  const sockaddr_in& LocalAddress() const { return m_localAddress; }

  // Closes the directory socket, then the server socket (a lost connection).
  void Close();
  // Hands the connected server socket to a new owner (the command-line
  // tools, which go on without the locator); the locator then holds none.
  ws::SOCKET ReleaseServerSocket() { return m_hServerSocket.Release(); }

  // This computer's first IPv4 address (network byte order), or false.
  static bool GetLocalAddress(in_addr& address);

 private:
  bool Prepare(const std::optional<in_addr>& chosenAddress, std::uint16_t localUdpPort);
  // The reply's address, and the low 16 bits of its port.
  void SetServerAddress(const std::uint8_t (&address)[4], std::uint32_t port);
  // Connects the server socket to m_serverAddress; on a refusal the socket
  // is closed, after the owner has been told.
  Outcome ConnectToServer(const Steps& steps);

  ws::SocketHandle m_hDirectorySocket;
  ws::SocketHandle m_hServerSocket;
  sockaddr_in m_serverAddress{};
  sockaddr_in m_localAddress{};
  sockaddr_in m_directoryAddress{};
  Reply m_reply{};
  bool m_bReady = false;
  bool m_bConnected = false;
};
