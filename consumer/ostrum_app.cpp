/*
 * Enters the framework through AfxWinMain and has the application object run a CTelvaneDlg.
 */
#include "consumer/ostrum_app.h"

#include "consumer/telvane_dlg.h"
#include "notification_core/client_app.h"

COstrumApp theApp;

bool COstrumApp::InitInstance() { return RunClientInstance<CTelvaneDlg>(*this); }

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
