// The ENS server against scripted clients: routing, order, reassembly and
// the refusal of malformed records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstring>
#include <thread>

#include "ens_server/tests/server_process.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

using ens::EnsMessageType;
constexpr const char* kTemperature = ens::kTemperatureEvent;
constexpr const char* kHumidity = ens::kHumidityEvent;

// gtest builds a new fixture object for each test, so every test gets its own server process, and
// no subscription or log line carries over from another test.
class EnsServerTest : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so no client tries a server that
  // has not reported itself ready.
  void SetUp() override { ASSERT_TRUE(m_server.WaitForLog(kReady)); }

  // The next record must be an Update of this event and value.
  static void ExpectUpdate(Client& client, const std::string& name, const std::string& value) {
    // Takes exactly one record off the connection, so a run of these calls checks order as well as
    // content: an unexpected update in between is read in place of the expected one and fails the
    // comparison.
    const auto record = client.Receive();
    ASSERT_TRUE(record) << "no update " << name << "=" << value;
    EXPECT_EQ(record->messageType, static_cast<std::uint8_t>(EnsMessageType::Update));
    EXPECT_EQ(ens::ReadText(record->eventName), name);
    EXPECT_EQ(ens::ReadText(record->eventValue), value);
  }

  // Proves that nothing reached the client before a marker published after
  // the records under test: one publisher's records are routed in order.
  static void ExpectNothingBeforeMarker(Client& publisher, Client& client) {
    // The client's own port makes the marker name differ between clients that are connected from
    // the same address at once, so a marker meant for one is not delivered to another.
    const std::string marker = "marker." + std::to_string(ntohs(client.localAddress().sin_port));
    ASSERT_TRUE(client.Subscribe(marker));
    // The subscription and the marker travel on different connections, which have no order between
    // them. Without the barrier the marker could be routed before the subscription exists, and the
    // wait for it would fail.
    ASSERT_TRUE(client.Barrier());
    ASSERT_TRUE(publisher.Publish(marker, "end"));
    ExpectUpdate(client, marker, "end");
    ASSERT_TRUE(client.Unsubscribe(marker));
  }

  ServerProcess m_server;
};

TEST_F(EnsServerTest, UpdateIsTheWholePublishedRecordFromTheRealPeer) {
  Client subscriber;
  ASSERT_TRUE(subscriber.Subscribe(kTemperature));
  ASSERT_TRUE(subscriber.Barrier());
  Client publisher(4000, "127.0.0.7");

  // Garbage after the texts' NULs and in the reserved bytes must not travel.
  ens::EnsMessage publish = Record(EnsMessageType::Publish, kTemperature, "51");
  // "TemperatureChange" has its NUL at index 17 and "51" at index 2, so both stray bytes lie
  // behind the end of their text, where ReadText would not show them. That is why this test
  // compares raw bytes.
  publish.eventName[30] = 'x';
  publish.eventValue[40] = 'y';
  publish.reserved[1] = 0x55;
  ASSERT_TRUE(publisher.Send(publish));

  const auto update = subscriber.Receive();
  ASSERT_TRUE(update);
  // Starts as 120 zero bytes and gets just the meaningful ones filled in, so a leftover byte
  // anywhere else in the record makes the comparison fail. The name starts at offset 1 and the
  // value at 51.
  std::array<std::uint8_t, 120> expected{};
  expected[0] = 3;
  std::memcpy(&expected[1], kTemperature, std::strlen(kTemperature));
  expected[51] = '5';
  expected[52] = '1';
  // The publisher as the server sees it, not the 10.9.8.7:8002 it claimed.
  const sockaddr_in peer = publisher.localAddress();
  // The address starts at offset 104 with the family, AF_INET being 2, followed by the port at 106
  // and the IPv4 address at 108. Port and address are copied unswapped because sockaddr_in already
  // holds them in network byte order.
  expected[104] = 2;
  std::memcpy(&expected[106], &peer.sin_port, 2);
  std::memcpy(&expected[108], &peer.sin_addr, 4);
  // Checks the test's own premise, that the publisher really is bound to 127.0.0.7. Otherwise the
  // expected bytes would merely follow whatever address it had.
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(0x7F000007));
  std::array<std::uint8_t, 120> actual{};
  std::memcpy(actual.data(), &*update, actual.size());
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(m_server.WaitForLog("accepted 127.0.0.7:" + std::to_string(ntohs(peer.sin_port))));
}

