// Finding the ENS server through the Directory Service and connecting to it:
// the part of the main dialog that Varnel and Ostrum share. It owns both of
// the client's sockets from construction until destruction.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform/dialog.h"
#include "platform/socket_handle.h"

inline constexpr std::uint16_t kLocalUdpPort = 8002;
inline constexpr std::uint16_t kDirectoryUdpPort = 8008;
inline constexpr UINT_PTR kReceiveTimer = 1;  // Ostrum's update poll
inline constexpr UINT_PTR kResolveTimer = 2;  // the wait for the directory reply
inline constexpr unsigned kTimerPeriodMs = 250;

// The event log and its Clear Event Log button, in both clients' dialogs.
inline constexpr int IDC_EVENT_LOG = 1000;
inline constexpr int IDC_CLEAR_EVENT_LOG = 1004;

inline constexpr char kResolveSentText[] = "Resolve message sent to Directory Service";
inline constexpr char kResolveSendFailedText[] = "sendto (Directory Service) failed";
inline constexpr char kConnectedText[] = "Connected to ENS server";
inline constexpr char kConnectFailedText[] =
    "Connect failed !\n\nIs server address correct ?\nIs port correct ?\nIs server running ?";

class ServerLocator : public CDialog {
 protected:
  // Creates and prepares both sockets; if a step fails, closes what was made
  // and ends the dialog with IDCANCEL before its window is shown.
  explicit ServerLocator(const DialogTemplate& dialogTemplate);
  // Closes the directory socket, then the server socket, those still open.
  ~ServerLocator() override;

  // This computer's first IPv4 address (network byte order), or false.
  static bool GetLocalAddress(in_addr& address);

  // Broadcasts one ResolveRequest; the deliverable logs the outcome.
  void SendResolveRequest();
  // One tick of the resolve timer: takes a waiting reply, if any.
  void PollResolveReply();
  void SetServerAddress(const std::uint8_t (&address)[4], std::uint32_t port);
  // Connects the blocking TCP socket; on success runs OnServerConnected.
  void ConnectToServer();

  // Appends one line to the event log (once the window set-up has set it).
  void Log(const char* line);
  // The Clear Event Log button: empties the event log, nothing else.
  void OnClearEventLog();

  // Varnel logs the send's result; Ostrum always confirms.
  virtual void OnResolveRequestSent(bool sent) = 0;
  // The deliverable's steps after a successful connect (log, flag, enable).
  virtual void OnServerConnected() = 0;

  bool m_bConnected = false;
  CListBox* m_pEventLog = nullptr;
  UINT_PTR m_nTimer = 0;
  ws::SocketHandle m_hDirectorySocket;
  ws::SocketHandle m_hServerSocket;
  sockaddr_in m_serverAddress{};
  sockaddr_in m_localAddress{};
  sockaddr_in m_directoryAddress{};
};
