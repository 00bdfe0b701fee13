// Varnel's publishing and closing, driven through its real window.
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <array>
#include <atomic>
#include <thread>

#include "publisher/tests/varnel_fixture.h"
#include "test_support/socket_faults.h"

namespace varnel_test {
namespace {

// The Publish record that a client on 127.0.0.2 must send.
test_support::Record ExpectedPublish(const std::string& name, const std::string& value) {
  return test_support::ExpectedClientRecord(0x02, name, value);
}

std::string PublishedLine(const std::string& name, const std::string& value) {
  return "Published Event:" + name + " Value:" + value;
}

using VarnelPublishTest = VarnelWindowFixture;

TEST_F(VarnelPublishTest, NotConnectedRepaintsPublishNothing) {
  for (int id : {IDC_TEMPERATURE_SLIDER, IDC_HUMIDITY_SLIDER}) {
    EXPECT_FALSE(Control(id)->IsWindowEnabled());
    // A disabled slider ignores the keyboard and the mouse.
    Press(id, Qt::Key_Right);
    QTest::mouseClick(Widget(id), Qt::LeftButton, Qt::NoModifier,
                      QPoint(Widget(id)->width() - 2, Widget(id)->height() / 2));
    EXPECT_EQ(Slider(id)->GetPos(), 50);
    Slider(id)->SetPos(70);
    Widget(id)->repaint();
  }
  Settle();
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Resolve message sent to Directory Service"});
  EXPECT_FALSE(m_server.HasClient());
}

TEST_F(VarnelPublishTest, ConnectingAtFiftyPublishesNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (int id : {IDC_TEMPERATURE_SLIDER, IDC_HUMIDITY_SLIDER}) {
    EXPECT_TRUE(Control(id)->IsWindowEnabled());
    Widget(id)->repaint();
  }
  Settle();
  EXPECT_EQ(m_server.RecordCount(), 0u);
  const std::vector<std::string> expected{
      "Resolve message sent to Directory Service",
      "Resolve reply received 127.0.0.1:" + std::to_string(m_server.Port()),
      "Connected to ENS server"};
  EXPECT_EQ(LogLines(), expected);
}

struct MoveCase {
  const char* label;
  int slider;
  Qt::Key key;
  const char* name;
  const char* value;
};

void PrintTo(const MoveCase& move, std::ostream* out) { *out << move.label; }

class VarnelMoveTest : public VarnelWindowFixture,
                       public ::testing::WithParamInterface<MoveCase> {};

TEST_P(VarnelMoveTest, OneMovePublishesOneRecordByteForByte) {
  const MoveCase& move = GetParam();
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto linesBefore = LogLines().size();
  Press(move.slider, move.key);
  ASSERT_TRUE(WaitForRecords(1));
  Settle();
  const auto records = m_server.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bytes, ExpectedPublish(move.name, move.value));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), linesBefore + 1);
  EXPECT_EQ(lines.back(), PublishedLine(move.name, move.value));
}

INSTANTIATE_TEST_SUITE_P(
    Moves, VarnelMoveTest,
    ::testing::Values(
        MoveCase{"TemperatureUp", IDC_TEMPERATURE_SLIDER, Qt::Key_Right, "TemperatureChange", "51"},
        MoveCase{"TemperatureDown", IDC_TEMPERATURE_SLIDER, Qt::Key_Left, "TemperatureChange", "49"},
        MoveCase{"TemperatureHome", IDC_TEMPERATURE_SLIDER, Qt::Key_Home, "TemperatureChange", "0"},
        MoveCase{"TemperatureEnd", IDC_TEMPERATURE_SLIDER, Qt::Key_End, "TemperatureChange", "100"},
        MoveCase{"HumidityUp", IDC_HUMIDITY_SLIDER, Qt::Key_Right, "HumidityChange", "51"},
        MoveCase{"HumidityHome", IDC_HUMIDITY_SLIDER, Qt::Key_Home, "HumidityChange", "0"}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.label); });

