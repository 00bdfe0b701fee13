#include "platform/app.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace {
CWinApp* g_pApp = nullptr;
}  // namespace

CWinApp::CWinApp() { g_pApp = this; }

CWinApp::~CWinApp() {
  if (g_pApp == this) g_pApp = nullptr;
}

bool CWinApp::InitInstance() { return true; }

CWinApp* AfxGetApp() { return g_pApp; }

int AfxWinMain(int argc, char** argv) {
  QApplication application(argc, argv);
  // The programs run only the dialog's own loop; hiding it must not quit.
  application.setQuitOnLastWindowClosed(false);
  const QString name = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName() : QString();
  QApplication::setApplicationName(name);
  if (CWinApp* app = AfxGetApp()) {
    app->m_appName = name.toStdString();
    app->InitInstance();
    app->m_pMainWnd = nullptr;
  }
  return 0;
}

void AfxMessageBox(const char* text) {
  if (!qApp) return;
  const CWinApp* app = AfxGetApp();
  const QString caption = app ? QString::fromStdString(app->AppName()) : QApplication::applicationName();
  QMessageBox box(QMessageBox::Warning, caption, QString::fromUtf8(text ? text : ""), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}
