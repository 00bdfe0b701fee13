// The receive tick: updates logged and shown, record boundaries kept across
// the stream, and what each kind of receive failure does.
#include <gtest/gtest.h>

#include <ostream>

#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "consumer/tests/ostrum_fixture.h"
#include "platform/winsock.h"
#include "test_support/socket_faults.h"

namespace ostrum_test {
namespace {

constexpr char kReceiveFailed[] = "Receive failed";

// Matches the prefix only at position 0, so it counts update lines whatever their name and value,
// and leaves connection and failure lines out.
std::size_t CountUpdateLines(const std::vector<std::string>& log) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("Update received", 0) == 0;
  }));
}

// One update and where it may show. With both flags false the name matches neither event, so the
// update is logged but each box keeps its earlier text.
struct UpdateCase {
  const char* label;
  std::string eventName;
  std::string eventValue;
  bool inTemperatureBox;
  bool inHumidityBox;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.label; }

// Names must match exactly: a change of case, one letter more or one letter fewer reaches no box.
// An empty value still counts as an update, so it replaces "typed" with nothing instead of leaving
// the box alone.
const UpdateCase kUpdateCases[] = {
    {"Temperature", "TemperatureChange", "73", true, false},
    {"Humidity", "HumidityChange", "40", false, true},
    {"UnknownName", "PressureChange", "12", false, false},
    {"OtherCase", "temperatureChange", "73", false, false},
    {"OtherCaseHumidity", "HUMIDITYCHANGE", "9", false, false},
    {"LongerName", "TemperatureChanges", "73", false, false},
    {"ShorterName", "HumidityChang", "73", false, false},
    {"MarkupStaysText", "TemperatureChange", "<b>73</b>&amp;", true, false},
    {"EmptyValue", "HumidityChange", "", false, true},
};

class OstrumUpdateTest : public OstrumTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(OstrumUpdateTest, IsLoggedAndShownInItsBoxOnly) {
  const UpdateCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  // Text that only the update of the box's own event may replace.
  dlg->GetDlgItem(1005)->SetWindowText("typed");
  dlg->GetDlgItem(1006)->SetWindowText("typed");

  server.SendRecord(MakeUpdate(c.eventName, c.eventValue));
  // A record is 120 bytes. Waiting for all of them makes one tick enough; a tick on part of a
  // record would log no update and fail the check.
  WaitQueued(120);
  Tick();

  EXPECT_EQ(Log().back(), UpdateLine(c.eventName, c.eventValue));
  EXPECT_EQ(Text(1005), c.inTemperatureBox ? c.eventValue : "typed");
  EXPECT_EQ(Text(1006), c.inHumidityBox ? c.eventValue : "typed");
}

INSTANTIATE_TEST_SUITE_P(Names, OstrumUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(OstrumTest, UpdateLineHasTheExactText) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  server.SendRecord(MakeUpdate("TemperatureChange", "73"));
  WaitQueued(120);
  Tick();
  // Spelled out instead of built with UpdateLine, so the helper the other tests compare with is
  // itself held to the exact spacing.
  EXPECT_EQ(Log().back(), "Update received   Event:TemperatureChange   Value:73");
  EXPECT_EQ(Text(1005), "73");
}

TEST_F(OstrumTest, UpdateOfUnsubscribedEventIsStillShown) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  // The first click subscribes and the second unsubscribes, so the update below arrives for an
  // event the client has given up.
  Click(1001);
  Click(1001);
  ASSERT_FALSE(dlg->TemperatureSubscribed());
  server.SendRecord(MakeUpdate("TemperatureChange", "61"));
  WaitQueued(120);
  Tick();
  EXPECT_EQ(Log().back(), UpdateLine("TemperatureChange", "61"));
  EXPECT_EQ(Text(1005), "61");
}

TEST_F(OstrumTest, UnsubscribeEmptiesTheBoxUntilTheNextUpdate) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  Click(1003);
  server.SendRecord(MakeUpdate("HumidityChange", "35"));
  WaitQueued(120);
  Tick();
  ASSERT_EQ(Text(1006), "35");

  // This click unsubscribes and clears the 35. A later update fills the box again, since showing a
  // value does not depend on the subscription.
  Click(1003);
  EXPECT_EQ(Text(1006), "");

  server.SendRecord(MakeUpdate("HumidityChange", "36"));
  WaitQueued(120);
  Tick();
  EXPECT_EQ(Text(1006), "36");
}

