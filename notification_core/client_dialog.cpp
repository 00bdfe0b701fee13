/*
 * Joins the dialog's timer and event log to the server locator: each poll hands the locator a set
 * of callbacks that stop the timer, write log lines and call the derived client's overrides.
 */
#include "notification_core/client_dialog.h"

#include <cstdio>

// The callbacks run only inside a poll, so the virtual calls are not made during construction.
ClientDialog::ClientDialog(const DialogTemplate& dialogTemplate)
    : CDialog(dialogTemplate),
      m_resolveSteps{
          .stopPolling = [this] { KillTimer(kResolveTimer); },
          .replyTaken = [this](const ServerLocator::Reply& reply) { LogResolveReply(reply); },
          .connectFailed = [this] { Log(kConnectFailedText); },
          .connected = [this] { OnServerConnected(); },
          .controlsReady = [this] { EnableControls(); },
      } {
  if (!m_locator.IsReady()) EndDialog(IDCANCEL);
}

void ClientDialog::FindEventLog() { m_pEventLog = GetDlgItem<CListBox>(IDC_EVENT_LOG); }

void ClientDialog::StartResolving(const char* sentText, const char* failedText) {
  Log(m_locator.SendResolveRequest() ? sentText : failedText);
  // Polling starts even after a failed send, because a reply from any sender still counts.
  m_nTimer = SetTimer(kResolveTimer, kTimerPeriodMs);
}

void ClientDialog::PollResolveReply() { m_locator.PollResolveReply(m_resolveSteps); }

void ClientDialog::LogResolveReply(const ServerLocator::Reply& reply) {
  char line[64];
  // The port prints as signed: 0xFFFF0050 shows as -65456, though the connect uses port 80. The
  // longest line takes 51 bytes with its NUL.
  std::snprintf(line, sizeof line, "Resolve reply received %d.%d.%d.%d:%d", reply.address[0],
                reply.address[1], reply.address[2], reply.address[3],
                static_cast<int>(static_cast<std::int32_t>(reply.port)));
  Log(line);
}

void ClientDialog::Log(const char* line) {
  if (m_pEventLog != nullptr) m_pEventLog->AddString(line);
}

void ClientDialog::OnClearEventLog() { m_pEventLog->ResetContent(); }
