// The dialog framework against real Qt widgets on the offscreen platform.
#include "platform/dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the dialog framework by building dialogs from in-memory templates and comparing the
// resulting Qt widgets, focus, keys, messages and timers with what the templates ask for. A global
// test environment holds the QApplication that the widgets need, so it exists before the first
// test body runs. Tests then create their own TestDialog, which records what the framework calls
// on it and lets a test inject code through onExchange and onTimer. Input is simulated on the
// widgets or left to the event loop, and the recorded vectors and counters are compared
// afterwards. Work that Qt queues, such as repaints and timer ticks, shows up in those records
// once events have been processed.
class QtEnvironment : public ::testing::Environment {
 public:
  // QApplication takes argc by reference and keeps using argv, so both must outlive it; as statics
  // they do, where plain locals would dangle once SetUp returned.
  void SetUp() override {
    static int argc = 1;
    static char name[] = "platform_tests";
    static char* argv[] = {name, nullptr};
    m_app = std::make_unique<QApplication>(argc, argv);
  }
  // Destroys the application while main is still running, rather than leaving it to static
  // destruction, when Qt's own globals may already be going away.
  void TearDown() override { m_app.reset(); }

 private:
  std::unique_ptr<QApplication> m_app;
};
// Registration happens during static initialization, before main runs the tests. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may delete kQt.
[[maybe_unused]] ::testing::Environment* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop for at least the given time, which lets a test show that something does not
// happen as well as that it does. The wait can overrun a little, so callers should not expect an
// exact count of timer ticks from it.
void ProcessEventsFor(int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Gives up the processor between rounds; with no events pending, processEvents returns at once
    // and the loop would otherwise spin.
    QTest::qSleep(1);
  }
}

constexpr int kLog = 1000, kClear = 1004, kSlider = 1005, kValue = 1006, kValueLabel = 1007, kOff = 1008;

// Shaped like the clients' windows: Done first, a list, buttons, a slider
// labelled from above, an edit box labelled from the left, a disabled button.
const DialogTemplate kTemplate{
    200, "Test   <b>dialog</b>", 0, 0, 200, 120, "MS Shell Dlg", 8, 0,
    {
        {ControlKind::PushButton, IDCANCEL, "Done", 10, 100, 50, 14, WS_TABSTOP},
        {ControlKind::ListBox, kLog, nullptr, 100, 16, 90, 90, WS_BORDER | WS_VSCROLL | WS_TABSTOP},
        {ControlKind::StaticText, -1, "Event log", 110, 6, 50, 8, WS_GROUP},
        {ControlKind::PushButton, kClear, "Clear", 10, 80, 50, 14, WS_TABSTOP},
        {ControlKind::Trackbar, kSlider, nullptr, 7, 29, 80, 15, WS_TABSTOP | TBS_NOTICKS},
        {ControlKind::StaticText, -1, "0  Temperature  100", 10, 17, 80, 8, WS_GROUP},
        {ControlKind::EditBox, kValue, "", 40, 50, 40, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | WS_EX_RIGHT},
        {ControlKind::StaticText, kValueLabel, "Value", 5, 52, 30, 8, 0},
        {ControlKind::PushButton, kOff, "Off", 10, 65, 50, 12, WS_TABSTOP | WS_DISABLED},
    }};

// The styles the first template leaves out.
const DialogTemplate kOtherStyles{
    201, "Other", 0, 0, 100, 60, "MS Shell Dlg", 8, WS_SYSMENU,
    {
        {ControlKind::ListBox, kLog, nullptr, 0, 0, 100, 40, WS_HSCROLL | LBS_SORT},
        {ControlKind::EditBox, kValue, "x", 0, 44, 40, 14, ES_READONLY},
        {ControlKind::Trackbar, kSlider, nullptr, 50, 44, 50, 15, 0},
    }};

// A dialog that logs framework calls instead of acting on them. The records accumulate over the
// life of the object, so tests either note a size beforehand or clear the vector before measuring.
class TestDialog : public CDialog {
 public:
  explicit TestDialog(const DialogTemplate& t = kTemplate) : CDialog(t) {}