TEST_F(OstrumTest, FieldsWithoutTerminatorAreReadToTheirEndOnly) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  ens::EnsMessage message = MakeUpdate("", "");
  // Both text fields are filled to the last byte with no terminating zero. The other fields get
  // letters of their own, so reading past the 50 bytes of either field would put extra letters in
  // the line.
  std::memset(message.eventName, 'N', sizeof message.eventName);
  std::memset(message.eventValue, 'V', sizeof message.eventValue);
  std::memset(message.reserved, 'R', sizeof message.reserved);
  std::memset(message.senderAddress, 'S', sizeof message.senderAddress);
  server.SendRecord(message);
  WaitQueued(120);
  Tick();
  EXPECT_EQ(Log().back(), UpdateLine(std::string(50, 'N'), std::string(50, 'V')));
}

TEST_F(OstrumTest, RecordsOfOtherKindsAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  const std::size_t linesBefore = Log().size();
  // 0 and 1 are the kinds the client itself sends to subscribe and unsubscribe. Each record here
  // carries a valid name and value, so only its kind keeps it from being shown.
  for (const std::uint8_t type : {0, 1, 2, 4, 0x83, 0xFF}) {
    server.SendRecord(MakeRecordOfType(type, "TemperatureChange", "99"));
    WaitQueued(120);
    Tick();
    EXPECT_EQ(Log().size(), linesBefore) << "type " << int{type};
  }
  EXPECT_EQ(Text(1005), "");
  // The stream is still in step: the next update arrives whole.
  server.SendRecord(MakeUpdate("TemperatureChange", "20"));
  WaitQueued(120);
  Tick();
  EXPECT_EQ(Log().back(), UpdateLine("TemperatureChange", "20"));
}

TEST_F(OstrumTest, TwoUpdatesInOneSegmentShowOnTwoTicks) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  const ens::EnsMessage both[2] = {MakeUpdate("TemperatureChange", "70"),
                                   MakeUpdate("HumidityChange", "30")};
  // Both records leave in one 240-byte send, so the first tick could read past record one. It has
  // to show that record alone and leave the other for the second tick; the third finds nothing.
  server.SendBytes(both, sizeof both);
  WaitQueued(240);

  Tick();
  EXPECT_EQ(CountUpdateLines(Log()), 1u);
  EXPECT_EQ(Log().back(), UpdateLine("TemperatureChange", "70"));
  EXPECT_EQ(Text(1006), "");

  Tick();
  EXPECT_EQ(CountUpdateLines(Log()), 2u);
  EXPECT_EQ(Log().back(), UpdateLine("HumidityChange", "30"));
  EXPECT_EQ(Text(1005), "70");
  EXPECT_EQ(Text(1006), "30");

  Tick();
  EXPECT_EQ(CountUpdateLines(Log()), 2u);
}

// Where the stream is cut, and how many ticks see only a piece.
struct SplitCase {
  const char* label;
  std::vector<std::size_t> cuts;  // byte offsets into two consecutive records
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

// Offsets count from the start of the first 120-byte record, so 119 leaves one byte of it missing
// and 121 is one byte into the second. With {100, 170} the first piece completes nothing, the
// second completes record one and brings 50 bytes of record two, and the last brings the other 70.
const SplitCase kSplitCases[] = {
    {"AfterTheKindByte", {1}},
    {"InTheName", {10}},
    {"InTheValue", {60}},
    {"BeforeTheLastByte", {119}},
    {"ThreePieces", {30, 90}},
    {"AcrossTheBoundary", {100, 170}},
    {"ByteByByteAtTheBoundary", {118, 119, 120, 121}},
};

class OstrumSplitTest : public OstrumTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(OstrumSplitTest, EachRecordIsShownOnceAndWhole) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  const ens::EnsMessage records[2] = {MakeUpdate("TemperatureChange", "71"),
                                      MakeUpdate("HumidityChange", "31")};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(records);

  std::vector<std::size_t> ends = GetParam().cuts;
  // The end of both records, 240, closes the list, so what follows the last cut is sent too.
  ends.push_back(sizeof records);
  std::size_t from = 0;
  for (const std::size_t to : ends) {
    server.SendBytes(bytes + from, to - from);
    // The ticks of the round before have emptied the queue, so only the new piece is waited for.
    WaitQueued(static_cast<int>(to - from));
    // Two ticks take any piece of up to two records; a record is shown on
    // the tick that completes it and never before.
    Tick();
    Tick();
    // Whole-number division gives the records complete so far: 119 / 120 is 0, 120 / 120 is 1 and
    // 240 / 120 is 2.
    EXPECT_EQ(CountUpdateLines(Log()), to / sizeof(ens::EnsMessage)) << "after byte " << to;
    from = to;
  }
  // One more tick, to show that nothing is left over or shown twice.
  Tick();