TEST_F(EnsServerTest, RoutesEachEventToItsSubscribersOnly) {
  Client temperature, humidity, both, none;
  ASSERT_TRUE(temperature.Subscribe(kTemperature));
  ASSERT_TRUE(humidity.Subscribe(kHumidity));
  ASSERT_TRUE(both.Subscribe(kHumidity));
  ASSERT_TRUE(both.Subscribe(kTemperature));
  ASSERT_TRUE(both.Subscribe(kTemperature));  // twice is still one subscription
  // Every subscriber passes its barrier before the first publish, since records from different
  // connections may otherwise be handled in any order.
  for (Client* client : {&temperature, &humidity, &both, &none}) ASSERT_TRUE(client->Barrier());

  Client publisher;
  ASSERT_TRUE(publisher.Publish(kTemperature, "20"));
  ASSERT_TRUE(publisher.Publish(kHumidity, "65"));
  ASSERT_TRUE(publisher.Publish("temperaturechange", "1"));  // names compare case-sensitively
  ASSERT_TRUE(publisher.Publish(kTemperature, "21"));

  ExpectUpdate(temperature, kTemperature, "20");
  ExpectUpdate(temperature, kTemperature, "21");
  ExpectUpdate(humidity, kHumidity, "65");
  // If the repeated subscription counted twice, a second "20" would arrive here in place of the
  // humidity update.
  ExpectUpdate(both, kTemperature, "20");
  ExpectUpdate(both, kHumidity, "65");
  ExpectUpdate(both, kTemperature, "21");
  // The reads above catch strays between expected updates; the markers catch those after the last
  // one, and for the client without subscriptions they are the whole check.
  for (Client* client : {&temperature, &humidity, &both, &none}) ExpectNothingBeforeMarker(publisher, *client);
}

TEST_F(EnsServerTest, PublisherSubscribedToItsOwnEventHearsItToo) {
  Client client;
  ASSERT_TRUE(client.Subscribe(kHumidity));
  // No barrier is needed between these two calls: both records travel on one connection, and the
  // server takes them in stream order.
  ASSERT_TRUE(client.Publish(kHumidity, "3"));
  ExpectUpdate(client, kHumidity, "3");
}

TEST_F(EnsServerTest, UnsubscribeStopsUpdatesUntilTheNextSubscribe) {
  Client subscriber, publisher;
  ASSERT_TRUE(subscriber.Subscribe(kTemperature));
  ASSERT_TRUE(subscriber.Subscribe(kHumidity));
  ASSERT_TRUE(subscriber.Barrier());
  ASSERT_TRUE(publisher.Publish(kTemperature, "1"));
  ExpectUpdate(subscriber, kTemperature, "1");

  ASSERT_TRUE(subscriber.Unsubscribe(kTemperature));
  ASSERT_TRUE(subscriber.Unsubscribe("NeverSubscribed"));  // harmless
  ASSERT_TRUE(subscriber.Barrier());
  // The unwanted update is published first, by the same publisher, so if it were still routed it
  // would arrive ahead of the humidity update and fail the next check.
  ASSERT_TRUE(publisher.Publish(kTemperature, "2"));
  ASSERT_TRUE(publisher.Publish(kHumidity, "50"));
  ExpectUpdate(subscriber, kHumidity, "50");  // the other subscription stands

  ASSERT_TRUE(subscriber.Subscribe(kTemperature));
  ASSERT_TRUE(subscriber.Barrier());
  ASSERT_TRUE(publisher.Publish(kTemperature, "3"));
  ExpectUpdate(subscriber, kTemperature, "3");
}

TEST_F(EnsServerTest, EverySubscriberGetsEveryPublishInOrder) {
  constexpr int kSubscribers = 5;
  constexpr int kPublishes = 2000;
  std::vector<std::unique_ptr<Client>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(std::make_unique<Client>());
    ASSERT_TRUE(subscribers.back()->Subscribe(kTemperature));
    ASSERT_TRUE(subscribers.back()->Barrier());
  }
  Client publisher;
  // Several records per segment, as a fast publisher's stream would carry them.
  std::vector<ens::EnsMessage> burst;
  for (int value = 0; value < kPublishes; ++value) {
    burst.push_back(Record(EnsMessageType::Publish, kTemperature, std::to_string(value)));
  }
  // The vector's elements are contiguous, so 2000 records of 120 bytes go out as one block of
  // 240,000 bytes, with segment boundaries falling wherever TCP puts them.
  ASSERT_TRUE(publisher.SendBytes(burst.data(), burst.size() * sizeof burst[0]));
  // Subscribers are read one after another, so the later ones leave their updates waiting
  // meanwhile. Each value from 0 to 1999 is checked in turn, so a dropped, repeated or merged
  // update fails the test.
  for (auto& subscriber : subscribers) {
    for (int value = 0; value < kPublishes; ++value) {
      const auto record = subscriber->Receive();
      ASSERT_TRUE(record);
      ASSERT_EQ(ens::ReadText(record->eventValue), std::to_string(value));
    }
  }
}