  std::vector<bool> exchanges;  // m_bSaveAndValidate of each DoDataExchange
  // Runs inside DoDataExchange, and therefore both in set-up during Create or DoModal and in a
  // later UpdateData. A test that wants different behaviour in the two phases has to replace it in
  // between.
  std::function<void()> onExchange;
  int clears = 0, secondClears = 0, offClicks = 0;
  std::vector<NMHDR> customDraws;
  // Filled in step with customDraws: index i holds the slider position read while notification i
  // was being handled.
  std::vector<int> positionsAtDraw;
  std::vector<UINT_PTR> ticks;
  std::function<void(UINT_PTR)> onTimer;

  using CDialog::OnInitDialog;

  // Dereferences the result of GetDlgItem without a check, so the window must exist and the id
  // must belong to a control in the template.
  QWidget* Widget(int id) const { return GetDlgItem(id)->GetWidget(); }

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    // Recorded before the hook runs, so the call is on record even if the hook ends the dialog.
    // False stands for loading the controls, true for saving from them.
    exchanges.push_back(pDX->m_bSaveAndValidate);
    if (onExchange) onExchange();
  }
  const MessageMap& GetMessageMap() const override {
    // Built on the first call and shared by later instances, which works because the entries are
    // member function pointers and not bound to one object. kClear is entered twice on purpose:
    // the order of the two lines decides which handler gets the click.
    static const MessageMap map = MessageMap()
                                      .OnWmTimer(&TestDialog::OnTimer)
                                      .OnBnClicked(kClear, &TestDialog::OnClear)
                                      .OnBnClicked(kClear, &TestDialog::OnClearSecond)
                                      .OnBnClicked(kOff, &TestDialog::OnOff)
                                      .OnNotify(NM_CUSTOMDRAW, kSlider, &TestDialog::OnCustomDraw);
    return map;
  }

 private:
  void OnTimer(UINT_PTR id) {
    // Logged before the hook, so a hook that looks at ticks already finds the current tick in it;
    // the modal test relies on this to act on exactly the third tick.
    ticks.push_back(id);
    if (onTimer) onTimer(id);
  }
  void OnClear() { ++clears; }
  void OnClearSecond() { ++secondClears; }
  void OnOff() { ++offClicks; }
  void OnCustomDraw(NMHDR* header, LRESULT*) {
    customDraws.push_back(*header);
    // Reads the position now, during the notification, because by the time a test looks the slider
    // may have moved on.
    positionsAtDraw.push_back(GetDlgItem<CSliderCtrl>(kSlider)->GetPos());
  }
};

// Scales dialog units to pixels, rounding to nearest with halves away from zero. Computing in
// double keeps the fraction: Round(10, 5, 4) is 12.5 and gives 13, where integer division would
// give 12.
int Round(int dlu, int base, int divisor) {
  return static_cast<int>(std::lround(static_cast<double>(dlu) * base / divisor));
}

// ---------------------------------------------------------------- layout

TEST(DialogLayout, DialogUnitsFollowTheDialogFontMetrics) {
  for (const DialogTemplate* t : {&kTemplate, &kOtherStyles}) {
    SCOPED_TRACE(t->caption);
    TestDialog dlg(*t);
    ASSERT_TRUE(dlg.Create());
    QDialog* window = dlg.GetWindow();
    const QFontMetrics metrics(window->font());
    // The horizontal base is the average width of the 52 letters, rounded to a whole pixel:
    // letters 364 pixels wide in total give 7.
    const int baseX =
        Round(metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), 1, 52);
    const int baseY = metrics.height();
    // A horizontal unit is a quarter of baseX and a vertical one an eighth of baseY, so below
    // these limits a unit would be less than a pixel and neighbouring positions could fall
    // together.
    ASSERT_GE(baseX, 4);
    ASSERT_GE(baseY, 8);
    EXPECT_EQ(window->font().pointSize(), 8);

    // With a base of 6 by 13, for example, the 200 by 120 template becomes 300 by 195 pixels.
    // Equal minimum and maximum sizes below mean the user cannot resize the window.
    const QSize size(Round(t->cx, baseX, 4), Round(t->cy, baseY, 8));
    EXPECT_EQ(window->size(), size);
    EXPECT_EQ(window->minimumSize(), size);
    EXPECT_EQ(window->maximumSize(), size);
    const QList<QWidget*> children = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // The loop pairs widgets with template entries by index, so the counts must match first. An
    // extra direct child of the window would shift the pairs.
    ASSERT_EQ(children.size(), static_cast<qsizetype>(t->controls.size()));
    for (size_t i = 0; i < t->controls.size(); ++i) {
      const ControlTemplate& c = t->controls[i];
      QWidget* w = children[static_cast<qsizetype>(i)];
      EXPECT_EQ(w->objectName(), QStringLiteral("control%1").arg(c.id));
      // Position and size are rounded separately. Rounding the right edge and subtracting could
      // differ by a pixel, so the expectation has to follow the same order of steps.
      EXPECT_EQ(w->geometry(), QRect(Round(c.x, baseX, 4), Round(c.y, baseY, 8), Round(c.cx, baseX, 4),
                                     Round(c.cy, baseY, 8)))
          << c.id;
    }
  }
}