  std::vector<std::string> updates;
  for (const std::string& line : Log()) {
    if (line.rfind("Update received", 0) == 0) updates.push_back(line);
  }
  EXPECT_EQ(updates, (std::vector<std::string>{UpdateLine("TemperatureChange", "71"),
                                               UpdateLine("HumidityChange", "31")}));
  EXPECT_EQ(Text(1005), "71");
  EXPECT_EQ(Text(1006), "31");
}

INSTANTIATE_TEST_SUITE_P(Cuts, OstrumSplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(OstrumTest, ResetConnectionEndsTheDialog) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  // Kept now, because the dialog no longer holds the descriptor once it has ended.
  const int serverSocket = dlg->ServerSocket();
  server.Reset();
  // The reset has to arrive first; a tick before it would find no data and end nothing.
  WaitReadable();
  Tick();
  EXPECT_EQ(Log().back(), kReceiveFailed);
  EXPECT_TRUE(dlg->IsEnded());
  EXPECT_EQ(dlg->GetResult(), IDCANCEL);
  EXPECT_FALSE(dlg->ServerSocketOpen());
  const std::vector<ws::SOCKET>& closed = ws::fault::ClosedSockets();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), serverSocket), 1);
}

TEST_F(OstrumTest, ResetAfterHalfARecordStillEndsTheDialog) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  const ens::EnsMessage update = MakeUpdate("TemperatureChange", "72");
  // Half of the 120-byte record. A tick takes it before the reset comes, so the connection is lost
  // with a record partly assembled, which must not be shown.
  server.SendBytes(&update, 60);
  WaitQueued(60);
  Tick();
  server.Reset();
  WaitReadable();
  Tick();
  EXPECT_EQ(Log().back(), kReceiveFailed);
  EXPECT_TRUE(dlg->IsEnded());
  EXPECT_EQ(CountUpdateLines(Log()), 0u);
}

class OstrumFatalCodeTest : public OstrumTest, public ::testing::WithParamInterface<int> {};

TEST_P(OstrumFatalCodeTest, EndsTheDialogLikeDone) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  const int serverSocket = dlg->ServerSocket();
  const std::vector<ws::SOCKET> closedBefore = ws::fault::ClosedSockets();
  // Fails one receive with the given code while the real connection stays up, so the code alone is
  // what ends the dialog.
  ws::fault::Arm(ws::fault::Call::Recv, GetParam(), 1);
  Tick();
  EXPECT_EQ(Log().back(), kReceiveFailed);
  EXPECT_EQ(CountLines(kReceiveFailed), 1);
  EXPECT_TRUE(dlg->IsEnded());
  EXPECT_EQ(dlg->GetResult(), IDCANCEL);
  EXPECT_FALSE(dlg->ServerSocketOpen());
  std::vector<ws::SOCKET> closed = ws::fault::ClosedSockets();
  // The list keeps growing, so sockets closed before the tick are cut off its front. What remains
  // must be the server socket, exactly once.
  closed.erase(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(closedBefore.size()));
  EXPECT_EQ(closed, std::vector<ws::SOCKET>{serverSocket});
}

INSTANTIATE_TEST_SUITE_P(FiveCodes, OstrumFatalCodeTest,
                         ::testing::Values(10052, 10053, 10054, 10058, 10060));

class OstrumOtherErrorTest : public OstrumTest, public ::testing::WithParamInterface<int> {};

TEST_P(OstrumOtherErrorTest, LogsOnEveryTickAndGoesOn) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  // With no count given the fault stays armed until Clear, so each of the four ticks fails and
  // logs one line.
  ws::fault::Arm(ws::fault::Call::Recv, GetParam());
  for (int tick = 0; tick < 4; ++tick) Tick();
  EXPECT_EQ(CountLines(kReceiveFailed), 4);
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_TRUE(dlg->ServerSocketOpen());

  ws::fault::Clear();
  // The injected errors never touched the real connection, so an update still gets through and the
  // count of failures stays at 4.
  server.SendRecord(MakeUpdate("TemperatureChange", "74"));
  WaitQueued(120);
  Tick();
  EXPECT_EQ(Log().back(), UpdateLine("TemperatureChange", "74"));
  EXPECT_EQ(CountLines(kReceiveFailed), 4);
}

// Neighbours of the five, and codes the platform does produce.
INSTANTIATE_TEST_SUITE_P(NotLost, OstrumOtherErrorTest,
                         ::testing::Values(ws::WSAEINVAL, ws::WSAENOTCONN, ws::WSAENETUNREACH,
                                           ws::WSAENOBUFS, ws::WSAECONNREFUSED, ws::WSAEINTR,
                                           ws::WSAEHOSTUNREACH));