TEST_F(EnsServerTest, PublishesOfTwoPublishersKeepEachPublishersOrder) {
  Client subscriber;
  ASSERT_TRUE(subscriber.Subscribe(kTemperature));
  ASSERT_TRUE(subscriber.Barrier());
  Client first, second;
  for (int value = 0; value < 200; ++value) {
    ASSERT_TRUE(first.Publish(kTemperature, "a" + std::to_string(value)));
    ASSERT_TRUE(second.Publish(kTemperature, "b" + std::to_string(value)));
  }
  int nextA = 0, nextB = 0;
  for (int i = 0; i < 400; ++i) {
    const auto record = subscriber.Receive();
    ASSERT_TRUE(record);
    const std::string value = ens::ReadText(record->eventValue);
    // Each publisher has its own counter, chosen by the value's first letter, so any interleaving
    // passes: a0, b0, b1, a1 is accepted, while a1 before a0 is not.
    int& next = value[0] == 'a' ? nextA : nextB;
    ASSERT_EQ(value.substr(1), std::to_string(next)) << value;
    ++next;
  }
}

// Where the stream is cut into segments: cumulative cut points in bytes.
struct SplitCase {
  const char* name;
  // Points must ascend and stay below the stream's 840 bytes, because each segment's length is an
  // unsigned difference of neighbours. The end of the stream is added by the test itself.
  std::vector<std::size_t> cuts;
};

// gtest finds this overload by argument-dependent lookup and prints the case by its name; without
// it the parameter would be shown as a dump of raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RecordSplit : public EnsServerTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(RecordSplit, IsReassembledWhereverTheSegmentsEnd) {
  // One connection sends Subscribe, Publish 1, Publish 2, Unsubscribe,
  // Publish 3, Subscribe, Publish 4, cut at the case's points.
  Client client;
  std::vector<ens::EnsMessage> stream = {
      Record(EnsMessageType::Subscribe, kTemperature),   Record(EnsMessageType::Publish, kTemperature, "1"),
      Record(EnsMessageType::Publish, kTemperature, "2"), Record(EnsMessageType::Unsubscribe, kTemperature),
      Record(EnsMessageType::Publish, kTemperature, "3"), Record(EnsMessageType::Subscribe, kTemperature),
      Record(EnsMessageType::Publish, kTemperature, "4")};
  const auto* bytes = reinterpret_cast<const char*>(stream.data());
  const std::size_t total = stream.size() * sizeof stream[0];
  std::size_t from = 0;
  std::vector<std::size_t> cuts = GetParam().cuts;
  cuts.push_back(total);
  for (const std::size_t to : cuts) {
    // With cuts at 1 and 121 the seven records go out as pieces of 1, 120 and 719 bytes, so the
    // second piece ends one byte into the second record.
    ASSERT_TRUE(client.SendBytes(bytes + from, to - from));
    from = to;
    // Waiting until the server has read a piece keeps TCP from joining it to the next one, which
    // would undo the cut under test.
    ASSERT_TRUE(test_support::WaitUntil([&] { return client.AllRead(); }, 5s));  // each segment alone
  }
  ExpectUpdate(client, kTemperature, "1");
  ExpectUpdate(client, kTemperature, "2");
  // Publish 3 falls between the Unsubscribe and the second Subscribe, so 4 must follow 2 directly.
  // This also shows that control records take effect at their place in the stream.
  ExpectUpdate(client, kTemperature, "4");
  EXPECT_EQ(m_server.CountInLog("refused"), 0u);
}