TEST(DialogLayout, TemplateStylesBecomeWidgetProperties) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  QDialog* window = dlg.GetWindow();
  // Runs of spaces and angle brackets must come through unchanged.
  EXPECT_EQ(window->windowTitle(), "Test   <b>dialog</b>");
  // kTemplate has no WS_SYSMENU, so the title bar has neither close button nor system menu;
  // kOtherStyles sets it and is checked for the opposite below.
  EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowTitleHint);

  auto* done = qobject_cast<QPushButton*>(dlg.Widget(IDCANCEL));
  ASSERT_NE(done, nullptr);
  // QPushButtons in a QDialog are autoDefault unless told otherwise, and Enter in another control
  // would then click one of them. The keyboard test expects IDOK in that case, so both properties
  // have to be off.
  EXPECT_FALSE(done->autoDefault());
  EXPECT_FALSE(done->isDefault());
  EXPECT_FALSE(dlg.Widget(kOff)->isEnabled());

  auto* log = qobject_cast<QListWidget*>(dlg.Widget(kLog));
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(log->isSortingEnabled());
  // A scroll bar style allows the bar when the content needs it; a missing style rules it out.
  // This list has WS_VSCROLL alone, and the one in kOtherStyles has WS_HSCROLL alone.
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  auto* slider = qobject_cast<QSlider*>(dlg.Widget(kSlider));
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->orientation(), Qt::Horizontal);
  EXPECT_EQ(slider->tickPosition(), QSlider::NoTicks);

  auto* value = qobject_cast<QLineEdit*>(dlg.Widget(kValue));
  ASSERT_NE(value, nullptr);
  EXPECT_FALSE(value->isReadOnly());
  EXPECT_TRUE(value->alignment() & Qt::AlignRight);

  auto* label = qobject_cast<QLabel*>(dlg.Widget(kValueLabel));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);

  // What a screen reader announces: the caption as it is now, or the label
  // beside the control.
  const auto name = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); };
  EXPECT_EQ(name(done), "Done");
  dlg.GetDlgItem(IDCANCEL)->SetWindowText("Finished");
  EXPECT_EQ(name(done), "Finished");
  // The labels stand after their controls in the template, so these names depend on position.
  // Taking the nearest preceding label instead would call the slider "Event log".
  EXPECT_EQ(name(log), "Event log");
  EXPECT_EQ(name(slider), "0  Temperature  100");
  EXPECT_EQ(name(value), "Value");

  TestDialog other(kOtherStyles);
  ASSERT_TRUE(other.Create());
  EXPECT_TRUE(other.GetWindow()->windowFlags() & Qt::WindowCloseButtonHint);
  auto* sorted = qobject_cast<QListWidget*>(other.Widget(kLog));
  EXPECT_TRUE(sorted->isSortingEnabled());
  EXPECT_EQ(sorted->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  EXPECT_EQ(sorted->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(qobject_cast<QLineEdit*>(other.Widget(kValue))->isReadOnly());
  EXPECT_NE(qobject_cast<QSlider*>(other.Widget(kSlider))->tickPosition(), QSlider::NoTicks);
}

// ---------------------------------------------------------------- focus

TEST(DialogFocus, FirstTabStopHasTheFocusAndTabFollowsTemplateOrder) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  QDialog* window = dlg.GetWindow();
  // Closes with the first stop again, which proves that Tab wraps round from the edit box to Done.
  const std::vector<int> order = {IDCANCEL, kLog, kClear, kSlider, kValue, IDCANCEL};  // kOff is disabled
  for (size_t i = 0; i < order.size(); ++i) {
    // Asks the window for its focus widget, which Qt tracks per window, so the check does not need
    // the window to be the active one.
    ASSERT_EQ(window->focusWidget(), dlg.Widget(order[i])) << "stop " << i;
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
  }
}

