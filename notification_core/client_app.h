// Start-up and shutdown shared by both GUI clients: start the socket library
// (or say it failed), run the main dialog modally, release it, end.
#pragma once

#include "platform/app.h"
#include "platform/dialog.h"
#include "platform/winsock.h"

inline constexpr char kSocketsInitFailedText[] = "Windows sockets initialization failed.";

template <class MainDialog>
bool RunClientInstance(CWinApp& app) {
  app.CWinApp::InitInstance();
  if (!ws::AfxSocketInit()) {
    AfxMessageBox(kSocketsInitFailedText);
    return false;
  }
  {
    MainDialog dlg;
    app.m_pMainWnd = &dlg;
    dlg.DoModal();
    // The main-window reference never outlives the dialog object.
    app.m_pMainWnd = nullptr;
  }
  return false;
}