// Records are 120 bytes long, so 119 leaves one byte outstanding, 300 ends halfway through the
// third record and 660 halfway through the sixth. The names become part of the test names, so they
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordSplit,
    ::testing::Values(SplitCase{"AllInOneSegment", {}},
                      SplitCase{"OneRecordPerSegment", {120, 240, 360, 480, 600, 720}},
                      SplitCase{"FirstByteAlone", {1, 121}},
                      SplitCase{"InsideTheName", {60, 180, 300}},
                      SplitCase{"LastByteAlone", {119, 239}},
                      SplitCase{"TwoAndAHalfRecords", {300, 301, 660}},
                      SplitCase{"ByteByByteForOneRecord",
                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 50, 51, 52, 100, 101, 104,
                                 110, 118, 119}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnsServerTest, SubscriptionsEndWithTheConnection) {
  Client publisher;
  auto first = std::make_unique<Client>();
  ASSERT_TRUE(first->Subscribe(kTemperature));
  ASSERT_TRUE(first->Barrier());
  ASSERT_TRUE(m_server.WaitForLog("(fd "));
  first.reset();
  // The server must have noticed the close before the second client connects; until then the old
  // descriptor is still open there and its number cannot be reused.
  ASSERT_TRUE(m_server.WaitForLog("peer closed"));

  // The next connection most likely gets the same descriptor number in the
  // server; it must not inherit the old subscription.
  Client second;
  ASSERT_TRUE(second.Barrier());
  ASSERT_TRUE(publisher.Publish(kTemperature, "7"));
  // An inherited subscription would deliver the "7" ahead of the marker, because the same
  // publisher sends both.
  ExpectNothingBeforeMarker(publisher, second);
  ASSERT_TRUE(second.Subscribe(kTemperature));
  ASSERT_TRUE(second.Barrier());
  ASSERT_TRUE(publisher.Publish(kTemperature, "8"));
  ExpectUpdate(second, kTemperature, "8");
}

TEST_F(EnsServerTest, EachConnectionEventIsOneLogLine) {
  {
    Client client(4000, "127.0.0.3");
    ASSERT_TRUE(client.Barrier());
    const std::string peer = "127.0.0.3:" + std::to_string(ntohs(client.localAddress().sin_port));
    ASSERT_TRUE(m_server.WaitForLog("ens-server: accepted " + peer + " (fd "));
    client.Close();
    ASSERT_TRUE(m_server.WaitForLog("ens-server: closed " + peer + " (fd "));
  }
  // Conventional form: UTC timestamp, program name, message.
  const std::string log = m_server.Log();
  const std::size_t at = log.find("ens-server: accepted 127.0.0.3");
  ASSERT_NE(at, std::string::npos);
  // When the line is the first in the log, rfind returns npos, and adding 1 wraps it to 0, which
  // is the start of the log.
  const std::size_t lineStart = log.rfind('\n', at) + 1;
  const std::string stamp = log.substr(lineStart, at - lineStart);
  // A stamp such as "2026-12-21T10:00:00Z" has 20 characters, and the space before the program
  // name makes 21. The positions checked below are those of the first dash, the T and the Z.
  ASSERT_EQ(stamp.size(), 21u) << stamp;
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], 'Z');
}