TEST(DialogFocus, AControlThatSetUpDisablesIsPassedOver) {
  TestDialog dlg;
  // The hook runs in set-up, before the initial focus is settled, so Done is already disabled when
  // the first tab stop is chosen and the list is next in order.
  dlg.onExchange = [&] { dlg.GetDlgItem(IDCANCEL)->EnableWindow(false); };
  ASSERT_TRUE(dlg.Create());
  EXPECT_EQ(dlg.GetWindow()->focusWidget(), dlg.Widget(kLog));
}

// ---------------------------------------------------------------- keyboard

struct KeyCase {
  const char* name;
  int focus;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  bool ends;
  int result;
  std::vector<bool> exchanges;
  int clears;
};

// Three outcomes are told apart: Escape cancels without saving, Enter or Space on a button clicks
// that button, and Enter elsewhere gives IDOK after a saving exchange, hence {false, true}. IDOK
// arises even though the template has no button with that id.
TEST(DialogKeyboard, KeysEndOrClickAsTheOriginalDialogDid) {
  const std::vector<KeyCase> cases = {
      {"Escape on the list", kLog, Qt::Key_Escape, Qt::NoModifier, true, IDCANCEL, {false}, 0},
      {"Escape on the edit box", kValue, Qt::Key_Escape, Qt::NoModifier, true, IDCANCEL, {false}, 0},
      {"Enter on Done", IDCANCEL, Qt::Key_Return, Qt::NoModifier, true, IDCANCEL, {false}, 0},
      {"Space on Done", IDCANCEL, Qt::Key_Space, Qt::NoModifier, true, IDCANCEL, {false}, 0},
      {"Enter on Clear", kClear, Qt::Key_Return, Qt::NoModifier, false, 0, {false}, 1},
      {"Space on Clear", kClear, Qt::Key_Space, Qt::NoModifier, false, 0, {false}, 1},
      {"Enter on the list", kLog, Qt::Key_Return, Qt::NoModifier, true, IDOK, {false, true}, 0},
      {"Enter on the edit box", kValue, Qt::Key_Return, Qt::NoModifier, true, IDOK, {false, true}, 0},
      {"keypad Enter on the slider", kSlider, Qt::Key_Enter, Qt::KeypadModifier, true, IDOK, {false, true}, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dialog for each case, since an ended one cannot take further keys and the counts
    // must start at zero.
    TestDialog dlg;
    ASSERT_TRUE(dlg.Create());
    QWidget* target = dlg.Widget(c.focus);
    target->setFocus();
    ASSERT_EQ(dlg.GetWindow()->focusWidget(), target);
    QTest::keyClick(target, c.key, c.modifiers);
    EXPECT_EQ(dlg.IsEnded(), c.ends);
    if (c.ends) {
      EXPECT_EQ(dlg.GetResult(), c.result);
      EXPECT_FALSE(dlg.GetWindow()->isVisible());
    }
    EXPECT_EQ(dlg.exchanges, c.exchanges);
    EXPECT_EQ(dlg.clears, c.clears);
  }
}

// Closing the window from outside must take the same route as Escape, even for a template without
// a close button.
TEST(DialogKeyboard, ACloseRequestFromTheWindowSystemIsCancel) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  dlg.GetWindow()->close();
  EXPECT_TRUE(dlg.IsEnded());
  EXPECT_EQ(dlg.GetResult(), IDCANCEL);
}

