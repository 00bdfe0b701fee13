// What both clients' main dialogs do alike, as one pattern of cases run on
// each real dialog (Varnel's and Ostrum's suites instantiate it with their
// own): the resolve flow as the event log shows it, a failed set-up, and the
// whole run as the program makes it. Traits name the dialog, what it logs for
// a failed broadcast and the controls it enables once connected.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notification_core/client_app.h"
#include "notification_core/wire_records.h"
#include "platform/winsock.h"
#include "test_support/child_process.h"
#include "test_support/dialog_lines.h"
#include "test_support/programs.h"
#include "test_support/scripted_directory.h"
#include "test_support/scripted_ens_server.h"
#include "test_support/socket_faults.h"
#include "test_support/sockets.h"

namespace client_dialog_test {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The dialog with its locator in reach of the tests.
template <class Dialog>
class Probe : public Dialog {
 public:
  using Dialog::m_locator;
  Lines LogLines() const {
    return test_support::ListLines(this->template GetDlgItem<CListBox>(1000));
  }
};

inline test_support::Bytes Reply(std::uint32_t port) {
  in_addr ip{};
  inet_pton(AF_INET, "127.0.0.1", &ip);
  return test_support::BytesOf(ens::MakeResolveReply(ip, port));
}

// Records every top-level window that is shown, message boxes included.
class ShownWindows : public QObject {
 public:
  ShownWindows() { qApp->installEventFilter(this); }
  ~ShownWindows() override { qApp->removeEventFilter(this); }
  int count() const { return m_count; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      ++m_count;
    }
    return false;
  }

 private:
  int m_count = 0;
};

class TestApp : public CWinApp {};

template <class Traits>
class ClientDialogTest : public ::testing::Test {
 protected:
  using Dialog = Probe<typename Traits::Dialog>;

  void SetUp() override { ws::fault::Clear(); }
  void TearDown() override { ws::fault::Clear(); }

  // Opens the window and takes the resolve request it sends.
  void Open(std::optional<Dialog>& dlg) {
    dlg.emplace();
    ASSERT_FALSE(dlg->IsEnded()) << "the dialog could not prepare its sockets";
    ASSERT_TRUE(dlg->Create());
    ASSERT_TRUE(m_directory.Receive(2s).has_value()) << "no resolve request";
  }
  bool ControlsEnabled(const Dialog& dlg) const {
    for (const int id : Traits::kEnabledOnConnect) {
      if (!dlg.GetDlgItem(id)->IsWindowEnabled()) return false;
    }
    return true;
  }

  const sockaddr_in m_client = test_support::Address("127.0.0.2", 8002);
  test_support::ScriptedDirectory m_directory;
  test_support::ScriptedEnsServer m_ens;
  // Bound but never listening: a connect to it is refused.
  const test_support::Fd m_refusing =
      test_support::BoundSocket(SOCK_STREAM, test_support::Address("127.0.0.1", 0));
};

TYPED_TEST_SUITE_P(ClientDialogTest);

