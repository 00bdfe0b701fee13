/*
 * Takes one dialog through its life for each test: Open creates it and keeps the resolve request
 * it sent, AnswerAndConnect replies to that request's sender and accepts the TCP connection that
 * follows, and the other helpers click, read the window or wait on the client's socket. Open has
 * to run first, because it creates the dialog the others dereference. Injected socket faults are
 * cleared before and after each test, so none carries over.
 */
#include "consumer/tests/ostrum_fixture.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <QtTest/QTest>
#include <QWidget>

#include "platform/winsock.h"
#include "test_support/dialog_lines.h"
#include "test_support/socket_faults.h"
#include "test_support/sockets.h"
#include "test_support/wait.h"

namespace ostrum_test {

void OstrumTest::SetUp() { ws::fault::Clear(); }

void OstrumTest::TearDown() {
  if (dlg) {
    dlg->DestroyWindow();
    dlg.reset();
  }
  ws::fault::Clear();
}

void OstrumTest::Open() {
  dlg = std::make_unique<OstrumDialog>();
  ASSERT_FALSE(dlg->IsEnded()) << "the dialog could not prepare its sockets";
  ASSERT_TRUE(dlg->Create());
  std::optional<Datagram> received = directory.Receive(2000ms);
  ASSERT_TRUE(received.has_value()) << "no resolve request";
  request = *received;
}

void OstrumTest::AnswerAndConnect(bool manualTicks) {
  directory.Answer(request.sender, server.Address());
  ASSERT_TRUE(QTest::qWaitFor([this] { return dlg->Connected(); }, 5000));
  if (manualTicks) dlg->KillTimer(kReceiveTimer);
  ASSERT_TRUE(server.Accept(2000ms));
}

std::vector<std::string> OstrumTest::Log() const {
  return test_support::ListLines(dlg->GetDlgItem<CListBox>(IDC_EVENT_LOG));
}

int OstrumTest::CountLines(const std::string& line) const {
  int count = 0;
  for (const std::string& l : Log()) count += l == line ? 1 : 0;
  return count;
}

std::string OstrumTest::Text(int id) const { return dlg->GetDlgItem(id)->GetWindowText(); }

bool OstrumTest::Enabled(int id) const { return dlg->GetDlgItem(id)->IsWindowEnabled(); }

void OstrumTest::Click(int id) {
  QTest::mouseClick(dlg->GetDlgItem(id)->GetWidget(), Qt::LeftButton);
}

void OstrumTest::WaitQueued(int bytes) {
  int queued = 0;
  // FIONREAD counts the queued bytes without taking them, so the tick that follows still finds
  // them all.
  const bool arrived = QTest::qWaitFor(
      [&] { return ::ioctl(dlg->ServerSocket(), FIONREAD, &queued) == 0 && queued >= bytes; }, 2000);
  ASSERT_TRUE(arrived) << "only " << queued << " of " << bytes << " bytes arrived";
}

void OstrumTest::WaitReadable() {
  ASSERT_TRUE(test_support::WaitReadable(dlg->ServerSocket(), 2s))
      << "the client's socket never became readable";
}

void OstrumTest::WaitForReset() {
  ASSERT_TRUE(test_support::WaitUntil(
      [this] {
        // The events mask is 0, yet poll still reports POLLERR, so unread data or an orderly end
        // of stream cannot pass for a reset.
        pollfd p{static_cast<int>(dlg->ServerSocket()), 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
      },
      2s))
      << "no reset came back";
}

}  // namespace ostrum_test
