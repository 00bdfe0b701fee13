// Varnel's window as its template lays it out, checked on the real widgets.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <cmath>

#include "publisher/tests/varnel_fixture.h"

namespace varnel_test {
namespace {

using VarnelLayoutTest = VarnelWindowFixture;

// One row of the expected layout. The coordinates are checked for each row. The text serves as the
// lookup key and failure message for static labels only, so the captions in the button rows are
// not compared through this table.
struct ControlCase {
  int id;  // -1: a static text, found by its text
  const char* text;
  int x, y, cx, cy;  // dialog units
};

// The template's controls in their order.
const ControlCase kControls[] = {
    {IDCANCEL, "Done", 29, 133, 64, 14},
    {IDC_EVENT_LOG, "", 126, 16, 162, 139},
    {-1, "Event log (Diagnostic)", 172, 7, 71, 8},
    {IDC_CLEAR_EVENT_LOG, "Clear Event Log", 29, 105, 64, 14},
    {IDC_TEMPERATURE_SLIDER, "", 7, 29, 110, 15},
    {-1, "0          Temperature           100", 14, 17, 100, 8},
    {IDC_HUMIDITY_SLIDER, "", 7, 75, 110, 15},
    {-1, "0             Humidity               100", 13, 63, 100, 8},
};

// Matches the whole text, runs of spaces included, and returns the first hit among all
// descendants, or null when there is none, so callers check the result before using it.
QLabel* FindLabel(QWidget* window, const QString& text) {
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

TEST_F(VarnelLayoutTest, CaptionAndNoCloseBox) {
  QDialog* window = m_dialog->GetWindow();
  EXPECT_EQ(window->windowTitle().toStdString(), "Ostrum   ***PUBLISHER***");
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowSystemMenuHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
}

TEST_F(VarnelLayoutTest, ControlsHaveTheirKindsAndTexts) {
  // Neither button may be the default one: the closing tests expect Enter on the event log or a
  // slider to end the dialog with IDOK.
  for (int id : {IDCANCEL, IDC_CLEAR_EVENT_LOG}) {
    auto* button = qobject_cast<QPushButton*>(Widget(id));
    ASSERT_NE(button, nullptr) << id;
    EXPECT_FALSE(button->isDefault()) << id;
  }
  EXPECT_EQ(Control(IDCANCEL)->GetWindowText(), "Done");
  EXPECT_EQ(Control(IDC_CLEAR_EVENT_LOG)->GetWindowText(), "Clear Event Log");
  EXPECT_NE(m_dialog->GetDlgItem<CListBox>(IDC_EVENT_LOG), nullptr);
  ASSERT_NE(qobject_cast<QListWidget*>(Widget(IDC_EVENT_LOG)), nullptr);
  for (int id : {IDC_TEMPERATURE_SLIDER, IDC_HUMIDITY_SLIDER}) {
    ASSERT_NE(Slider(id), nullptr) << id;
    auto* slider = qobject_cast<QSlider*>(Widget(id));
    ASSERT_NE(slider, nullptr) << id;
    EXPECT_EQ(slider->orientation(), Qt::Horizontal);
    EXPECT_EQ(slider->tickPosition(), QSlider::NoTicks);
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 100);
    EXPECT_EQ(slider->value(), 50);
    // The fixture's directory answers only inside Connect(), which this test does not call, so the
    // sliders are still in their unconnected state.
    EXPECT_FALSE(slider->isEnabled());
  }
  for (const ControlCase& c : kControls) {
    if (c.id == -1) {
      EXPECT_NE(FindLabel(m_dialog->GetWindow(), c.text), nullptr) << c.text;
    }
  }
  // The three label texts in the table differ and each was looked up above, so a total of three
  // also rules out any extra label.
  EXPECT_EQ(m_dialog->GetWindow()->findChildren<QLabel*>().size(), 3);
}

// Positions and sizes in dialog units, through the window's own scale: the
// dialog's 295 x 162 units give one horizontal and one vertical unit.
TEST_F(VarnelLayoutTest, PositionsAndSizesFollowTheTemplate) {
  const QSize client = m_dialog->GetWindow()->size();
  // If the window were 590 pixels wide, one unit would be 2 pixels, and Done's x of 29 units would
  // be expected at 58, with 56.5 to 59.5 accepted.
  const double unitX = client.width() / 295.0;
  const double unitY = client.height() / 162.0;
  ASSERT_GT(unitX, 1.0);
  ASSERT_GT(unitY, 1.0);
  for (const ControlCase& c : kControls) {
    QWidget* widget = c.id == -1 ? FindLabel(m_dialog->GetWindow(), c.text) : Widget(c.id);
    ASSERT_NE(widget, nullptr) << c.text;
    const QRect r = widget->geometry();
    const std::string what = c.id == -1 ? c.text : std::to_string(c.id);
    // The tolerance absorbs the rounding of scaled units to whole pixels.
    EXPECT_NEAR(r.x(), c.x * unitX, 1.5) << what;
    EXPECT_NEAR(r.y(), c.y * unitY, 1.5) << what;
    EXPECT_NEAR(r.width(), c.cx * unitX, 1.5) << what;
    EXPECT_NEAR(r.height(), c.cy * unitY, 1.5) << what;
  }
}

TEST_F(VarnelLayoutTest, EventLogIsUnsortedWithOnlyAVerticalScrollBar) {
  auto* list = qobject_cast<QListWidget*>(Widget(IDC_EVENT_LOG));
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->isSortingEnabled());
  EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  CListBox* log = m_dialog->GetDlgItem<CListBox>(IDC_EVENT_LOG);
  // Index 0 already holds the line logged when the resolve request went out, so these two land at
  // 1 and 2. They are added in reverse alphabetical order so that a sorting list would swap them.
  log->AddString("zulu");
  log->AddString("alpha");
  // This line is far wider than the box, which gives a horizontal bar a reason to appear; the 40
  // lines after it overflow the height.
  log->AddString(std::string(300, 'W').c_str());
  for (int i = 0; i < 40; ++i) log->AddString("line");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->verticalScrollBar()->isVisible(); }));
  EXPECT_EQ(log->GetText(1), "zulu");
  EXPECT_EQ(log->GetText(2), "alpha");
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
  EXPECT_TRUE(list->verticalScrollBar()->isVisible());
  // New lines go to the end without scrolling the list to them.
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  EXPECT_EQ(log->GetText(log->GetCount() - 1), "line");
}