// Each reply as the event log shows it, and whether the controls come alive.
TYPED_TEST_P(ClientDialogTest, EventLogShowsTheResolveFlow) {
  const std::uint16_t ens = this->m_ens.Port();
  const std::uint16_t refusing =
      ntohs(test_support::LocalAddressOf(this->m_refusing.Get()).sin_port);
  const std::string good = "good";
  struct Row {
    const char* name;
    std::vector<std::string> datagrams;  // `good` stands for the reply naming `port`
    std::uint32_t port;
    Lines lines;  // after "Resolve message sent to Directory Service"
    bool connected;
  };
  const Row rows[] = {
      {.name = "reply",
       .datagrams = {good},
       .port = ens,
       .lines = {"Resolve reply received 127.0.0.1:" + std::to_string(ens),
                 "Connected to ENS server"},
       .connected = true},
      // The line shows the whole 32-bit port; the connection its low 16 bits.
      {.name = "high port bits",
       .datagrams = {good},
       .port = 0x00010000u | ens,
       .lines = {"Resolve reply received 127.0.0.1:" + std::to_string(0x00010000u | ens),
                 "Connected to ENS server"},
       .connected = true},
      {.name = "all port bits set",
       .datagrams = {good},
       .port = 0xFFFF0000u | ens,
       .lines = {"Resolve reply received 127.0.0.1:" +
                     std::to_string(static_cast<std::int32_t>(0xFFFF0000u | ens)),
                 "Connected to ENS server"},
       .connected = true},
      // One entry, line feeds and all.
      {.name = "refused",
       .datagrams = {good},
       .port = refusing,
       .lines = {"Resolve reply received 127.0.0.1:" + std::to_string(refusing),
                 "Connect failed !\n\nIs server address correct ?\nIs port correct ?\nIs server "
                 "running ?"},
       .connected = false},
      // Nothing shows, and the wait is over: the good reply behind it stays unread.
      {.name = "five bytes", .datagrams = {"12345", good}, .port = ens, .lines = {},
       .connected = false},
      {.name = "port zero", .datagrams = {std::string("\x7f\0\0\1\0\0\0\0", 8)}, .port = ens,
       .lines = {}, .connected = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<typename TestFixture::Dialog> dlg;
    ASSERT_NO_FATAL_FAILURE(this->Open(dlg));
    // The resolve timer (id 2) polls for the reply; nothing else runs yet.
    EXPECT_EQ(dlg->TimerPeriod(2), 250ms);
    EXPECT_EQ(dlg->TimerPeriod(1), std::nullopt);
    for (const std::string& datagram : row.datagrams) {
      this->m_directory.Send(this->m_client, datagram == good
                                                 ? Reply(row.port)
                                                 : test_support::Bytes(datagram.begin(),
                                                                       datagram.end()));
    }
    Lines expected{"Resolve message sent to Directory Service"};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    if (row.lines.empty()) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->TimerPeriod(2); }));  // the wait is over
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->LogLines().size() == expected.size(); }));
    }
    EXPECT_EQ(dlg->LogLines(), expected);
    EXPECT_EQ(this->ControlsEnabled(*dlg), row.connected);
    EXPECT_EQ(dlg->m_locator.IsConnected(), row.connected);
    // The wait is over either way; once connected only Ostrum reads (id 1).
    EXPECT_EQ(dlg->TimerPeriod(2), std::nullopt);
    EXPECT_EQ(dlg->TimerPeriod(1), row.connected ? TypeParam::kReceiveTimerPeriod : std::nullopt);
  }
}

// The resolve flow's order, as the socket layer sees it: timer 2 is stopped
// before the directory socket is closed, the reply is in the log before the
// connect blocks, and a refused connect is logged before the server socket
// is closed.
TYPED_TEST_P(ClientDialogTest, ReplyIsLoggedAndTheWaitOverBeforeTheConnect) {
  const std::uint16_t ens = this->m_ens.Port();
  const std::uint16_t refusing =
      ntohs(test_support::LocalAddressOf(this->m_refusing.Get()).sin_port);
  struct Seen {
    Lines log;
    std::optional<std::chrono::milliseconds> resolveTimer;
    std::vector<ws::SOCKET> closed;
  };
  struct Row {
    const char* name;
    std::uint16_t port;
    bool refused;
  };
  for (const Row& row : {Row{"accepted", ens, false}, Row{"refused", refusing, true}}) {
    SCOPED_TRACE(row.name);
    std::optional<typename TestFixture::Dialog> dlg;
    ASSERT_NO_FATAL_FAILURE(this->Open(dlg));
    ws::fault::Clear();  // what the last row's dialog closed
    // The watchers look into the dialog: gone before it is.
    const struct Unwatch {
      ~Unwatch() { ws::fault::Clear(); }
    } unwatch;
    const ws::SOCKET directorySocket = dlg->m_locator.DirectorySocket();
    const ws::SOCKET serverSocket = dlg->m_locator.ServerSocket();
    auto seeNow = [&] {
      return Seen{dlg->LogLines(), dlg->TimerPeriod(2), ws::fault::ClosedSockets()};
    };
    std::optional<Seen> atDirectoryClose;
    std::optional<Seen> atConnect;
    std::optional<Seen> atServerClose;
    ws::fault::Watch(ws::fault::Call::Connect, [&] { atConnect = seeNow(); });
    ws::fault::WatchClose([&](ws::SOCKET s) {
      if (s == directorySocket) atDirectoryClose = seeNow();
      if (s == serverSocket) atServerClose = seeNow();
    });

    this->m_directory.Send(this->m_client, Reply(row.port));
    const std::string replyLine = "Resolve reply received 127.0.0.1:" + std::to_string(row.port);
    const std::string outcomeLine =
        row.refused ? "Connect failed !\n\nIs server address correct ?\nIs port correct ?\nIs "
                      "server running ?"
                    : "Connected to ENS server";
    const Lines whole{"Resolve message sent to Directory Service", replyLine, outcomeLine};
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->LogLines().size() == whole.size(); }));
    EXPECT_EQ(dlg->LogLines(), whole);

    ASSERT_TRUE(atDirectoryClose.has_value()) << "the directory socket was not closed";
    EXPECT_EQ(atDirectoryClose->resolveTimer, std::nullopt) << "timer 2 stopped only after the close";
    EXPECT_EQ(atDirectoryClose->log, Lines{"Resolve message sent to Directory Service"});
    ASSERT_TRUE(atConnect.has_value()) << "no connect";
    EXPECT_EQ(atConnect->log, (Lines{"Resolve message sent to Directory Service", replyLine}));
    EXPECT_EQ(atConnect->resolveTimer, std::nullopt) << "timer 2 still polls during the connect";
    EXPECT_EQ(atConnect->closed, std::vector<ws::SOCKET>{directorySocket});
    if (row.refused) {
      ASSERT_TRUE(atServerClose.has_value()) << "the refused socket was not closed";
      EXPECT_EQ(atServerClose->log, whole);
    } else {
      EXPECT_FALSE(atServerClose.has_value());
    }
  }
}

