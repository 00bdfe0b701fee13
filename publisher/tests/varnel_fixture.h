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
#include <memory>
#include <string>
#include <vector>

#include "platform/winsock.h"
#include "publisher/tests/scripted_peers.h"
#include "publisher/varnel_dlg.h"

namespace varnel_test {

using namespace std::chrono_literals;

// Spins the event loop until pred holds or the time is up.
template <class Pred>
bool SpinUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = peers::Clock::now() + timeout;
  while (!pred()) {
    if (peers::Clock::now() >= end) return false;
    QTest::qWait(10);
  }
  return true;
}

class VarnelWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::fault::Clear();
    ASSERT_TRUE(m_directory.IsReady());
    ASSERT_TRUE(m_server.IsReady());
    m_dialog = std::make_unique<CVarnelDlg>();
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
    ASSERT_TRUE(SpinUntil([&] { return m_directory.RequestCount() >= 1; }));
    ASSERT_TRUE(m_directory.Reply("127.0.0.1", m_server.Port()));
    ASSERT_TRUE(SpinUntil([&] { return HasLine(kConnectedText); }));
    ASSERT_TRUE(SpinUntil([&] { return m_server.HasClient(); }));
    QTest::qWait(300);
  }

  CWnd* Control(int id) const { return m_dialog->GetDlgItem(id); }
  QWidget* Widget(int id) const {
    CWnd* control = Control(id);
    return control ? control->GetWidget() : nullptr;
  }
  CSliderCtrl* Slider(int id) const { return m_dialog->GetDlgItem<CSliderCtrl>(id); }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    CListBox* log = m_dialog->GetDlgItem<CListBox>(IDC_EVENT_LOG);
    if (log == nullptr) return lines;
    for (int i = 0; i < log->GetCount(); ++i) lines.push_back(log->GetText(i));
    return lines;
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
    return SpinUntil([&] { return m_server.RecordCount() >= count; }, 3000ms);
  }
  // Long enough for a repaint and its publish to have happened, if any.
  static void Settle() { QTest::qWait(500); }

  peers::DirectoryPeer m_directory;
  peers::EnsPeer m_server;
  std::unique_ptr<CVarnelDlg> m_dialog;
};

inline std::string TextField(const peers::Record& record, std::size_t offset) {
  const char* text = reinterpret_cast<const char*>(record.bytes.data() + offset);
  return std::string(text, ::strnlen(text, 50));
}
inline std::string EventName(const peers::Record& record) { return TextField(record, 1); }
inline std::string EventValue(const peers::Record& record) { return TextField(record, 51); }

}  // namespace varnel_test