// ---------------------------------------------------------------- messages

TEST(DialogMessages, TheFirstMatchingEntryTakesAClick) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  qobject_cast<QPushButton*>(dlg.Widget(kClear))->click();
  EXPECT_EQ(dlg.clears, 1);
  EXPECT_EQ(dlg.secondClears, 0);
  // A disabled button ignores clicks.
  QTest::mouseClick(dlg.Widget(kOff), Qt::LeftButton);
  EXPECT_EQ(dlg.offClicks, 0);
  EXPECT_FALSE(dlg.IsEnded());
}

TEST(DialogMessages, NotificationsAreDroppedWhileUpdateDataRuns) {
  TestDialog dlg;
  auto click = [&] { qobject_cast<QPushButton*>(dlg.Widget(kClear))->click(); };
  // repaint paints synchronously, so the notification falls within the call; update would post the
  // painting for later and miss the span of UpdateData.
  auto repaintSlider = [&] { dlg.Widget(kSlider)->repaint(); };
  dlg.onExchange = click;  // during OnInitDialog's set-up
  ASSERT_TRUE(dlg.Create());
  EXPECT_EQ(dlg.clears, 0);
  // Waits for the first painting, so that the count taken next does not start before the slider
  // has been drawn.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.customDraws.empty(); }, 3000));

  // Outside UpdateData both reach their handlers...
  const size_t draws = dlg.customDraws.size();
  repaintSlider();
  EXPECT_EQ(dlg.customDraws.size(), draws + 1);
  click();
  EXPECT_EQ(dlg.clears, 1);

  // ...inside it neither does, and nothing is delivered late.
  dlg.onExchange = [&] {
    click();
    repaintSlider();
  };
  EXPECT_TRUE(dlg.UpdateData(true));
  // Gives a notification that was queued rather than dropped the chance to arrive, which the
  // unchanged counts would then expose.
  ProcessEventsFor(50);
  EXPECT_EQ(dlg.clears, 1);
  EXPECT_EQ(dlg.customDraws.size(), draws + 1);
}

// The range and position are set in the set-up hook, before the first painting, so the first
// notification must already read 50 and not the slider's initial value.
TEST(DialogMessages, SliderCustomDrawComesOncePerRepaint) {
  TestDialog dlg;
  dlg.onExchange = [&] {
    auto* slider = dlg.GetDlgItem<CSliderCtrl>(kSlider);
    slider->SetRangeMin(0, false);
    slider->SetRangeMax(100, false);
    slider->SetPos(50);
  };
  ASSERT_TRUE(dlg.Create());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.customDraws.empty(); }, 3000));
  EXPECT_EQ(dlg.customDraws.front().idFrom, kSlider);
  EXPECT_EQ(dlg.customDraws.front().code, NM_CUSTOMDRAW);
  EXPECT_EQ(dlg.positionsAtDraw.front(), 50);

  // Idle: no repaint, no notification.
  ProcessEventsFor(100);
  // Taken after a settling period, so paintings caused by showing the window are not mistaken for
  // idle ones.
  const size_t idle = dlg.customDraws.size();
  ProcessEventsFor(300);
  EXPECT_EQ(dlg.customDraws.size(), idle);

  // A change of position repaints, and the handler reads the new position.
  dlg.GetDlgItem<CSliderCtrl>(kSlider)->SetPos(73);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.customDraws.size() > idle; }, 3000));
  EXPECT_EQ(dlg.positionsAtDraw.back(), 73);

  // Changes between two repaints are seen once, at their last value.
  ProcessEventsFor(50);
  const size_t before = dlg.customDraws.size();
  // Each SetPos asks for a repaint, but control does not return to the event loop in between, so
  // the three requests merge into one painting that reads 30.
  for (int pos : {10, 20, 30}) dlg.GetDlgItem<CSliderCtrl>(kSlider)->SetPos(pos);
  ProcessEventsFor(200);
  EXPECT_EQ(dlg.customDraws.size(), before + 1);
  EXPECT_EQ(dlg.positionsAtDraw.back(), 30);
}