TEST_F(VarnelPublishTest, HumidityLeavesTemperaturesLastPositionAlone) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Press(IDC_HUMIDITY_SLIDER, Qt::Key_End);
  ASSERT_TRUE(WaitForRecords(1));
  // Temperature still reads 50, its last position: a repaint publishes nothing.
  Widget(IDC_TEMPERATURE_SLIDER)->repaint();
  Settle();
  ASSERT_EQ(m_server.RecordCount(), 1u);
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
  ASSERT_TRUE(WaitForRecords(2));
  const auto records = m_server.Records();
  EXPECT_EQ(EventName(records[0]), "HumidityChange");
  EXPECT_EQ(EventValue(records[0]), "100");
  EXPECT_EQ(EventName(records[1]), "TemperatureChange");
  EXPECT_EQ(EventValue(records[1]), "51");
}

TEST_F(VarnelPublishTest, MovingBackToFiftyPublishesFifty) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
  ASSERT_TRUE(WaitForRecords(1));
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Left);
  ASSERT_TRUE(WaitForRecords(2));
  EXPECT_EQ(m_server.Records()[1].bytes, ExpectedPublish("TemperatureChange", "50"));
  EXPECT_EQ(LogLines().back(), PublishedLine("TemperatureChange", "50"));
}

TEST_F(VarnelPublishTest, ChangeUndoneBeforeTheNextRepaintPublishesNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Both presses are handled before the slider can repaint.
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Left);
  Settle();
  EXPECT_EQ(m_server.RecordCount(), 0u);
}

// The centre of a slider's handle, where a user grabs it.
QPoint HandleCentre(QSlider* slider) {
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = slider->sliderPosition();
  option.sliderValue = slider->value();
  option.singleStep = slider->singleStep();
  option.pageStep = slider->pageStep();
  option.tickPosition = slider->tickPosition();
  option.subControls = QStyle::SC_All;
  return slider->style()
      ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
      .center();
}

// A drag whose mouse moves arrive every 20 ms from outside, as the window
// system delivers them while each publish freezes the window.
TEST_F(VarnelPublishTest, DragPublishesRisingValuesEndingWhereTheHandleStops) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto* slider = qobject_cast<QSlider*>(Widget(IDC_TEMPERATURE_SLIDER));
  ASSERT_NE(slider, nullptr);
  const QPoint start = HandleCentre(slider);
  const int travel = slider->width() / 5;  // about a fifth of the range
  constexpr int kMoves = 30;
  // Made here: a mouse event made on another thread would make Qt objects there.
  std::vector<QMouseEvent*> events;
  const auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    events.push_back(new QMouseEvent(type, QPointF(at), QPointF(slider->mapToGlobal(at)),
                                     Qt::LeftButton, buttons, Qt::NoModifier));
  };
  mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  for (int i = 1; i <= kMoves; ++i) {
    mouse(QEvent::MouseMove, start + QPoint(travel * i / kMoves, 0), Qt::LeftButton);
  }
  mouse(QEvent::MouseButtonRelease, start + QPoint(travel, 0), Qt::NoButton);
  std::atomic<bool> released{false};
  {
    std::jthread hand([slider, &events, &released] {
      for (QMouseEvent* event : events) {
        QCoreApplication::postEvent(slider, event);  // the event queue takes them
        std::this_thread::sleep_for(20ms);  // the hand's pace
      }
      released = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return released.load(); }, 10000));
  }
  Settle();
  const int final = Slider(IDC_TEMPERATURE_SLIDER)->GetPos();
  ASSERT_GT(final, 55) << "the drag did not move the handle";

  const auto records = m_server.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_LT(records.size(), static_cast<std::size_t>(kMoves)) << "no position was skipped";
  int previous = 50;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const int value = std::stoi(EventValue(records[i]));
    EXPECT_GT(value, previous) << "record " << i;
    previous = value;
    if (i > 0) {
      EXPECT_GE(records[i].arrival - records[i - 1].arrival, 150ms) << "record " << i;
    }
  }
  EXPECT_EQ(previous, final);
}

