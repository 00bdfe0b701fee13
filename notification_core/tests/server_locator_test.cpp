// The server locator in a real (offscreen) dialog, against scripted peers on
// loopback in the test's own network namespace. The test runs as host 2, so
// the client binds 127.0.0.2:8002; the scripted Directory Service listens on
// 0.0.0.0:8008 and the scripted ENS server on 127.0.0.1.
#include "notification_core/server_locator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "notification_core/client_app.h"
#include "notification_core/wire_records.h"
#include "platform/winsock.h"
#include "test_support/dialog_lines.h"
#include "test_support/scripted_directory.h"
#include "test_support/scripted_ens_server.h"
#include "test_support/sockets.h"
#include "test_support/spin.h"

namespace {

using namespace std::chrono_literals;
using test_support::Address;
using test_support::BoundSocket;
using test_support::Bytes;
using test_support::BytesOf;
using test_support::Datagram;
using test_support::Dotted;
using test_support::Fd;
using test_support::LocalAddressOf;
using test_support::ScriptedDirectory;
using test_support::ScriptedEnsServer;
using test_support::SpinUntil;
using test_support::WaitReadable;
using Lines = std::vector<std::string>;

constexpr int kEventLogId = 1000;
constexpr int kConnectedButtonId = 1001;

const DialogTemplate& LocatorTemplate() {
  static const DialogTemplate dialogTemplate{
      900,
      "Locator",
      0, 0, 200, 120,
      "MS Shell Dlg",
      8,
      0,
      {
          {ControlKind::PushButton, IDCANCEL, "Done", 4, 100, 50, 14, WS_TABSTOP},
          {ControlKind::ListBox, kEventLogId, "", 60, 4, 136, 110,
           WS_BORDER | WS_VSCROLL | WS_TABSTOP},
          {ControlKind::PushButton, kConnectedButtonId, "Connected", 4, 4, 50, 14,
           WS_TABSTOP | WS_DISABLED},
      }};
  return dialogTemplate;
}

// The smallest deliverable: logs like Varnel and enables one button.
class LocatorDialog : public ServerLocator {
 public:
  LocatorDialog() : ServerLocator(LocatorTemplate()) {}

  ws::SOCKET DirectorySocket() const { return m_hDirectorySocket.Get(); }
  ws::SOCKET ServerSocket() const { return m_hServerSocket.Get(); }
  bool Connected() const { return m_bConnected; }
  int Polls() const { return m_nPolls; }
  const sockaddr_in& LocalAddress() const { return m_localAddress; }

  Lines LogLines() const { return test_support::ListLines(GetDlgItem<CListBox>(kEventLogId)); }
  bool ButtonEnabled() const { return GetDlgItem(kConnectedButtonId)->IsWindowEnabled(); }

 protected:
  void DoDataExchange(CDataExchange* /*pDX*/) override {
    m_pEventLog = GetDlgItem<CListBox>(kEventLogId);
    SendResolveRequest();
    m_nTimer = SetTimer(kResolveTimer, kTimerPeriodMs);
  }
  const MessageMap& GetMessageMap() const override {
    static const MessageMap messageMap = MessageMap().OnWmTimer(&LocatorDialog::OnTimer);
    return messageMap;
  }
  void OnResolveRequestSent(bool sent) override {
    Log(sent ? kResolveSentText : kResolveSendFailedText);
  }
  void OnServerConnected() override {
    Log(kConnectedText);
    m_bConnected = true;
    GetDlgItem(kConnectedButtonId)->EnableWindow(true);
  }

 private:
  void OnTimer(UINT_PTR id) {
    if (id != kResolveTimer) return;
    ++m_nPolls;
    PollResolveReply();
  }

  int m_nPolls = 0;
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

Bytes Reply(const char* dotted, std::uint32_t port) {
  in_addr ip{};
  inet_pton(AF_INET, dotted, &ip);
  return BytesOf(ens::MakeResolveReply(ip, port));
}

std::string ReplyLine(const char* dotted, std::uint32_t port) {
  return "Resolve reply received " + std::string(dotted) + ":" +
         std::to_string(static_cast<std::int32_t>(port));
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

// Ends a dialog that should never have opened, so that the test still ends.
class DialogGuard {
 public:
  explicit DialogGuard(CDialog& dlg) {
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [&dlg] { dlg.EndDialog(IDOK); });
    m_timer.start(3000);
  }

 private:
  QTimer m_timer;
};

class ServerLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ws::fault::Clear(); }
  void TearDown() override { ws::fault::Clear(); }

