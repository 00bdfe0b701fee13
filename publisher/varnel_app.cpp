/*
 * Defines the one application object and the entry point that runs the publisher's dialog.
 */
#include "publisher/varnel_app.h"

#include "notification_core/client_app.h"
#include "publisher/varnel_dlg.h"

CVarnelApp theApp;

bool CVarnelApp::InitInstance() { return RunClientInstance<CVarnelDlg>(*this); }

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
