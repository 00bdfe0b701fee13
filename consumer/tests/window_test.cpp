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
#include "test_support/socket_faults.h"

namespace ostrum_test {
namespace {

// An id of -1 marks a label, which the test finds by its text; the others are looked up by id.
// Position and size are dialog units, not pixels.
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

// Each control where the template puts it, of its kind and with its text, on
// the real window: the dialog's 365 x 161 units give one unit each way.
TEST_F(OstrumTest, ControlsSitWhereTheTemplatePutsThem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  QDialog* window = dlg->GetWindow();
  ASSERT_NE(window, nullptr);
  // The scale comes from the window's real size, so the test holds for whatever font the dialog
  // was sized with. A window 730 pixels wide gives a unit of 2.0, and Done, at x 40, is then
  // expected at pixel 80.
  const double unitX = window->width() / 365.0;
  const double unitY = window->height() / 161.0;
  // A collapsed window stops the test here, before positions scaled from a tiny size could agree
  // within the 1.5 pixel tolerance.
  ASSERT_GT(unitX, 1.0);
  ASSERT_GT(unitY, 1.0);
  const QList<QLabel*> labels = window->findChildren<QLabel*>();
  // As many labels as kLayout has StaticText rows. Their texts differ, so once each row has found
  // its label there is no stray one left.
  ASSERT_EQ(labels.size(), 3);
  for (const ExpectedControl& e : kLayout) {
    SCOPED_TRACE(std::to_string(e.id) + " (" + e.text + ")");
    QWidget* widget = nullptr;
    std::string text;
    if (e.kind == ControlKind::StaticText) {
      for (QLabel* label : labels) {
        if (label->text() == e.text) widget = label;
      }
      // The widget stays null when no label carries the text, and its geometry is read further
      // down.
      ASSERT_NE(widget, nullptr);
      text = e.text;
    } else {
      widget = dlg->GetDlgItem(e.id)->GetWidget();
      text = dlg->GetDlgItem(e.id)->GetWindowText();
    }
    switch (e.kind) {
      // qobject_cast gives null for a widget of another class, so the comparison checks the kind
      // of control.
      case ControlKind::PushButton: EXPECT_NE(qobject_cast<QPushButton*>(widget), nullptr); break;
      case ControlKind::ListBox: EXPECT_NE(qobject_cast<QListWidget*>(widget), nullptr); break;
      case ControlKind::EditBox: EXPECT_NE(qobject_cast<QLineEdit*>(widget), nullptr); break;
      default: break;
    }
    // The list box has no caption to compare. The edit boxes are compared with "", so they must
    // start out empty.
    if (e.kind != ControlKind::ListBox) {
      EXPECT_EQ(text, e.text);
    }
    const QRect r = widget->geometry();
    // Pixels are whole numbers and scaled units are not: at 1.75 pixels a unit, x 163 comes to
    // 285.25. The tolerance takes up that rounding.
    EXPECT_NEAR(r.x(), e.x * unitX, 1.5);
    EXPECT_NEAR(r.y(), e.y * unitY, 1.5);
    EXPECT_NEAR(r.width(), e.cx * unitX, 1.5);
    EXPECT_NEAR(r.height(), e.cy * unitY, 1.5);
  }
  // The event log shows no horizontal scroll bar: a long line is cut at the edge.
  auto* list = qobject_cast<QListWidget*>(dlg->GetDlgItem(1000)->GetWidget());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // Sorting would lose the order in which lines were logged, which the tests rely on when they
  // compare the whole log or its last line.
  EXPECT_FALSE(list->isSortingEnabled());
}

TEST_F(OstrumTest, WindowShowsTheTemplate) {
  ASSERT_NO_FATAL_FAILURE(Open());
  QDialog* window = dlg->GetWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle().toStdString(), "Ostrum   ***CONSUMER***");
  EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowSystemMenuHint);

