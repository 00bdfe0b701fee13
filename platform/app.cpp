#include "platform/app.h"

#include <getopt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
CWinApp* g_pApp = nullptr;
}  // namespace

CWinApp::CWinApp() { g_pApp = this; }

CWinApp::~CWinApp() {
  if (g_pApp == this) g_pApp = nullptr;
}

bool CWinApp::InitInstance() { return true; }

CWinApp* AfxGetApp() { return g_pApp; }

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool Connects(const sockaddr_un& address, socklen_t length) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;  // cannot tell: leave it to Qt
  const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(s);
  return connected;
}

// Whether an X server listens on a local display such as ":0" or ":1.0", on
// its abstract socket or its socket file, as Qt tries them; a remote one
// (host:N) is taken on trust.
bool LocalDisplayAnswers(const char* display) {
  if (display[0] != ':') return true;
  const std::string path =
      "/tmp/.X11-unix/X" + std::string(display + 1, std::strcspn(display + 1, "."));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 >= sizeof address.sun_path) return true;
  std::memcpy(address.sun_path + 1, path.data(), path.size());  // abstract: a leading NUL
  if (Connects(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()))) {
    return true;
  }
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return Connects(address, sizeof address);
}

// Why no window can be opened, or "" when one can. Qt itself would abort.
std::string NoDisplayReason() {
  if (Set("QT_QPA_PLATFORM")) return "";  // offscreen, vnc and the like need no display
  if (Set("WAYLAND_DISPLAY")) return "";
  if (!Set("DISPLAY")) return "no display (DISPLAY is not set)";
  if (!LocalDisplayAnswers(std::getenv("DISPLAY"))) {
    return std::string("display ") + std::getenv("DISPLAY") + " does not answer";
  }
  return "";
}

enum class Request { Run, Help, Version };

// Only --help and --version are ours; Qt's own options (-platform, ...) are
// left in argv for QApplication.
Request ParseCommandLine(int argc, char** argv) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  Request request = Request::Run;
  opterr = 0;  // an option of Qt's is no error
  int c = 0;
  while ((c = ::getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    if (c == 'h') request = Request::Help;
    if (c == 'V' && request == Request::Run) request = Request::Version;
  }
  optind = 0;  // getopt starts afresh for anyone after us
  return request;
}

}  // namespace

int AfxWinMain(int argc, char** argv) {
  const std::string program =
      argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName().toStdString()
               : std::string("client");
  switch (ParseCommandLine(argc, argv)) {
    case Request::Help: {
      const CWinApp* app = AfxGetApp();
      std::printf(
          "Usage: %s [--help] [--version] [Qt options]\n"
          "%s\n\n"
          "  --help     show this help and exit\n"
          "  --version  show the version and exit\n",
          program.c_str(), app != nullptr ? app->Summary() : "");
      return 0;
    }
    case Request::Version:
      std::printf("%s %s\n", program.c_str(), ENS_VERSION);
      return 0;
    case Request::Run:
      break;
  }
  if (const std::string reason = NoDisplayReason(); !reason.empty()) {
    std::fprintf(stderr, "%s: cannot open its window: %s\n", program.c_str(), reason.c_str());
    return 1;
  }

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
