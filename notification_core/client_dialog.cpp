#include "notification_core/client_dialog.h"

#include <cstdio>

ClientDialog::ClientDialog(const DialogTemplate& dialogTemplate) : CDialog(dialogTemplate) {
  if (!m_locator.IsReady()) EndDialog(IDCANCEL);
}

bool ClientDialog::StartResolving() {
  m_pEventLog = GetDlgItem<CListBox>(IDC_EVENT_LOG);
  const bool sent = m_locator.SendResolveRequest();
  SetTimer(kResolveTimer, kTimerPeriodMs);
  return sent;
}

ServerLocator::Outcome ClientDialog::PollResolve() {
  using Outcome = ServerLocator::Outcome;
  const Outcome outcome = m_locator.PollResolveReply();
  if (outcome == Outcome::Waiting) return outcome;
  KillTimer(kResolveTimer);
  if (outcome == Outcome::Connected || outcome == Outcome::ConnectFailed) {
    const ServerLocator::Reply& reply = m_locator.LastReply();
    char line[64];
    std::snprintf(line, sizeof line, "Resolve reply received %d.%d.%d.%d:%d", reply.address[0],
                  reply.address[1], reply.address[2], reply.address[3],
                  static_cast<int>(static_cast<std::int32_t>(reply.port)));
    Log(line);
  }
  if (outcome == Outcome::ConnectFailed) Log(kConnectFailedText);
  return outcome;
}

void ClientDialog::Log(const char* line) {
  if (m_pEventLog != nullptr) m_pEventLog->AddString(line);
}

void ClientDialog::OnClearEventLog() { m_pEventLog->ResetContent(); }