  for (const int id : {2, 1001, 1003, 1004}) {
    auto* button = qobject_cast<QPushButton*>(dlg->GetDlgItem(id)->GetWidget());
    ASSERT_NE(button, nullptr) << id;
    // Qt makes push buttons in a dialog autoDefault unless told otherwise, and Enter in a value
    // box would then click one of them. kEndCases needs that key to end the dialog with IDOK
    // instead.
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
  // The comparison is ordered, so the labels must also come in template order.
  EXPECT_EQ(labels, (std::vector<std::string>{"Event log (Diagnostic)", "Temperature", "Humidity"}));

  // Tab order is template order, starting from Done.
  std::vector<int> tabOrder;
  QWidget* w = dlg->GetDlgItem(2)->GetWidget();
  // The focus chain is a ring that starts and ends at Done, hence the test after the step. The
  // limit of 20 ids stops the walk if it keeps finding controls without coming back to Done.
  do {
    if (w->focusPolicy() & Qt::TabFocus) {
      bool ok = false;
      // The id is the number after "control" in the object name, so "control1001" gives 1001. A
      // tab stop whose name has no number there, such as a part Qt made itself, leaves ok false
      // and is passed over.
      const int id = w->objectName().mid(static_cast<int>(std::strlen("control"))).toInt(&ok);
      if (ok) tabOrder.push_back(id);
    }
    w = w->nextInFocusChain();
  } while (w != dlg->GetDlgItem(2)->GetWidget() && tabOrder.size() < 20);
  EXPECT_EQ(tabOrder, (std::vector<int>{2, 1000, 1001, 1003, 1004, 1005, 1006}));

  // Buttons sit left of the log, each value box right of its label.
  const QRect log = dlg->GetDlgItem(1000)->GetWidget()->geometry();
  for (const int id : {2, 1001, 1003, 1004, 1005, 1006}) {
    // In the template the widest button ends at 4 + 153 = 157 units and the value boxes at 116 +
    // 40 = 156, both short of the log's 163.
    EXPECT_LT(dlg->GetDlgItem(id)->GetWidget()->geometry().right(), log.left()) << id;
  }
}

// Open returns once the request has gone out and nobody answers it here, so this is the state
// before a connection: one log line and both subscribe buttons disabled.
TEST_F(OstrumTest, SetUpSendsTheRequestAndWaits) {
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(Log(), std::vector<std::string>{"Resolve message sent to Directory Service"});
  EXPECT_FALSE(Enabled(1001));
  EXPECT_FALSE(Enabled(1003));
  EXPECT_EQ(Text(1001), "Subscribe to Temperature Change events");
  EXPECT_EQ(Text(1003), "Subscribe to Humidity Change events");
  EXPECT_EQ(Text(1005), "");
  EXPECT_EQ(Text(1006), "");
  // Done, the first tab stop still enabled, holds the window's focus.
  EXPECT_EQ(dlg->GetWindow()->focusWidget(), dlg->GetDlgItem(2)->GetWidget());

  // The request has a fixed length of 50 bytes: 16 characters of text, then 34 zeros. Comparing
  // all of it also catches stray bytes in the padding.
  std::vector<std::uint8_t> expected(50, 0);
  std::memcpy(expected.data(), "RESOLVE:Event_NS", 16);
  EXPECT_EQ(request.bytes, expected);
  EXPECT_EQ(ntohs(request.sender.sin_port), 8002);
  EXPECT_EQ(ntohl(request.sender.sin_addr.s_addr), 0x7F000002u);

  // No answer: polling goes on and nothing more is logged.
  int polls = 0;
  // Counts the dialog's own receive calls. Two are needed, since the second shows that polling
  // went on after a look that found nothing. The callback refers to the local polls, so it has to
  // be removed before that goes out of scope.
  ws::fault::Watch(ws::fault::Call::Recvfrom, [&polls] { ++polls; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return polls >= 2; }));
  ws::fault::Clear();
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_FALSE(dlg->IsEnded());
}

TEST_F(OstrumTest, ClearEventLogEmptiesItAndAddsNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  // Makes sure there is something to clear; the three lines are those logged up to the connection.
  ASSERT_EQ(Log().size(), 3u);
  Click(1004);
  EXPECT_TRUE(Log().empty());
  // A second click, on a log that is already empty, must not add a line either.
  Click(1004);
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(Enabled(1001));
  EXPECT_TRUE(Enabled(1003));
  EXPECT_FALSE(dlg->IsEnded());

  // The log must still work after being cleared: one update gives exactly one line, with none of
  // the old ones back.
  server.SendRecord(MakeUpdate("HumidityChange", "41"));
  // The receive timer is stopped, so the Tick below is the one that reads the update. It must not
  // run before the bytes have arrived.
  WaitQueued(120);
  Tick();
  EXPECT_EQ(Log(), std::vector<std::string>{UpdateLine("HumidityChange", "41")});
}

// One way to act on the dialog: the control that gets the focus, the key pressed there and what
// must follow.
struct EndCase {
  const char* label;
  int focusId;
  Qt::Key key;  // Qt::Key_unknown: click Done instead
  // IDOK or IDCANCEL, or -1 when the dialog has to stay open.
  int result;
  // Ending also runs the set-up again, seen as a fourth log line and disabled subscribe buttons.
  bool setUpRepeats;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

// What Enter does depends on the focus: on a button it is a click, on the log or a value box it
// ends the dialog with IDOK. Escape gives the same result as Done.
const EndCase kEndCases[] = {
    {"DoneClicked", 2, Qt::Key_unknown, IDCANCEL, false},
    {"EscapeOnLog", 1000, Qt::Key_Escape, IDCANCEL, false},
    {"EnterOnDone", 2, Qt::Key_Return, IDCANCEL, false},
    {"EnterOnSubscribeButton", 1001, Qt::Key_Return, -1, false},
    {"EnterOnLog", 1000, Qt::Key_Return, IDOK, true},
    {"EnterOnValueBox", 1006, Qt::Key_Return, IDOK, true},
};

// gtest builds a new fixture for each row, so a dialog ended by one case is not carried into the
// next.
class OstrumEndTest : public OstrumTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(OstrumEndTest, EndsAsTheKeyOrButtonSays) {
  const EndCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  QWidget* focus = dlg->GetDlgItem(c.focusId)->GetWidget();
  focus->setFocus(Qt::OtherFocusReason);
  if (c.key == Qt::Key_unknown) {
    Click(2);
  } else {
    QTest::keyClick(focus, c.key);
  }

  // -1 is this table's own mark and no dialog result, so it is dealt with before the comparison
  // with GetResult.
  if (c.result == -1) {
    // Enter on a subscribe button clicks it, which does not end the dialog.
    EXPECT_FALSE(dlg->IsEnded());
    // Shows that the key reached the button; a dialog that ignored Enter would also still be open.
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
    // Ending with IDCANCEL leaves the window as it was: no further line, and the button still
    // enabled.
    EXPECT_EQ(log.size(), 3u);
    EXPECT_TRUE(Enabled(1001));
  }
}

// The label becomes the last part of the test's name, as in
// Ways/OstrumEndTest.EndsAsTheKeyOrButtonSays/DoneClicked. gtest wants these unique and without
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Ways, OstrumEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrum_test