// Key presses arrive every 30 ms from outside, as a held-down key's repeats
// do, while each publish freezes the window for 200 ms.
TEST_F(VarnelPublishTest, BurstPublishesAtMostOneRecordPer200MsEndingAtFinalPosition) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr int kPresses = 20;
  QWidget* slider = Widget(IDC_TEMPERATURE_SLIDER);
  // Made here: a key event made on another thread would make Qt objects there.
  std::vector<QKeyEvent*> keys;
  for (int i = 0; i < kPresses; ++i) {
    keys.push_back(new QKeyEvent(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier));
    keys.push_back(new QKeyEvent(QEvent::KeyRelease, Qt::Key_Right, Qt::NoModifier));
  }
  {
    std::jthread typist([slider, &keys] {
      for (std::size_t i = 0; i < keys.size(); i += 2) {
        QCoreApplication::postEvent(slider, keys[i]);  // the event queue takes them
        QCoreApplication::postEvent(slider, keys[i + 1]);
        std::this_thread::sleep_for(30ms);  // the key repeat's pace
      }
    });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto records = m_server.Records();
          return !records.empty() && EventValue(records.back()) == "70";
        },
        10000));
  }
  Settle();
  EXPECT_EQ(Slider(IDC_TEMPERATURE_SLIDER)->GetPos(), 70);

  const auto records = m_server.Records();
  EXPECT_GE(records.size(), 2u);
  EXPECT_LT(records.size(), static_cast<std::size_t>(kPresses)) << "no position was skipped";
  int previous = 50;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(EventName(records[i]), "TemperatureChange");
    const int value = std::stoi(EventValue(records[i]));
    EXPECT_GT(value, previous) << "record " << i;
    previous = value;
    if (i > 0) {
      const auto gap = records[i].arrival - records[i - 1].arrival;
      EXPECT_GE(gap, 150ms) << "record " << i << " came too soon";
    }
  }
  EXPECT_EQ(EventValue(records.back()), "70");
  const auto lines = LogLines();
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.rfind("Published Event:", 0) == 0; })),
            records.size());
}

TEST_F(VarnelPublishTest, FailedSendLogsNothingAndTheNextPositionIsTried) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto linesBefore = LogLines();
  ws::fault::Arm(ws::fault::Call::Send, ws::WSAECONNRESET, 1);
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
  Settle();
  EXPECT_EQ(m_server.RecordCount(), 0u);
  EXPECT_EQ(LogLines(), linesBefore);

  // The failed position is not sent again; the next one is.
  Widget(IDC_TEMPERATURE_SLIDER)->repaint();
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
  ASSERT_TRUE(WaitForRecords(1));
  Settle();
  const auto records = m_server.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bytes, ExpectedPublish("TemperatureChange", "52"));
  auto expectedLines = linesBefore;
  expectedLines.push_back(PublishedLine("TemperatureChange", "52"));
  EXPECT_EQ(LogLines(), expectedLines);
}

// The window never notices a lost server: sends fail silently (and never
// raise SIGPIPE, which would end this test binary), the sliders stay usable.
TEST_F(VarnelPublishTest, LostConnectionGoesUnnoticed) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  m_server.Close();
  for (int i = 0; i < 3; ++i) {
    Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
    Settle();
  }
  EXPECT_EQ(Slider(IDC_TEMPERATURE_SLIDER)->GetPos(), 53);
  EXPECT_TRUE(Control(IDC_TEMPERATURE_SLIDER)->IsWindowEnabled());
  EXPECT_TRUE(Control(IDC_HUMIDITY_SLIDER)->IsWindowEnabled());
  EXPECT_FALSE(m_dialog->IsEnded());
  // The first send after the close may still be taken by the network stack;
  // once the peer's reset is back, sends fail and log nothing.
  EXPECT_FALSE(HasLine(PublishedLine("TemperatureChange", "53")));
}

TEST_F(VarnelPublishTest, ClearEventLogEmptiesTheLogAndNewLinesStartAtTheTop) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto* clear = qobject_cast<QPushButton*>(Widget(IDC_CLEAR_EVENT_LOG));
  ASSERT_NE(clear, nullptr);
  clear->click();
  EXPECT_TRUE(LogLines().empty());
  clear->click();
  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(m_dialog->IsEnded());
  Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
  ASSERT_TRUE(WaitForRecords(1));
  EXPECT_EQ(LogLines(), std::vector<std::string>{PublishedLine("TemperatureChange", "51")});
}