TEST(DialogMessages, TimersTickWithTheirIdsUntilKilled) {
  TestDialog dlg;
  // Zero reports failure, as a timer needs a window; on success the id itself comes back.
  EXPECT_EQ(dlg.SetTimer(1, 10), 0u);  // no window yet
  ASSERT_TRUE(dlg.Create());
  EXPECT_EQ(dlg.SetTimer(1, 10), 1u);
  EXPECT_EQ(dlg.SetTimer(2, 15), 2u);
  EXPECT_EQ(dlg.TimerPeriod(1), std::chrono::milliseconds(10));
  EXPECT_EQ(dlg.TimerPeriod(2), std::chrono::milliseconds(15));
  EXPECT_EQ(dlg.TimerPeriod(4), std::nullopt);
  // Counts afresh from dlg.ticks on each call, so it stays right after the vector is cleared.
  auto count = [&](UINT_PTR id) { return std::count(dlg.ticks.begin(), dlg.ticks.end(), id); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(1) >= 3 && count(2) >= 3; }, 3000));

  EXPECT_TRUE(dlg.KillTimer(1));
  // The second call finds no such timer and says so, which makes killing twice harmless.
  EXPECT_FALSE(dlg.KillTimer(1));
  EXPECT_EQ(dlg.TimerPeriod(1), std::nullopt);
  dlg.ticks.clear();
  ProcessEventsFor(150);
  EXPECT_EQ(count(1), 0);
  // About ten ticks of 15 ms fit into the 150 ms; asking for three leaves room for a slow machine
  // while still showing that killing timer 1 left timer 2 running.
  EXPECT_GE(count(2), 3);

  // A handler may kill its own timer; that tick is the last.
  dlg.onTimer = [&](UINT_PTR id) {
    if (id == 3) dlg.KillTimer(3);
  };
  EXPECT_EQ(dlg.SetTimer(3, 5), 3u);
  ProcessEventsFor(100);
  // Around twenty ticks of 5 ms would fit into the wait, so a count of one shows that the kill
  // took effect from within the handler.
  EXPECT_EQ(count(3), 1);

  // Destroying the window stops what still runs.
  dlg.DestroyWindow();
  dlg.ticks.clear();
  ProcessEventsFor(100);
  EXPECT_TRUE(dlg.ticks.empty());
  EXPECT_FALSE(dlg.KillTimer(2));
  EXPECT_EQ(dlg.TimerPeriod(2), std::nullopt);
}

// A tick never comes before its period: each comes a whole period or more
// after the one before, however late that one was. Two timers of 250 ms, as
// a connected client runs them, over about three seconds.
TEST(DialogMessages, TimerTicksAreNeverCloserThanTheirPeriod) {
  using Clock = std::chrono::steady_clock;
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  std::map<UINT_PTR, std::vector<Clock::time_point>> ticks;
  dlg.onTimer = [&](UINT_PTR id) { ticks[id].push_back(Clock::now()); };
  dlg.SetTimer(1, 250);
  dlg.SetTimer(2, 250);
  // Thirteen ticks give twelve intervals, or three seconds at 250 ms each. Indexing the map also
  // creates both entries, so neither timer can be missing from the loop below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticks[1].size() >= 13 && ticks[2].size() >= 13; }, 10000));
  // Stops the timers before the recorded times are examined, so the vectors no longer grow.
  dlg.DestroyWindow();

  // The handler reads the clock a little after the timer was started again,
  // so an interval may come out short by that much: well under 1 ms, the
  // unit in which timers count.
  const auto shortest = std::chrono::milliseconds(250) - std::chrono::milliseconds(1);
  for (const auto& [id, times] : ticks) {
    for (std::size_t i = 1; i < times.size(); ++i) {
      const auto interval = std::chrono::duration_cast<std::chrono::microseconds>(times[i] - times[i - 1]);
      EXPECT_GE(interval, shortest) << "timer " << id << ", tick " << i << ": " << interval.count() << " us";
    }
  }
}

// ---------------------------------------------------------------- modal