TEST_F(VarnelLayoutTest, FocusStartsOnDoneAndTabFollowsTemplateOrder) {
  EXPECT_EQ(QApplication::focusWidget(), Widget(IDCANCEL));
  ASSERT_NO_FATAL_FAILURE(Connect());  // the sliders take the focus only once enabled
  // Tab order is a cycle, so the walk needs a known starting point.
  Widget(IDCANCEL)->setFocus();
  std::vector<int> order;
  // Five presses for five focusable controls: the last must wrap round to Done.
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    CWnd* focused = nullptr;
    for (int id : {IDCANCEL, IDC_EVENT_LOG, IDC_CLEAR_EVENT_LOG, IDC_TEMPERATURE_SLIDER,
                   IDC_HUMIDITY_SLIDER}) {
      if (Widget(id) == QApplication::focusWidget()) focused = Control(id);
    }
    // Focus on a widget outside the list is recorded as 0, which matches no expected entry and so
    // fails the comparison.
    order.push_back(focused ? focused->GetDlgCtrlID() : 0);
  }
  const std::vector<int> expected{IDC_EVENT_LOG, IDC_CLEAR_EVENT_LOG, IDC_TEMPERATURE_SLIDER,
                                  IDC_HUMIDITY_SLIDER, IDCANCEL};
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace varnel_test
