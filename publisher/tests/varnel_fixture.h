// A real Varnel window, shown offscreen on host 127.0.0.2 of the test's
// private network, with a scripted Directory Service and ENS server beside it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/winsock.h"
#include "publisher/varnel_dlg.h"
#include "test_support/dialog_lines.h"
#include "test_support/expected_records.h"
#include "test_support/scripted_directory.h"
#include "test_support/scripted_ens_server.h"
#include "test_support/sockets.h"
#include "test_support/socket_faults.h"

namespace varnel_test {

using namespace std::chrono_literals;

// The window with its connection in reach of the tests.
class VarnelDialog : public CVarnelDlg {
 public:
  int ServerSocket() const { return m_locator.ServerSocket(); }
};

class VarnelWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::fault::Clear();
    m_dialog = std::make_unique<VarnelDialog>();
    ASSERT_FALSE(m_dialog->IsEnded()) << "the client's sockets could not be prepared";
    ASSERT_TRUE(m_dialog->Create());
    QDialog* window = m_dialog->GetWindow();
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }

  void TearDown() override {
    if (m_dialog) {
      m_dialog->DestroyWindow();
      m_dialog.reset();
    }
    ws::fault::Clear();
  }

  // Lets the directory answer with the scripted server, then waits until the
  // client is connected and the sliders have repainted enabled.
  void Connect() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return RequestCount() >= 1; }, 10000));
    m_directory.Answer(m_lastRequester, m_server.Address());
    ASSERT_TRUE(QTest::qWaitFor([&] { return HasLine("Connected to ENS server"); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.HasClient(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Control(IDC_TEMPERATURE_SLIDER)->IsWindowEnabled() && Control(IDC_HUMIDITY_SLIDER)->IsWindowEnabled(); },
        10000));
    ASSERT_NO_FATAL_FAILURE(Settle());
  }

  // Takes every waiting datagram; returns how many resolve requests came so far.
  int RequestCount() {
    while (const std::optional<test_support::Datagram> datagram = m_directory.Receive(0ms)) {
      if (!test_support::IsResolveRequest(*datagram)) continue;
      ++m_requests;
      m_lastRequester = datagram->sender;
    }
    return m_requests;
  }

  CWnd* Control(int id) const { return m_dialog->GetDlgItem(id); }
  QWidget* Widget(int id) const {
    CWnd* control = Control(id);
    return control ? control->GetWidget() : nullptr;
  }
  CSliderCtrl* Slider(int id) const { return m_dialog->GetDlgItem<CSliderCtrl>(id); }

  std::vector<std::string> LogLines() const {
    return test_support::ListLines(m_dialog->GetDlgItem<CListBox>(IDC_EVENT_LOG));
  }
  bool HasLine(const std::string& line) const {
    const auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // A key press as the user makes it, to the given control.
  void Press(int id, Qt::Key key) {
    QWidget* widget = Widget(id);
    ASSERT_NE(widget, nullptr);
    QTest::keyClick(widget, key);
  }

  // Enter or Escape to whatever has the keyboard focus.
  void PressOnFocus(Qt::Key key) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key);
  }

  bool WaitForRecords(std::size_t count) {
    return QTest::qWaitFor([&] { return m_server.RecordCount() >= count; }, 3000);
  }
  // Returns once every repaint asked for so far has been done (a slider
  // publishes, if at all, as it paints) and every byte it sent has reached
  // the scripted server and been taken there.
  void Settle() {
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return test_support::AllAcknowledged(m_dialog->ServerSocket()) && m_server.Caught(); }, 10000));
  }

  test_support::ScriptedDirectory m_directory;
  int m_requests = 0;
  sockaddr_in m_lastRequester{};
  test_support::ScriptedEnsServer m_server;
  std::unique_ptr<VarnelDialog> m_dialog;
};

inline std::string TextField(const test_support::ReceivedRecord& record, std::size_t offset) {
  const char* text = reinterpret_cast<const char*>(record.bytes.data() + offset);
  return std::string(text, ::strnlen(text, 50));
}
inline std::string EventName(const test_support::ReceivedRecord& record) { return TextField(record, 1); }
inline std::string EventValue(const test_support::ReceivedRecord& record) { return TextField(record, 51); }

}  // namespace varnel_test
