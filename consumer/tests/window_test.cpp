// Dialog 102 as the user meets it: layout, set-up, Clear Event Log and the
// ways the dialog ends.
#include <gtest/gtest.h>

#include <ostream>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest/QTest>
#include <cstring>

#include "consumer/tests/ostrum_fixture.h"

namespace ostrum_test {
namespace {

struct ExpectedControl {
  ControlKind kind;
  int id;
  const char* text;
  int x, y, cx, cy;
};

// The layout in dialog units, in template (= tab) order.
const ExpectedControl kLayout[] = {
    {ControlKind::PushButton, 2, "Done", 40, 140, 75, 14},
    {ControlKind::ListBox, 1000, "", 163, 15, 196, 139},
    {ControlKind::StaticText, -1, "Event log (Diagnostic)", 216, 6, 71, 8},
    {ControlKind::PushButton, 1001, "Subscribe to Temperature Change events", 4, 14, 153, 14},
    {ControlKind::PushButton, 1003, "Subscribe to Humidity Change events", 4, 65, 153, 14},
    {ControlKind::PushButton, 1004, "Clear Event Log", 40, 117, 75, 14},
    {ControlKind::StaticText, -1, "Temperature", 63, 38, 42, 8},
    {ControlKind::StaticText, -1, "Humidity", 70, 90, 28, 8},
    {ControlKind::EditBox, 1005, "", 116, 37, 40, 14},
    {ControlKind::EditBox, 1006, "", 116, 88, 40, 14},
};

TEST(OstrumTemplate, MatchesDialog102) {
  const DialogTemplate& t = OstrumDialogTemplate();
  EXPECT_EQ(t.id, 102);
  EXPECT_STREQ(t.caption, "Ostrum   ***CONSUMER***");
  EXPECT_EQ((std::array{t.x, t.y, t.cx, t.cy}), (std::array{0, 0, 365, 161}));
  EXPECT_STREQ(t.fontName, "MS Shell Dlg");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(t.style & WS_SYSMENU, 0u) << "no system menu, no close box";

  ASSERT_EQ(t.controls.size(), std::size(kLayout));
  for (std::size_t i = 0; i < t.controls.size(); ++i) {
    const ControlTemplate& c = t.controls[i];
    const ExpectedControl& e = kLayout[i];
    SCOPED_TRACE("control " + std::to_string(i) + " (" + e.text + ")");
    EXPECT_EQ(c.kind, e.kind);
    EXPECT_EQ(c.id, e.id);
    EXPECT_STREQ(c.text, e.text);
    EXPECT_EQ((std::array{c.x, c.y, c.cx, c.cy}), (std::array{e.x, e.y, e.cx, e.cy}));
    EXPECT_EQ(c.style & WS_DISABLED, 0u);
    EXPECT_EQ(c.style & BS_DEFPUSHBUTTON, 0u);
    EXPECT_EQ(c.style & ES_READONLY, 0u);
    EXPECT_EQ(c.style & LBS_SORT, 0u);
    const bool tabStop = e.kind != ControlKind::StaticText;
    EXPECT_EQ((c.style & WS_TABSTOP) != 0, tabStop);
    if (e.kind == ControlKind::EditBox) {
      EXPECT_EQ(c.style & (WS_EX_RIGHT | ES_AUTOHSCROLL | WS_BORDER),
                WS_EX_RIGHT | ES_AUTOHSCROLL | WS_BORDER);
    }
    if (e.kind == ControlKind::ListBox) {
      EXPECT_EQ(c.style & (WS_VSCROLL | WS_BORDER), WS_VSCROLL | WS_BORDER);
      EXPECT_EQ(c.style & WS_HSCROLL, 0u) << "a long line is cut at the edge";
    }
  }
}

TEST_F(OstrumTest, WindowShowsTheTemplate) {
  Open();
  QDialog* window = dlg->GetWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle().toStdString(), "Ostrum   ***CONSUMER***");
  EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowSystemMenuHint);

  for (const int id : {2, 1001, 1003, 1004}) {
    auto* button = qobject_cast<QPushButton*>(dlg->GetDlgItem(id)->GetWidget());
    ASSERT_NE(button, nullptr) << id;
    EXPECT_FALSE(button->isDefault()) << id;
    EXPECT_FALSE(button->autoDefault()) << id;
  }
  EXPECT_NE(qobject_cast<QListWidget*>(dlg->GetDlgItem(1000)->GetWidget()), nullptr);
  for (const int id : {1005, 1006}) {
    auto* edit = qobject_cast<QLineEdit*>(dlg->GetDlgItem(id)->GetWidget());
    ASSERT_NE(edit, nullptr) << id;
    EXPECT_TRUE(edit->alignment() & Qt::AlignRight) << id;
    EXPECT_FALSE(edit->isReadOnly()) << id;
    EXPECT_TRUE(edit->isEnabled()) << id;
    EXPECT_EQ(edit->text().toStdString(), "") << id;
  }

