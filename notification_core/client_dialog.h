// What Varnel's and Ostrum's main dialogs share: the server locator they
// own, the event log with its Clear Event Log button, and the resolve timer
// that polls the locator until the wait for the directory's reply is over.
#pragma once

#include <cstdint>

#include "notification_core/server_locator.h"
#include "platform/dialog.h"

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

class ClientDialog : public CDialog {
 protected:
  // A locator that could not prepare its sockets ends the dialog with
  // IDCANCEL before any window is shown, holding no socket.
  explicit ClientDialog(const DialogTemplate& dialogTemplate);

  // Window set-up, its first step: keeps the event log's pointer.
  void FindEventLog();
  // Window set-up, its last: broadcasts the resolve request, logs sentText
  // or failedText by the outcome, then starts the resolve timer.
  void StartResolving(const char* sentText, const char* failedText);
  // One tick of the resolve timer: the locator's poll with this dialog's
  // steps. The first datagram that fits stops the timer; a reply is logged
  // before the connect, and a refused connect once it has failed.
  void PollResolveReply();
  // Each client's own steps once the connection stands, up to its
  // "Connected" line; the connected flag is set after them.
  virtual void OnServerConnected() = 0;
  // Then, the flag set, the client's controls are enabled.
  virtual void EnableControls() = 0;

  // Appends one line to the event log (once the window set-up has found it).
  void Log(const char* line);
  // The Clear Event Log button: empties the event log, nothing else.
  void OnClearEventLog();

  ServerLocator m_locator;
  CListBox* m_pEventLog = nullptr;
  UINT_PTR m_nTimer = 0;  // what the last SetTimer returned; nothing reads it

 private:
  void LogResolveReply(const ServerLocator::Reply& reply);

  const ServerLocator::Steps m_resolveSteps;
};