TEST_F(OstrumTest, OrderlyCloseLeavesTheWindowOpenAndSilent) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  server.ShutdownSending();
  WaitReadable();
  // From here a receive reports end of stream, which is neither data nor an error, so repeated
  // ticks must add no line.
  const std::size_t linesBefore = Log().size();
  for (int tick = 0; tick < 4; ++tick) Tick();
  EXPECT_EQ(Log().size(), linesBefore);
  EXPECT_FALSE(dlg->IsEnded());

  // The buttons still toggle and their messages still go out.
  for (int id : {1001, 1003, 1001}) Click(id);
  // 1001 was clicked twice and is back at its first caption; 1003 was clicked once and now offers
  // to unsubscribe.
  EXPECT_EQ(Text(1001), "Subscribe to Temperature Change events");
  EXPECT_EQ(Text(1003), "UnSubscribe to Humidity Change events");
  EXPECT_TRUE(Enabled(1001));
  EXPECT_TRUE(Enabled(1003));
  // The server ended only its sending side, so it still reads one record for each of the three
  // clicks.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.ReadRecord(2000ms).has_value());
  EXPECT_EQ(CountLines("Message sent to ENS Service"), 3);

  const std::size_t linesAfterClicks = Log().size();
  for (int tick = 0; tick < 4; ++tick) Tick();
  EXPECT_EQ(Log().size(), linesAfterClicks);
  EXPECT_FALSE(dlg->IsEnded());
}

TEST_F(OstrumTest, SendToAClosedServerProvokesAResetThatEndsTheDialog) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  server.Close();
  WaitReadable();
  for (int tick = 0; tick < 4; ++tick) Tick();
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_EQ(CountLines(kReceiveFailed), 0);

  // The closed server answers the subscribe with a reset, which the next
  // tick reports as the lost connection it is.
  Click(1001);
  EXPECT_EQ(Text(1001), "UnSubscribe to Temperature Change events");
  // The tick may run only after the reset has arrived; earlier it would see the end of stream
  // again and stay silent.
  WaitForReset();
  Tick();
  EXPECT_EQ(Log().back(), kReceiveFailed);
  EXPECT_TRUE(dlg->IsEnded());
  EXPECT_EQ(dlg->GetResult(), IDCANCEL);
}

TEST_F(OstrumTest, NoTickWaitsWhenNonBlockingModeCouldNotBeSet) {
  // The first switch is the directory socket's; fail the second.
  ws::fault::Arm(ws::fault::Call::Ioctlsocket, ws::WSAEINVAL, 1, 1);
  ASSERT_NO_FATAL_FAILURE(OpenConnected());
  const std::vector<std::string> log = Log();
  // Resolve line, reply line, the failed switch, then the connection: a failed mode switch is
  // logged but does not stop the client from connecting.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "***Failed to set socket mode to non-blocking");
  EXPECT_EQ(log[3], "Connected to ENS server");
  EXPECT_TRUE(Enabled(1001));
  EXPECT_TRUE(Enabled(1003));

  // If a tick did wait, this late update would be what ends the wait.
  std::thread late([this] {
    std::this_thread::sleep_for(1500ms);
    server.SendRecord(MakeUpdate("TemperatureChange", "75"));
  });
  const auto start = std::chrono::steady_clock::now();
  Tick();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks, since the thread uses the fixture's server.
  late.join();
  // A blocked tick would return after about 1500 ms, when the update comes; one that does not wait
  // stays below 1000 ms.
  EXPECT_LT(waited, 1000ms);
  // The late update has been sent by now, but no tick has read it yet.
  EXPECT_EQ(Log().size(), 4u);

  WaitQueued(120);
  Tick();
  EXPECT_EQ(Log().back(), UpdateLine("TemperatureChange", "75"));
}

TEST_F(OstrumTest, ReceiveTimerShowsQueuedUpdatesOnePerTick) {
  ASSERT_NO_FATAL_FAILURE(OpenConnected(/*manualTicks=*/false));
  const ens::EnsMessage both[2] = {MakeUpdate("TemperatureChange", "76"),
                                   MakeUpdate("HumidityChange", "36")};
  server.SendBytes(both, sizeof both);

  ASSERT_TRUE(QTest::qWaitFor([this] { return Text(1005) == "76"; }, 2000));
  const auto first = std::chrono::steady_clock::now();
  // Checked as soon as the first box changes: the second update was sent along with the first but
  // must wait for a later tick.
  EXPECT_EQ(Text(1006), "");
  ASSERT_TRUE(QTest::qWaitFor([this] { return Text(1006) == "36"; }, 2000));
  const auto gap = std::chrono::steady_clock::now() - first;
  // Not on the same tick, and about one 250 ms tick apart; the room is for
  // a loaded machine, where a late tick can be followed by one on time.
  EXPECT_GT(gap, 50ms);
  EXPECT_LT(gap, 1500ms);
}

}  // namespace
}  // namespace ostrum_test