TEST(EnsServerLog, VerboseLogKeepsClientTextOnItsOwnLine) {
  ServerProcess server({"--verbose"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client client;
  // The name holds a newline followed by text shaped like a genuine log line. At 41 characters it
  // fits the name field, so the record is well formed and really does reach the log.
  ASSERT_TRUE(client.Subscribe("x\n2026-12-21T10:00:00Z ens-server: forged"));
  ASSERT_TRUE(client.Subscribe(kTemperature));
  ASSERT_TRUE(client.Unsubscribe(kTemperature));
  ASSERT_TRUE(client.Barrier());
  // The pattern runs through the closing quote and the newline, so it matches only if the escaped
  // name stays on one line and nothing follows it there.
  EXPECT_TRUE(server.WaitForLog("subscribed to \"x\\x0a2026-12-21T10:00:00Z ens-server: forged\"\n"));
  EXPECT_TRUE(server.WaitForLog("subscribed to \"TemperatureChange\"\n"));
  EXPECT_TRUE(server.WaitForLog("unsubscribed from \"TemperatureChange\"\n"));
  // Counting proves absence only once the entry has been written, so this must come after the
  // waits above.
  EXPECT_EQ(server.CountInLog("\n2026-12-21T10:00:00Z ens-server: forged"), 0u);

  // Leaving with subscriptions, one of them the last of its event.
  client.Close();
  // The client never sent an Unsubscribe for this name, so the line can come only from the server
  // dropping the subscription on close, and it must escape the name there as well.
  EXPECT_TRUE(server.WaitForLog("unsubscribed from \"x\\x0a2026-12-21T10:00:00Z ens-server: forged\"\n"));
  EXPECT_TRUE(server.WaitForLog("peer closed"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

struct MalformedCase {
  const char* name;
  // Edits a record that is otherwise valid, so the refusal can be put down to the one change the
  // case makes.
  std::function<void(ens::EnsMessage&)> spoil;
  const char* reason;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

ens::EnsMessage Malformed(const MalformedCase& c) {
  ens::EnsMessage record = Record(EnsMessageType::Publish, kTemperature, "9");
  c.spoil(record);
  return record;
}

class MalformedRecord : public EnsServerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRecord, ClosesOnlyItsConnectionAfterWhatCameBefore) {
  Client bystander;
  ASSERT_TRUE(bystander.Subscribe(kTemperature));
  ASSERT_TRUE(bystander.Barrier());

  // One segment: a good publish, the bad record, then a publish that must
  // not be acted on because the connection is refused at the bad record.
  Client offender;
  const std::array<ens::EnsMessage, 3> segment = {Record(EnsMessageType::Publish, kTemperature, "before"),
                                                  Malformed(GetParam()),
                                                  Record(EnsMessageType::Publish, kTemperature, "after")};
  ASSERT_TRUE(offender.SendBytes(segment.data(), sizeof segment));
  // Waiting for the close before the bystander's checks means the server has finished with the
  // whole segment by the time the later publish is sent.
  EXPECT_TRUE(offender.WaitForClose());
  EXPECT_TRUE(m_server.WaitForLog(std::string("refused a malformed record (") + GetParam().reason + ")"));

  ExpectUpdate(bystander, kTemperature, "before");
  Client publisher;
  ASSERT_TRUE(publisher.Publish(kTemperature, "still served"));
  // This must be the bystander's very next record. Had the "after" publish been routed, it would
  // have been queued ahead of this one and read here instead.
  ExpectUpdate(bystander, kTemperature, "still served");
}

// Type 4 is the first value past Update, which is 3; Update itself is a known type but is refused
// when it comes from a client. Filling a whole text field leaves no room for its NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRecord,
    ::testing::Values(
        MalformedCase{"UnknownType", [](ens::EnsMessage& r) { r.messageType = 4; }, "unknown record type"},
        MalformedCase{"TypeFF", [](ens::EnsMessage& r) { r.messageType = 0xFF; }, "unknown record type"},
        MalformedCase{"UpdateFromClient", [](ens::EnsMessage& r) { r.messageType = 3; }, "an Update from a client"},
        MalformedCase{"NameWithoutNul", [](ens::EnsMessage& r) { std::memset(r.eventName, 'N', sizeof r.eventName); },
                      "event name without NUL"},
        MalformedCase{"EmptyName", [](ens::EnsMessage& r) { std::memset(r.eventName, 0, sizeof r.eventName); },
                      "empty event name"},
        MalformedCase{"EmptyNameInSubscribe",
                      [](ens::EnsMessage& r) {
                        r.messageType = 0;
                        std::memset(r.eventName, 0, sizeof r.eventName);
                      },
                      "empty event name"},
        MalformedCase{"ValueWithoutNul",
                      [](ens::EnsMessage& r) { std::memset(r.eventValue, 'V', sizeof r.eventValue); },
                      "event value without NUL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnsServerTest, LongestNamesAndValuesTravelWhole) {
  // 49 characters and the NUL fill a 50-byte text field exactly, so this is the longest text that
  // is not refused for a missing NUL.
  const std::string name(49, 'n');
  const std::string value(49, 'v');
  Client client;
  ASSERT_TRUE(client.Subscribe(name));
  ASSERT_TRUE(client.Publish(name, value));
  ExpectUpdate(client, name, value);
}

TEST_F(EnsServerTest, AConnectionClosedWithinARecordIsLoggedSo) {
  Client client;
  const ens::EnsMessage record = Record(EnsMessageType::Subscribe, kTemperature);
  ASSERT_TRUE(client.SendBytes(&record, 70));
  // The server must have taken in the 70 bytes before the close, so that it is holding an
  // incomplete record, 50 bytes short of 120, when the connection ends.
  ASSERT_TRUE(test_support::WaitUntil([&] { return client.AllRead(); }, 5s));
  client.Close();
  EXPECT_TRUE(m_server.WaitForLog("peer closed within a record"));
}

}  // namespace
}  // namespace ens_server::testing