TEST(DialogModal, EndedBeforeDoModalReturnsAtOnceAndShowsNothing) {
  // The count of top-level widgets before and after shows that no window was left behind, and the
  // empty exchanges show that set-up did not run.
  const auto windowsBefore = QApplication::topLevelWidgets().size();
  TestDialog dlg;
  dlg.EndDialog(IDCANCEL);
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_TRUE(dlg.exchanges.empty());
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
}

// Notes whether a show event reached the watched widget. Returning false passes events on, so
// watching does not change what the dialog does.
class ShowSpy : public QObject {
 public:
  bool shown = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) shown = true;
    return false;
  }
};

TEST(DialogModal, EndedDuringSetUpNeverShowsTheWindow) {
  TestDialog dlg;
  ShowSpy spy;
  dlg.onExchange = [&] {
    // Installed from set-up because the window does not exist before DoModal and is gone after it;
    // a check of visibility afterwards would have nothing to ask.
    dlg.GetWindow()->installEventFilter(&spy);
    dlg.EndDialog(IDCANCEL);
  };
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_FALSE(spy.shown);
  EXPECT_EQ(dlg.GetWindow(), nullptr);
}

TEST(DialogModal, DoModalRunsUntilEndedThenDestroysTheWindow) {
  TestDialog dlg;
  // Turns null by itself when Qt deletes the window, which is how the test sees the destruction
  // without touching freed memory.
  QPointer<QDialog> window;
  bool visible = false, centred = false;
  // DoModal blocks, so the checks on the open window have to be queued beforehand; a zero timer
  // fires once the modal event loop is running.
  QTimer::singleShot(0, [&] {
    window = dlg.GetWindow();
    visible = window && window->isVisible();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Allows four pixels in total over both axes, since halving odd sizes and window frames moves
    // the centre slightly.
    centred = window && (window->frameGeometry().center() - screen.center()).manhattanLength() <= 4;
    dlg.SetTimer(2, 10);
  });
  dlg.onTimer = [&](UINT_PTR) {
    // The tick in progress is already counted, so Done is clicked during the third one. The later
    // count of exactly three shows that no tick came after the end.
    if (dlg.ticks.size() == 3) qobject_cast<QPushButton*>(dlg.Widget(IDCANCEL))->click();
  };
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_TRUE(visible);
  EXPECT_TRUE(centred);
  EXPECT_EQ(dlg.ticks.size(), 3u);
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(dlg.GetWindow(), nullptr);
  EXPECT_EQ(dlg.GetDlgItem(kLog), nullptr);
}

// ---------------------------------------------------------------- controls

TEST(DialogControls, GetDlgItemIsTyped) {
  TestDialog dlg;
  EXPECT_EQ(dlg.GetDlgItem(kLog), nullptr);  // no window yet
  ASSERT_TRUE(dlg.Create());
  EXPECT_NE(dlg.GetDlgItem<CListBox>(kLog), nullptr);
  // Asking for a control as the wrong type gives null, not a miscast pointer, so callers can test
  // the result.
  EXPECT_EQ(dlg.GetDlgItem<CSliderCtrl>(kLog), nullptr);
  EXPECT_NE(dlg.GetDlgItem<CStatic>(kValueLabel), nullptr);
  EXPECT_NE(dlg.GetDlgItem<CEdit>(kValue), nullptr);
  EXPECT_NE(dlg.GetDlgItem<CButton>(kClear), nullptr);
  // Several labels in the template share the id -1, so it does not name a single control and the
  // lookup yields null.
  EXPECT_EQ(dlg.GetDlgItem(-1), nullptr);
  EXPECT_EQ(dlg.GetDlgItem(4242), nullptr);
  EXPECT_EQ(dlg.GetDlgItem(kClear)->GetDlgCtrlID(), kClear);
}

