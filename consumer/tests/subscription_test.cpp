// The two toggle buttons: what they send, what they show, what they log.
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>

#include <QtTest/QTest>

#include "consumer/tests/ostrum_fixture.h"
#include "platform/winsock.h"
#include "test_support/expected_records.h"
#include "test_support/socket_faults.h"

namespace ostrum_test {
namespace {

// A Subscribe or Unsubscribe as it must look on the wire: no value.
Record ExpectedToggleRecord(std::uint8_t type, const std::string& eventName) {
  return test_support::ExpectedClientRecord(type, eventName);
}

// One toggle with its counterpart. The two member pointers let a single test body read this
// toggle's subscription flag and check that the other's did not move.
struct ToggleCase {
  const char* label;
  int buttonId;
  int otherButtonId;
  const char* eventName;
  const char* captionSubscribed;
  const char* captionUnsubscribed;
  int valueBoxId;
  bool (OstrumDialog::*flag)() const;
  bool (OstrumDialog::*otherFlag)() const;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ToggleCase& c, std::ostream* os) { *os << c.label; }

// The second row swaps the buttons and flags of the first, so each toggle is tested both as the
// one clicked and as the one left alone.
const ToggleCase kToggleCases[] = {
    {"Temperature", 1001, 1003, "TemperatureChange", "UnSubscribe to Temperature Change events",
     "Subscribe to Temperature Change events", 1005, &OstrumDialog::TemperatureSubscribed,
     &OstrumDialog::HumiditySubscribed},
    {"Humidity", 1003, 1001, "HumidityChange", "UnSubscribe to Humidity Change events",
     "Subscribe to Humidity Change events", 1006, &OstrumDialog::HumiditySubscribed,
     &OstrumDialog::TemperatureSubscribed},
};

constexpr char kSent[] = "Message sent to ENS Service";

class OstrumToggleTest : public OstrumTest, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(OstrumToggleTest, ClicksAlternateSubscribeAndUnsubscribe) {
  const ToggleCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  // Kept from before the clicks, to compare at the end.
  const std::string otherCaption = Text(c.otherButtonId);

  Click(c.buttonId);
  std::optional<Record> sent = server.ReadRecord(2000ms);
  ASSERT_TRUE(sent.has_value());
  // Type 0 subscribes and type 1 unsubscribes; both carry the event name.
  EXPECT_EQ(*sent, ExpectedToggleRecord(0, c.eventName));
  EXPECT_EQ(Text(c.buttonId), c.captionSubscribed);
  EXPECT_TRUE((dlg.get()->*c.flag)());
  EXPECT_EQ(CountLines(kSent), 1);

  // Whatever the box shows (here: typed by the user) goes with the unsubscribe.
  dlg->GetDlgItem(c.valueBoxId)->SetWindowText("55");
  Click(c.buttonId);
  sent = server.ReadRecord(2000ms);
  ASSERT_TRUE(sent.has_value());
  // The 55 is cleared from the window but not sent: the record expected here has no value.
  EXPECT_EQ(*sent, ExpectedToggleRecord(1, c.eventName));
  EXPECT_EQ(Text(c.buttonId), c.captionUnsubscribed);
  EXPECT_FALSE((dlg.get()->*c.flag)());
  EXPECT_EQ(Text(c.valueBoxId), "");
  EXPECT_EQ(CountLines(kSent), 2);

  // The third click subscribes again, which shows that the toggle goes on alternating after one
  // full round.
  Click(c.buttonId);
  sent = server.ReadRecord(2000ms);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, ExpectedToggleRecord(0, c.eventName));
  EXPECT_EQ(CountLines(kSent), 3);

  // The other toggle was never touched.
  EXPECT_EQ(Text(c.otherButtonId), otherCaption);
  EXPECT_FALSE((dlg.get()->*c.otherFlag)());
  // Three clicks made three records, all read above, so a further byte would mean an extra
  // message.
  EXPECT_TRUE(server.Silent(100ms));
}

TEST_P(OstrumToggleTest, FailedSendChangesStateButLogsNothing) {
  const ToggleCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  const std::size_t linesBefore = Log().size();

  // Only one send fails. The button and its flag change as if it had worked, and the missing log
  // line is the only trace in the window.
  ws::fault::Arm(ws::fault::Call::Send, ws::WSAENOBUFS, 1);
  Click(c.buttonId);
  EXPECT_EQ(Text(c.buttonId), c.captionSubscribed);
  EXPECT_TRUE((dlg.get()->*c.flag)());
  EXPECT_EQ(Log().size(), linesBefore);
  EXPECT_TRUE(server.Silent(200ms));

  // No retry: the next click goes on from the new state.
  Click(c.buttonId);
  std::optional<Record> sent = server.ReadRecord(2000ms);
  ASSERT_TRUE(sent.has_value());
  // The failed click left the toggle subscribed, so this one sends type 1 for a subscription the
  // server was never told of.
  EXPECT_EQ(*sent, ExpectedToggleRecord(1, c.eventName));
  // One line for two clicks, since only the send that worked is logged.
  EXPECT_EQ(CountLines(kSent), 1);
  EXPECT_TRUE(server.Silent(100ms));
}

TEST_P(OstrumToggleTest, DisabledUntilConnected) {
  const ToggleCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_FALSE(Enabled(c.buttonId));
  // A click on a disabled button does nothing: caption, flag and log stay as they were.
  Click(c.buttonId);
  EXPECT_EQ(Text(c.buttonId), c.captionUnsubscribed);
  EXPECT_FALSE((dlg.get()->*c.flag)());
  EXPECT_EQ(Log(), std::vector<std::string>{"Resolve message sent to Directory Service"});

  // The request kept by Open is still unanswered, so the connection can be completed from here.
  ASSERT_NO_FATAL_FAILURE(AnswerAndConnect());
  EXPECT_TRUE(Enabled(c.buttonId));
  // Nothing from the early click reached the server.
  Click(c.buttonId);
  std::optional<Record> sent = server.ReadRecord(2000ms);
  ASSERT_TRUE(sent.has_value());
  // Had the early click changed the state, this one would be an unsubscribe with type 1.
  EXPECT_EQ(*sent, ExpectedToggleRecord(0, c.eventName));
}

INSTANTIATE_TEST_SUITE_P(BothEvents, OstrumToggleTest, ::testing::ValuesIn(kToggleCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(OstrumTest, ConnectingLogsAndEnablesBothButtons) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  // The system picks the server's port, so the expected reply line is built from it, with ntohs
  // turning it from network order into the number shown.
  const sockaddr_in address = server.Address();
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "Resolve message sent to Directory Service",
                       "Resolve reply received 127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                       "Connected to ENS server",
                   }));
  EXPECT_TRUE(Enabled(1001));
  EXPECT_TRUE(Enabled(1003));
}

TEST_F(OstrumTest, BothSubscriptionsAreIndependent) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  Click(1001);
  Click(1003);
  // TCP keeps the order of the clicks, so the first record read is the Temperature one.
  std::optional<Record> first = server.ReadRecord(2000ms);
  std::optional<Record> second = server.ReadRecord(2000ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, ExpectedToggleRecord(0, "TemperatureChange"));
  EXPECT_EQ(*second, ExpectedToggleRecord(0, "HumidityChange"));
  // Both flags are set together: subscribing to one event does not end the other.
  EXPECT_TRUE(dlg->TemperatureSubscribed());
  EXPECT_TRUE(dlg->HumiditySubscribed());
  EXPECT_EQ(CountLines(kSent), 2);
}

}  // namespace
}  // namespace ostrum_test