  // The directory socket of a started client: bound at construction, it
  // gets the request answered once Create has sent it.
  Datagram StartAndTakeRequest(LocatorDialog& dlg) {
    EXPECT_FALSE(dlg.IsEnded());
    EXPECT_TRUE(dlg.Create());
    return m_directory.Receive(2s).value_or(Datagram{});
  }
  std::uint32_t RefusingPort() const { return ntohs(LocalAddressOf(m_refusing.Get()).sin_port); }

  const sockaddr_in m_client = Address("127.0.0.2", kLocalUdpPort);
  ScriptedDirectory m_directory;
  ScriptedEnsServer m_ens;
  // Bound but never listening: a connect to it is refused.
  const Fd m_refusing = BoundSocket(SOCK_STREAM, Address("127.0.0.1", 0));
};

TEST_F(ServerLocatorTest, BroadcastsTheFiftyByteRequestFromItsOwnAddress) {
  LocatorDialog dlg;
  EXPECT_EQ(Dotted(dlg.LocalAddress().sin_addr), "127.0.0.2");
  const Datagram request = StartAndTakeRequest(dlg);

  Bytes expected(50, 0);
  std::memcpy(expected.data(), "RESOLVE:Event_NS", 16);
  EXPECT_EQ(request.bytes, expected);
  EXPECT_EQ(Dotted(request.sender.sin_addr), "127.0.0.2");
  EXPECT_EQ(ntohs(request.sender.sin_port), kLocalUdpPort);
  EXPECT_EQ(Dotted(request.destination), "255.255.255.255");
  EXPECT_EQ(dlg.LogLines(), Lines{kResolveSentText});
  EXPECT_FALSE(m_directory.HasPending()) << "the request is sent once";
}

// The log prints the whole 32-bit port; the connection uses its low 16 bits.
TEST_F(ServerLocatorTest, ConnectsToTheReplyAddressAndLowPortBits) {
  for (const std::uint32_t highBits : {0x00000000u, 0x00010000u, 0xFFFF0000u}) {
    // A server of its own for each client, which it accepts.
    ScriptedEnsServer server;
    const std::uint32_t announced = highBits | server.Port();
    SCOPED_TRACE(announced);
    ws::fault::Clear();
    LocatorDialog dlg;
    ASSERT_FALSE(StartAndTakeRequest(dlg).bytes.empty());
    const ws::SOCKET directorySocket = dlg.DirectorySocket();
    m_directory.Send(m_client, Reply("127.0.0.1", announced));
    ASSERT_TRUE(SpinUntil([&] { return dlg.LogLines().size() == 3; }));

    EXPECT_EQ(dlg.LogLines(),
              (Lines{kResolveSentText, ReplyLine("127.0.0.1", announced), kConnectedText}));
    EXPECT_TRUE(dlg.Connected());
    EXPECT_TRUE(dlg.ButtonEnabled());

    // The server holds the client's connection, from the client's TCP socket.
    ASSERT_TRUE(server.Accept(1000ms));
    EXPECT_EQ(server.ClientAddress().sin_port, LocalAddressOf(dlg.ServerSocket()).sin_port);

    EXPECT_EQ(ws::fault::ClosedSockets(), std::vector<ws::SOCKET>{directorySocket});
    EXPECT_EQ(dlg.DirectorySocket(), ws::INVALID_SOCKET);
  }
}

// Where the datagrams go, and what the client must show after them.
enum class Target { EnsServer, Refusing };
const std::string kGood = "good reply";
const std::string kPortZero("\x7f\x00\x00\x01\x00\x00\x00\x00", 8);