// The ways the window ends. Enter off a push button issues IDOK, whose data
// exchange runs the set-up again: a second request before the reply, a failed
// send after it (the directory socket is closed by then), sliders back at 50.
struct CloseCase {
  const char* name;
  bool connected;   // the reply has come first
  bool moveFirst;   // one publish (Temperature to 51) before the key
  int focusId;      // 0: where the focus is when the window opens
  Qt::Key key;
  int result;
  // The log once ended; "REPLY" stands for the reply line.
  std::vector<std::string> log;
  int requests;  // resolve requests in all
  bool setUpRepeats;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

const CloseCase kCloseCases[] = {
    {.name = "EnterOnEventLogBeforeReply", .connected = false, .moveFirst = false,
     .focusId = IDC_EVENT_LOG, .key = Qt::Key_Return, .result = IDOK,
     .log = {"Resolve message sent to Directory Service",
             "Resolve message sent to Directory Service"},
     .requests = 2, .setUpRepeats = true},
    {.name = "EnterOnEventLogAfterReply", .connected = true, .moveFirst = true,
     .focusId = IDC_EVENT_LOG, .key = Qt::Key_Return, .result = IDOK,
     .log = {"Resolve message sent to Directory Service", "REPLY", "Connected to ENS server",
             "Published Event:TemperatureChange Value:51", "sendto (Directory Service) failed"},
     .requests = 1, .setUpRepeats = true},
    {.name = "EnterOnSlider", .connected = true, .moveFirst = false,
     .focusId = IDC_HUMIDITY_SLIDER, .key = Qt::Key_Return, .result = IDOK,
     .log = {"Resolve message sent to Directory Service", "REPLY", "Connected to ENS server",
             "sendto (Directory Service) failed"},
     .requests = 1, .setUpRepeats = true},
    // Done has the focus on open, and Enter clicks it.
    {.name = "EnterRightAfterOpening", .connected = false, .moveFirst = false, .focusId = 0,
     .key = Qt::Key_Return, .result = IDCANCEL,
     .log = {"Resolve message sent to Directory Service"}, .requests = 1,
     .setUpRepeats = false},
    {.name = "EscapeOnSlider", .connected = true, .moveFirst = false,
     .focusId = IDC_TEMPERATURE_SLIDER, .key = Qt::Key_Escape, .result = IDCANCEL,
     .log = {"Resolve message sent to Directory Service", "REPLY", "Connected to ENS server"},
     .requests = 1, .setUpRepeats = false},
};

class VarnelCloseTest : public VarnelWindowFixture,
                        public ::testing::WithParamInterface<CloseCase> {};

TEST_P(VarnelCloseTest, EndsAsTheKeySays) {
  const CloseCase& c = GetParam();
  ASSERT_TRUE(QTest::qWaitFor([&] { return RequestCount() == 1; }, 10000));
  if (c.connected) {
    ASSERT_NO_FATAL_FAILURE(Connect());
  }
  if (c.moveFirst) {
    Press(IDC_TEMPERATURE_SLIDER, Qt::Key_Right);
    ASSERT_TRUE(WaitForRecords(1));
  }
  if (c.focusId == 0) {
    ASSERT_EQ(QApplication::focusWidget(), Widget(IDCANCEL)) << "Done has the focus on open";
  } else {
    Widget(c.focusId)->setFocus();
  }
  PressOnFocus(c.key);

  ASSERT_TRUE(m_dialog->IsEnded());
  EXPECT_EQ(m_dialog->GetResult(), c.result);
  // Ended, the window is hidden but still there to read.
  ASSERT_NE(m_dialog->GetWindow(), nullptr);
  std::vector<std::string> expected = c.log;
  for (std::string& line : expected) {
    if (line == "REPLY") line = "Resolve reply received 127.0.0.1:" + std::to_string(m_server.Port());
  }
  EXPECT_EQ(LogLines(), expected);
  for (const int id : {IDC_TEMPERATURE_SLIDER, IDC_HUMIDITY_SLIDER}) {
    const bool moved = c.moveFirst && !c.setUpRepeats && id == IDC_TEMPERATURE_SLIDER;
    EXPECT_EQ(Slider(id)->GetPos(), moved ? 51 : 50);
    EXPECT_EQ(Control(id)->IsWindowEnabled(), c.connected && !c.setUpRepeats);
  }
  Settle();
  EXPECT_EQ(m_server.RecordCount(), c.moveFirst ? 1u : 0u) << "nothing more is published";
  EXPECT_EQ(RequestCount(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Ways, VarnelCloseTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel_test