// What a failed broadcast logs is the dialog's own; a reply counts all the same.
TYPED_TEST_P(ClientDialogTest, FailedBroadcastIsLoggedAsTheDialogSaysAndAReplyStillCounts) {
  ws::fault::Arm(ws::fault::Call::Sendto, ws::WSAENETUNREACH, 1);
  int polls = 0;
  ws::fault::Watch(ws::fault::Call::Recvfrom, [&polls] { ++polls; });
  typename TestFixture::Dialog dlg;
  ASSERT_TRUE(dlg.Create());
  ASSERT_TRUE(QTest::qWaitFor([&] { return polls >= 2; }));  // two polls for the reply
  EXPECT_EQ(dlg.LogLines(), Lines{TypeParam::kSendFailedLine});
  EXPECT_FALSE(this->m_directory.HasPending());

  this->m_directory.Send(this->m_client, Reply(this->m_ens.Port()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return this->ControlsEnabled(dlg); }));
  EXPECT_EQ(dlg.LogLines().back(), "Connected to ENS server");
}

// A second client on the same address: no window, no message box, no socket.
TYPED_TEST_P(ClientDialogTest, SocketsThatCannotBePreparedEndItBeforeAnyWindow) {
  const typename TestFixture::Dialog first;
  ASSERT_FALSE(first.IsEnded());
  const int descriptorsBefore = test_support::OpenDescriptors();
  ShownWindows shown;
  {
    typename TestFixture::Dialog second;
    EXPECT_TRUE(second.IsEnded());
    EXPECT_EQ(second.GetResult(), IDCANCEL);
    EXPECT_EQ(test_support::OpenDescriptors(), descriptorsBefore);
    EXPECT_EQ(second.DoModal(), IDCANCEL);
    EXPECT_EQ(second.GetWindow(), nullptr);
  }
  EXPECT_EQ(shown.count(), 0);
  EXPECT_EQ(ws::fault::ClosedSockets().size(), 2u) << "each of its sockets closed once";
  EXPECT_FALSE(this->m_directory.HasPending()) << "no request without a window";
}

// The whole run as the program makes it: modal loop, reply, connect, Done.
TYPED_TEST_P(ClientDialogTest, RunEndsWithDoneAndClosesDirectoryThenServer) {
  using Dialog = typename TestFixture::Dialog;
  TestApp app;
  std::vector<ws::SOCKET> sockets;
  Lines log;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* dlg = static_cast<Dialog*>(app.m_pMainWnd);
    if (dlg == nullptr || dlg->GetWindow() == nullptr) return;
    if (sockets.empty()) {
      const auto request = this->m_directory.Receive(0ms);
      if (!request || !test_support::IsResolveRequest(*request)) return;
      sockets = {dlg->m_locator.DirectorySocket(), dlg->m_locator.ServerSocket()};
      this->m_directory.Send(this->m_client, Reply(this->m_ens.Port()));
    } else if (this->ControlsEnabled(*dlg)) {
      log = dlg->LogLines();
      dlg->GetDlgItem(IDCANCEL)->GetWidget()->setFocus();
      QTest::keyClick(dlg->GetDlgItem(IDCANCEL)->GetWidget(), Qt::Key_Space);  // Done
    }
  });
  driver.start(20);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&app] {
    if (app.m_pMainWnd != nullptr) app.m_pMainWnd->EndDialog(IDOK);
  });
  guard.start(10000);

  EXPECT_FALSE(RunClientInstance<Dialog>(app));
  driver.stop();

  EXPECT_EQ(log, (Lines{"Resolve message sent to Directory Service",
                        "Resolve reply received 127.0.0.1:" + std::to_string(this->m_ens.Port()),
                        "Connected to ENS server"}));
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(ws::fault::ClosedSockets(), sockets);
}