struct FlowCase {
  const char* name;
  // Sent in one go; kGood stands for a good reply naming the target.
  std::vector<std::string> datagrams;
  Target target;
  bool connects;
  bool replyLogged;
  bool connectFailed;
  bool directoryOpen;  // once the flow has settled
  bool serverOpen;
  bool stillPolling;
  bool goodReplyUnread;  // still waiting in the socket
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class ServerLocatorFlowTest : public ServerLocatorTest,
                              public ::testing::WithParamInterface<FlowCase> {};

TEST_P(ServerLocatorFlowTest, SettlesAsTheStateTableSays) {
  const FlowCase& c = GetParam();
  const std::uint32_t port = c.target == Target::EnsServer ? m_ens.Port() : RefusingPort();
  std::optional<LocatorDialog> dlg;
  dlg.emplace();
  ASSERT_FALSE(StartAndTakeRequest(*dlg).bytes.empty());
  const ws::SOCKET directorySocket = dlg->DirectorySocket();
  const ws::SOCKET serverSocket = dlg->ServerSocket();

  for (const std::string& datagram : c.datagrams) {
    m_directory.Send(m_client, datagram == kGood ? Reply("127.0.0.1", port)
                                                 : Bytes(datagram.begin(), datagram.end()));
  }

  // Wait for the outcome (or, where nothing shows, the first tick, which
  // takes the first datagram), then watch a few more ticks.
  const std::size_t expectedLines = 1 + c.replyLogged + c.connects + c.connectFailed;
  if (expectedLines > 1) {
    ASSERT_TRUE(SpinUntil([&] { return dlg->LogLines().size() == expectedLines; }));
  } else {
    ASSERT_TRUE(SpinUntil([&] { return dlg->Polls() >= 1; }));
  }
  const int polls = dlg->Polls();
  QTest::qWait(static_cast<int>(kTimerPeriodMs) * 3);
  EXPECT_EQ(dlg->Polls() > polls, c.stillPolling) << "polls " << polls << " -> " << dlg->Polls();

  Lines expected{kResolveSentText};
  if (c.replyLogged) expected.push_back(ReplyLine("127.0.0.1", port));
  if (c.connects) expected.push_back(kConnectedText);
  if (c.connectFailed) expected.push_back(kConnectFailedText);
  EXPECT_EQ(dlg->LogLines(), expected);
  EXPECT_EQ(dlg->Connected(), c.connects);
  EXPECT_EQ(dlg->ButtonEnabled(), c.connects);
  EXPECT_EQ(dlg->DirectorySocket() != ws::INVALID_SOCKET, c.directoryOpen);
  EXPECT_EQ(dlg->ServerSocket() != ws::INVALID_SOCKET, c.serverOpen);
  if (c.goodReplyUnread) {
    std::uint8_t peek[16];
    EXPECT_EQ(::recv(directorySocket, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 8);
  }

  // Closed so far: the directory socket with the reply, the server socket
  // with a failed connect; at the end each socket once, directory first.
  std::vector<ws::SOCKET> closedSoFar;
  if (!c.directoryOpen) closedSoFar.push_back(directorySocket);
  if (!c.serverOpen) closedSoFar.push_back(serverSocket);
  EXPECT_EQ(ws::fault::ClosedSockets(), closedSoFar);
  dlg.reset();
  EXPECT_EQ(ws::fault::ClosedSockets(), (std::vector<ws::SOCKET>{directorySocket, serverSocket}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ServerLocatorFlowTest,
    ::testing::Values(
        // name, datagrams, target,
        //   connects, replyLogged, connectFailed, directoryOpen, serverOpen, polling, unread
        FlowCase{"NoReply", {}, Target::EnsServer,  //
                 false, false, false, true, true, true, false},
        FlowCase{"GoodReply", {kGood}, Target::EnsServer,  //
                 true, true, false, false, true, false, false},
        FlowCase{"FiveBytesStall", {"12345", kGood}, Target::EnsServer,  //
                 false, false, false, true, true, false, true},
        FlowCase{"NineBytesThenGood", {"123456789", kGood}, Target::EnsServer,  //
                 true, true, false, false, true, false, false},
        FlowCase{"EmptyThenGood", {"", kGood}, Target::EnsServer,  //
                 true, true, false, false, true, false, false},
        FlowCase{"PortZero", {kPortZero}, Target::EnsServer,  //
                 false, false, false, false, true, false, false},
        FlowCase{"ConnectRefused", {kGood}, Target::Refusing,  //
                 false, true, true, false, false, false, false}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

TEST_F(ServerLocatorTest, ConnectFailureIsOneEntryWithItsLineFeeds) {
  LocatorDialog dlg;
  ASSERT_FALSE(StartAndTakeRequest(dlg).bytes.empty());
  m_directory.Send(m_client, Reply("127.0.0.1", RefusingPort()));
  ASSERT_TRUE(SpinUntil([&] { return dlg.LogLines().size() == 3; }));
  EXPECT_EQ(dlg.LogLines().back(),
            "Connect failed !\n\nIs server address correct ?\nIs port correct ?\nIs server "
            "running ?");
}

// Every construction step that can fail, failed for real through the layer.
struct ConstructionFault {
  const char* name;
  ws::fault::Call call;
  int code;
  int skip;
  std::size_t socketsCreated;
};

void PrintTo(const ConstructionFault& c, std::ostream* os) { *os << c.name; }

class ServerLocatorConstructionTest : public ServerLocatorTest,
                                      public ::testing::WithParamInterface<ConstructionFault> {};

TEST_P(ServerLocatorConstructionTest, EndsWithCancelBeforeAnyWindowAndLeaksNothing) {
  const ConstructionFault& c = GetParam();
  const int descriptorsBefore = OpenDescriptors();
  ShownWindows shown;
  {
    ws::fault::Arm(c.call, c.code, 1, c.skip);
    LocatorDialog dlg;
    const DialogGuard guard(dlg);
    EXPECT_TRUE(dlg.IsEnded());
    EXPECT_EQ(dlg.GetResult(), IDCANCEL);
    EXPECT_EQ(dlg.DirectorySocket(), ws::INVALID_SOCKET);
    EXPECT_EQ(dlg.ServerSocket(), ws::INVALID_SOCKET);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    EXPECT_EQ(ws::fault::ClosedSockets().size(), c.socketsCreated);
    for (const ws::SOCKET s : ws::fault::ClosedSockets()) EXPECT_NE(s, ws::INVALID_SOCKET);

    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.GetWindow(), nullptr);
  }
  EXPECT_EQ(shown.count(), 0);
  EXPECT_EQ(ws::fault::ClosedSockets().size(), c.socketsCreated) << "closed twice";
  EXPECT_FALSE(m_directory.HasPending()) << "no request without a window";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ServerLocatorConstructionTest,
    ::testing::Values(
        ConstructionFault{"UdpSocket", ws::fault::Call::Socket, ws::WSAEMFILE, 0, 0},
        ConstructionFault{"NonBlocking", ws::fault::Call::Ioctlsocket, ws::WSAENOTSOCK, 0, 1},
        ConstructionFault{"Broadcast", ws::fault::Call::Setsockopt, ws::WSAENOPROTOOPT, 0, 1},
        ConstructionFault{"TcpSocket", ws::fault::Call::Socket, ws::WSAENOBUFS, 1, 1},
        ConstructionFault{"HostLookup", ws::fault::Call::HostLookup, ws::WSAHOST_NOT_FOUND, 0, 2},
        ConstructionFault{"Bind", ws::fault::Call::Bind, ws::WSAEADDRNOTAVAIL, 0, 2}),
    [](const ::testing::TestParamInfo<ConstructionFault>& info) { return info.param.name; });

TEST_F(ServerLocatorTest, SecondClientOnTheSameAddressEndsSilently) {
  LocatorDialog first;
  ASSERT_FALSE(first.IsEnded());
  ShownWindows shown;
  {
    LocatorDialog second;
    const DialogGuard guard(second);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEADDRINUSE);
    EXPECT_TRUE(second.IsEnded());
    EXPECT_EQ(second.GetResult(), IDCANCEL);
    EXPECT_EQ(second.DoModal(), IDCANCEL);
    EXPECT_EQ(ws::fault::ClosedSockets().size(), 2u);
  }
  EXPECT_EQ(shown.count(), 0) << "no window and no message box";
  EXPECT_EQ(ws::fault::ClosedSockets().size(), 2u);

  // The first one is untouched and still works.
  ASSERT_FALSE(StartAndTakeRequest(first).bytes.empty());
  EXPECT_EQ(first.LogLines(), Lines{kResolveSentText});
}

// The set-up runs again on the way to IDOK. By then the directory socket is
// closed and its number may belong to another socket: nothing may use it.
TEST_F(ServerLocatorTest, SetUpAgainAfterTheReplyUsesNoClosedSocket) {
  LocatorDialog dlg;
  ASSERT_FALSE(StartAndTakeRequest(dlg).bytes.empty());
  const ws::SOCKET directorySocket = dlg.DirectorySocket();
  m_directory.Send(m_client, Reply("127.0.0.1", m_ens.Port()));
  ASSERT_TRUE(SpinUntil([&] { return dlg.Connected(); }));
  ASSERT_TRUE(m_ens.Accept(1000ms));

  // A decoy on the freed descriptor number, allowed to broadcast and with
  // a datagram waiting: a stale send or receive would show on it.
  const Fd decoy = BoundSocket(SOCK_DGRAM, Address("127.0.0.2", 0));
  int decoyFd = decoy.Get();
  if (decoyFd != directorySocket && ::fcntl(directorySocket, F_GETFD) == -1) {
    decoyFd = ::dup3(decoy.Get(), directorySocket, O_CLOEXEC);
  }
  ASSERT_EQ(decoyFd, directorySocket) << "the number went to something else";
  const int on = 1;
  ASSERT_EQ(::setsockopt(decoyFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  m_directory.Send(LocalAddressOf(decoyFd), Reply("127.0.0.1", m_ens.Port()));
  ASSERT_TRUE(WaitReadable(decoyFd, 1000ms));

  const std::size_t closedBefore = ws::fault::ClosedSockets().size();
  dlg.UpdateData(true);
  const int polls = dlg.Polls();
  QTest::qWait(static_cast<int>(kTimerPeriodMs) * 4);

  EXPECT_GT(dlg.Polls(), polls) << "the resolve timer runs again";
  EXPECT_EQ(dlg.LogLines(), (Lines{kResolveSentText, ReplyLine("127.0.0.1", m_ens.Port()),
                                   kConnectedText, kResolveSendFailedText}));
  EXPECT_FALSE(m_directory.HasPending()) << "a request went out on another socket";
  std::uint8_t peek[16];
  EXPECT_EQ(::recv(decoyFd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 8)
      << "another socket's datagram was read";
  EXPECT_EQ(ws::fault::ClosedSockets().size(), closedBefore);
  EXPECT_TRUE(dlg.Connected());
  if (decoyFd != decoy.Get()) ::close(decoyFd);
}

TEST_F(ServerLocatorTest, SendFailureIsLoggedAndPollingStartsAnyway) {
  ws::fault::Arm(ws::fault::Call::Sendto, ws::WSAENETUNREACH, 1);
  LocatorDialog dlg;
  ASSERT_TRUE(dlg.Create());
  ASSERT_TRUE(SpinUntil([&] { return dlg.Polls() >= 2; }));
  EXPECT_EQ(dlg.LogLines(), Lines{kResolveSendFailedText});
  EXPECT_FALSE(m_directory.HasPending());

  // A reply still counts, whoever it came from.
  m_directory.Send(m_client, Reply("127.0.0.1", m_ens.Port()));
  ASSERT_TRUE(SpinUntil([&] { return dlg.Connected(); }));
}

class CountingDialog : public LocatorDialog {
 public:
  CountingDialog() { ++constructed; }
  static inline int constructed = 0;
};

class TestApp : public CWinApp {};

// The whole run as the programs make it: modal loop, reply, connect, Done.
TEST_F(ServerLocatorTest, ClientRunEndsWithDoneAndClosesDirectoryThenServer) {
  TestApp app;
  ws::SOCKET directorySocket = ws::INVALID_SOCKET;
  ws::SOCKET serverSocket = ws::INVALID_SOCKET;
  Lines log;
  bool answered = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* dlg = static_cast<LocatorDialog*>(app.m_pMainWnd);
    if (dlg == nullptr || dlg->GetWindow() == nullptr) return;
    if (!answered) {
      directorySocket = dlg->DirectorySocket();
      serverSocket = dlg->ServerSocket();
      const std::optional<Datagram> request = m_directory.Receive(0ms);
      if (!request || request->bytes.size() != sizeof(ens::ResolveRequest)) return;
      m_directory.Send(m_client, Reply("127.0.0.1", m_ens.Port()));
      answered = true;
    } else if (dlg->Connected()) {
      log = dlg->LogLines();
      dlg->SendCommand(IDCANCEL);  // the Done button
    }
  });
  driver.start(20);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&app] {
    if (app.m_pMainWnd != nullptr) app.m_pMainWnd->EndDialog(IDOK);
  });
  guard.start(10000);

  EXPECT_FALSE(RunClientInstance<LocatorDialog>(app));
  driver.stop();

  EXPECT_EQ(log, (Lines{kResolveSentText, ReplyLine("127.0.0.1", m_ens.Port()), kConnectedText}));
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_EQ(ws::fault::ClosedSockets(), (std::vector<ws::SOCKET>{directorySocket, serverSocket}));
}

TEST_F(ServerLocatorTest, SocketStartUpFailureShowsOneBoxAndNoDialog) {
  TestApp app;
  ws::fault::Arm(ws::fault::Call::SocketStartup, ws::WSAVERNOTSUPPORTED, 1);
  ShownWindows shown;
  const int descriptorsBefore = OpenDescriptors();
  std::string text;
  bool hadOkButton = false;
  QTimer finder;
  QObject::connect(&finder, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    text = box->text().toStdString();
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    hadOkButton = box->button(QMessageBox::Ok) != nullptr && box->buttons().size() == 1;
    box->accept();
  });
  finder.start(20);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  guard.start(5000);

  CountingDialog::constructed = 0;
  EXPECT_FALSE(RunClientInstance<CountingDialog>(app));
  finder.stop();

  EXPECT_EQ(text, "Windows sockets initialization failed.");
  EXPECT_TRUE(hadOkButton);
  EXPECT_EQ(shown.count(), 1);
  EXPECT_EQ(CountingDialog::constructed, 0);
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  EXPECT_FALSE(m_directory.HasPending());
}

}  // namespace