  std::vector<std::string> labels;
  for (const QLabel* label : window->findChildren<QLabel*>()) {
    labels.push_back(label->text().toStdString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Event log (Diagnostic)", "Temperature", "Humidity"}));

  // Tab order is template order, starting from Done.
  std::vector<int> tabOrder;
  QWidget* w = dlg->GetDlgItem(2)->GetWidget();
  do {
    if (w->focusPolicy() & Qt::TabFocus) {
      bool ok = false;
      const int id = w->objectName().mid(static_cast<int>(std::strlen("control"))).toInt(&ok);
      if (ok) tabOrder.push_back(id);
    }
    w = w->nextInFocusChain();
  } while (w != dlg->GetDlgItem(2)->GetWidget() && tabOrder.size() < 20);
  EXPECT_EQ(tabOrder, (std::vector<int>{2, 1000, 1001, 1003, 1004, 1005, 1006}));

  // Buttons sit left of the log, each value box right of its label.
  const QRect log = dlg->GetDlgItem(1000)->GetWidget()->geometry();
  for (const int id : {2, 1001, 1003, 1004, 1005, 1006}) {
    EXPECT_LT(dlg->GetDlgItem(id)->GetWidget()->geometry().right(), log.left()) << id;
  }
}

TEST_F(OstrumTest, SetUpSendsTheRequestAndWaits) {
  Open();
  EXPECT_EQ(Log(), std::vector<std::string>{"Resolve message sent to Directory Service"});
  EXPECT_FALSE(Enabled(1001));
  EXPECT_FALSE(Enabled(1003));
  EXPECT_EQ(Text(1001), "Subscribe to Temperature Change events");
  EXPECT_EQ(Text(1003), "Subscribe to Humidity Change events");
  EXPECT_EQ(Text(1005), "");
  EXPECT_EQ(Text(1006), "");
  // Done, the first tab stop still enabled, holds the window's focus.
  EXPECT_EQ(dlg->GetWindow()->focusWidget(), dlg->GetDlgItem(2)->GetWidget());

  std::vector<std::uint8_t> expected(50, 0);
  std::memcpy(expected.data(), "RESOLVE:Event_NS", 16);
  EXPECT_EQ(request.bytes, expected);
  EXPECT_EQ(ntohs(request.sender.sin_port), 8002);
  EXPECT_EQ(ntohl(request.sender.sin_addr.s_addr), 0x7F000002u);

  // No answer: polling goes on and nothing more is logged.
  QTest::qWait(600);
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_FALSE(dlg->IsEnded());
}

TEST_F(OstrumTest, ClearEventLogEmptiesItAndAddsNothing) {
  OpenConnected();
  ASSERT_EQ(Log().size(), 3u);
  Click(1004);
  EXPECT_TRUE(Log().empty());
  Click(1004);
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(Enabled(1001));
  EXPECT_TRUE(Enabled(1003));
  EXPECT_FALSE(dlg->IsEnded());

  server.SendRecord(MakeUpdate("HumidityChange", "41"));
  WaitQueued(120);
  Tick();
  EXPECT_EQ(Log(), std::vector<std::string>{UpdateLine("HumidityChange", "41")});
}

struct EndCase {
  const char* label;
  int focusId;
  Qt::Key key;  // Qt::Key_unknown: click Done instead
  int result;
  bool setUpRepeats;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

const EndCase kEndCases[] = {
    {"DoneClicked", 2, Qt::Key_unknown, IDCANCEL, false},
    {"EscapeOnLog", 1000, Qt::Key_Escape, IDCANCEL, false},
    {"EnterOnDone", 2, Qt::Key_Return, IDCANCEL, false},
    {"EnterOnSubscribeButton", 1001, Qt::Key_Return, -1, false},
    {"EnterOnLog", 1000, Qt::Key_Return, IDOK, true},
    {"EnterOnValueBox", 1006, Qt::Key_Return, IDOK, true},
};

class OstrumEndTest : public OstrumTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(OstrumEndTest, EndsAsTheKeyOrButtonSays) {
  const EndCase& c = GetParam();
  OpenConnected();
  QWidget* focus = dlg->GetDlgItem(c.focusId)->GetWidget();
  focus->setFocus(Qt::OtherFocusReason);
  if (c.key == Qt::Key_unknown) {
    Click(2);
  } else {
    QTest::keyClick(focus, c.key);
  }

  if (c.result == -1) {
    // Enter on a subscribe button clicks it, which does not end the dialog.
    EXPECT_FALSE(dlg->IsEnded());
    EXPECT_TRUE(dlg->TemperatureSubscribed());
    return;
  }
  EXPECT_TRUE(dlg->IsEnded());
  EXPECT_EQ(dlg->GetResult(), c.result);
  const std::vector<std::string> log = Log();
  if (c.setUpRepeats) {
    // The directory socket is closed by now, yet the line is logged as always.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log.back(), "Resolve message sent to Directory Service");
    EXPECT_FALSE(Enabled(1001));
    EXPECT_FALSE(Enabled(1003));
  } else {
    EXPECT_EQ(log.size(), 3u);
    EXPECT_TRUE(Enabled(1001));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, OstrumEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrum_test