template <class Dialog>
class Counting : public Dialog {
 public:
  Counting() { ++constructed; }
  static inline int constructed = 0;
};

TYPED_TEST_P(ClientDialogTest, SocketStartUpFailureShowsOneBoxAndNoDialog) {
  using Dialog = Counting<typename TypeParam::Dialog>;
  TestApp app;
  ws::fault::Arm(ws::fault::Call::SocketStartup, ws::WSAVERNOTSUPPORTED, 1);
  ShownWindows shown;
  const int descriptorsBefore = test_support::OpenDescriptors();
  std::string text;
  bool warning = false;
  bool onlyOk = false;
  QTimer finder;
  QObject::connect(&finder, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    text = box->text().toStdString();
    warning = box->icon() == QMessageBox::Warning;
    onlyOk = box->button(QMessageBox::Ok) != nullptr && box->buttons().size() == 1;
    box->accept();
  });
  finder.start(20);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  guard.start(5000);

  Dialog::constructed = 0;
  EXPECT_FALSE(RunClientInstance<Dialog>(app));
  finder.stop();

  EXPECT_EQ(text, "Windows sockets initialization failed.");
  EXPECT_TRUE(warning);
  EXPECT_TRUE(onlyOk);
  EXPECT_EQ(shown.count(), 1);
  EXPECT_EQ(Dialog::constructed, 0);
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_EQ(test_support::OpenDescriptors(), descriptorsBefore);
  EXPECT_FALSE(this->m_directory.HasPending());
}

// The program on the command line: --help and --version with no window, and
// one clear line instead of Qt's abort where no display is to be had.
TYPED_TEST_P(ClientDialogTest, CommandLineAnswersWithoutAWindow) {
  const std::string name = TypeParam::kName;
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    const char* display;  // "" : none
    int status;
    std::string output;
    std::string errors;
  };
  const Row rows[] = {
      {.name = "help", .arguments = {"--help"}, .display = "", .status = 0,
       .output = "Usage: " + name + " [--help] [--version] [Qt options]\n" + TypeParam::kSummary +
                 "\n\n  --help     show this help and exit\n"
                 "  --version  show the version and exit\n",
       .errors = ""},
      {.name = "version", .arguments = {"--version"}, .display = "", .status = 0,
       .output = name + " 1.0.0.1\n", .errors = ""},
      {.name = "no display", .arguments = {}, .display = "", .status = 1, .output = "",
       .errors = name + ": cannot open its window: no display (DISPLAY is not set)\n"},
      {.name = "display that does not answer", .arguments = {}, .display = ":93", .status = 1,
       .output = "", .errors = name + ": cannot open its window: display :93 does not answer\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv{test_support::BuiltProgram(TypeParam::kProgram)};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    const test_support::Finished run = test_support::RunToEnd(
        {.argv = argv,
         .environment = {"QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=",
                         std::string("DISPLAY=") + row.display}},
        20s);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.output, row.output);
    EXPECT_EQ(run.errors, row.errors);
  }
}

REGISTER_TYPED_TEST_SUITE_P(ClientDialogTest, EventLogShowsTheResolveFlow,
                            ReplyIsLoggedAndTheWaitOverBeforeTheConnect,
                            CommandLineAnswersWithoutAWindow,
                            FailedBroadcastIsLoggedAsTheDialogSaysAndAReplyStillCounts,
                            SocketsThatCannotBePreparedEndItBeforeAnyWindow,
                            RunEndsWithDoneAndClosesDirectoryThenServer,
                            SocketStartUpFailureShowsOneBoxAndNoDialog);

}  // namespace client_dialog_test