TEST(DialogControls, ListBoxKeepsLinesWholeAndInOrder) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  CListBox* log = dlg.GetDlgItem<CListBox>(kLog);
  const std::vector<std::string> lines = {"zebra", "apple", "connect failed\n  reason:\n10061", "<b>not bold</b>"};
  // AddString returns the index where the line landed. This list is unsorted, so the indexes run 0
  // to 3 even though "apple" follows "zebra", and the text with line breaks remains one entry.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(log->AddString(lines[i].c_str()), static_cast<int>(i));
  ASSERT_EQ(log->GetCount(), 4);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(log->GetText(static_cast<int>(i)), lines[i]);
  // An index past the end gives an empty string.
  EXPECT_EQ(log->GetText(9), "");

  log->ResetContent();
  EXPECT_EQ(log->GetCount(), 0);
  log->ResetContent();
  EXPECT_EQ(log->GetCount(), 0);
  EXPECT_EQ(log->AddString("again"), 0);

  TestDialog other(kOtherStyles);
  ASSERT_TRUE(other.Create());
  CListBox* sorted = other.GetDlgItem<CListBox>(kLog);
  EXPECT_EQ(sorted->AddString("m"), 0);
  EXPECT_EQ(sorted->AddString("z"), 1);
  // With "m" at 0 and "z" at 1, "a" sorts in front and returns 0; the others move up, which puts
  // "z" at 2. An index kept from an earlier AddString is thus out of date after a sorted
  // insertion.
  EXPECT_EQ(sorted->AddString("a"), 0);
  EXPECT_EQ(sorted->GetText(2), "z");
}

TEST(DialogControls, TextsAreShownAsPlainText) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  // Contains what could be altered on the way: tags, an entity, an ampersand, which Qt buttons
  // read as a shortcut mark, and a degree sign, which takes two bytes in UTF-8.
  const char* markup = "<b>25</b> &amp; <a href='x'>°C</a>";
  for (int id : {kValueLabel, kValue, kClear}) {
    SCOPED_TRACE(id);
    CWnd* control = dlg.GetDlgItem(id);
    control->SetWindowText(markup);
    EXPECT_EQ(control->GetWindowText(), markup);
  }
  auto* label = qobject_cast<QLabel*>(dlg.Widget(kValueLabel));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), QString::fromUtf8(markup));
  EXPECT_EQ(qobject_cast<QLineEdit*>(dlg.Widget(kValue))->text(), QString::fromUtf8(markup));
}

TEST(DialogControls, EnableWindowGreysAndRestores) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  CWnd* off = dlg.GetDlgItem(kOff);
  EXPECT_FALSE(off->IsWindowEnabled());
  off->EnableWindow(true);
  EXPECT_TRUE(off->IsWindowEnabled());
  // Clicking shows that the button really works again, beyond what IsWindowEnabled reports.
  qobject_cast<QPushButton*>(off->GetWidget())->click();
  EXPECT_EQ(dlg.offClicks, 1);
}

struct SliderKey {
  Qt::Key key;
  int expected;
};

TEST(DialogControls, SliderRangePositionAndKeyboard) {
  TestDialog dlg;
  ASSERT_TRUE(dlg.Create());
  CSliderCtrl* slider = dlg.GetDlgItem<CSliderCtrl>(kSlider);
  slider->SetRangeMin(0, false);
  slider->SetRangeMax(100, false);
  // Positions outside the range are clamped to the nearer end: 150 becomes 100 and -3 becomes 0.
  slider->SetPos(150);
  EXPECT_EQ(slider->GetPos(), 100);
  slider->SetPos(-3);
  EXPECT_EQ(slider->GetPos(), 0);

  // From 50 each time; a page is a fifth of the range.
  for (const SliderKey& k : std::vector<SliderKey>{{Qt::Key_Right, 51},
                                                  {Qt::Key_Left, 49},
                                                  {Qt::Key_PageUp, 70},
                                                  {Qt::Key_PageDown, 30},
                                                  {Qt::Key_Home, 0},
                                                  {Qt::Key_End, 100}}) {
    // Starting over keeps the rows independent; otherwise Left after Right would go from 51 to 50
    // and not give the 49 listed.
    slider->SetPos(50);
    QTest::keyClick(slider->GetWidget(), k.key);
    EXPECT_EQ(slider->GetPos(), k.expected) << QTest::toString(k.key);
  }

  // A disabled slider does not react to the keyboard.
  slider->SetPos(50);
  slider->EnableWindow(false);
  QTest::keyClick(slider->GetWidget(), Qt::Key_Right);
  EXPECT_EQ(slider->GetPos(), 50);
}

}  // namespace
