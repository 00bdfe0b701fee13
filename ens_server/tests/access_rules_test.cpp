// Who may publish and subscribe (--acl FILE), against the real server:
// clients from many loopback addresses, each record allowed or refused by
// its connection's peer address and its name; the refused connection
// serving on; the file read again on SIGHUP; a bad file at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

// Has to match the port in the --metrics arguments of the tests that read metrics.
constexpr std::uint16_t kMetricsPort = 9100;

// Every test's clients make round trips (Client::Barrier) and mark the end
// of what they published with "fence"; both are open to all.
constexpr const char* kOpenToAll =
    "publish   127.0.0.0/8  barrier.*\n"
    "subscribe 127.0.0.0/8  barrier.*\n"
    "publish   127.0.0.0/8  fence\n"
    "subscribe 127.0.0.0/8  fence\n";

std::string PeerOf(const Client& client) {
  const sockaddr_in local = client.localAddress();
  return test_support::Dotted(local.sin_addr) + ":" + std::to_string(ntohs(local.sin_port));
}

// The names of the updates that come before the next "fence"; a missing
// fence shows as "(no fence)".
std::vector<std::string> NamesBeforeFence(Client& subscriber) {
  // Relies on a publisher's updates arriving in the order it sent them: once its fence is here, a
  // name that is not in the list was not delivered, with no need to wait and see. Each call uses
  // up one fence, so a test must read every fence a subscriber gets, or a later call ends at an
  // old one.
  std::vector<std::string> names;
  for (;;) {
    const auto update = subscriber.Receive();
    // Names gathered so far are dropped, so a lost fence can never pass for an empty or a matching
    // list.
    if (!update) return {"(no fence)"};
    const std::string name = ens::ReadText(update->eventName);
    if (name == "fence") return names;
    names.push_back(name);
  }
}

// --- The table: one record, allowed or refused ------------------------------

constexpr const char* kTableRules =
    "# publishers\n"
    "publish   127.0.5.0/24   TemperatureChange\n"
    "publish   127.0.6.7/32   Temp*   # one host, any name that begins so\n"
    "publish   127.0.8.0/24   *\n"
    "publish   127.0.12.0/24  caf\\xc3\\xa9\\x20au\\x20lait\n"
    "publish   127.0.12.0/24  star\\x2a\n"
    "\n"
    "# subscribers, in lines an editor on another system ended\r\n"
    "subscribe 127.0.9.0/24   TemperatureChange\r\n"
    "subscribe 127.0.10.0/24  Hum*\r\n"
    "subscribe 127.0.11.1/32  *\r\n";

// Who publishes (or subscribes) when the other side is a sure one: a
// subscriber to everything, a publisher of everything.
constexpr const char* kSubscribesToAll = "127.0.11.1";
constexpr const char* kPublishesAll = "127.0.8.1";

// The side under test connects from the address in "from". The title and the name differ where the
// log escapes bytes: the title spells out \xc3\xa9 as eight characters, while the name holds the
// two raw bytes.
struct AccessCase {
  const char* title;
  ens::EnsMessageType kind;  // Publish or Subscribe
  const char* from;
  std::string name;
  bool allowed;
};

// GoogleTest finds this by the argument's namespace and prints the title for a failed case in
// place of the struct's bytes.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.title; }

class AccessTable : public ::testing::TestWithParam<AccessCase> {};

// Only one side is in question in each case: the other connects from an address whose rule allows
// every name, so a missing update can only come from the rule being tested. Each case starts a
// server of its own, which keeps the log counts separate.
TEST_P(AccessTable, AllowsOnlyARuleOfItsKindForItsHostAndName) {
  const AccessCase& c = GetParam();
  TempFile rules(std::string(kOpenToAll) + kTableRules);
  ServerProcess server({"--acl", rules.path(), "--threads", "4"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  const bool publishing = c.kind == ens::EnsMessageType::Publish;
  Client subscriber(4000, publishing ? kSubscribesToAll : c.from);
  Client publisher(4000, publishing ? c.from : kPublishesAll);
  // The barrier makes sure the server has handled the subscriptions before the publisher, on
  // another connection, sends anything. A refused subscribe does not fail here: the call still
  // returns true, and the refusal shows in the log and in the missing update.
  ASSERT_TRUE(subscriber.Subscribe(c.name) && subscriber.Subscribe("fence") && subscriber.Barrier());

  ASSERT_TRUE(publisher.Publish(c.name, "21.5") && publisher.Publish("fence", ""));
  const std::vector<std::string> expected = c.allowed ? std::vector<std::string>{c.name} : std::vector<std::string>{};
  EXPECT_EQ(NamesBeforeFence(subscriber), expected);
  if (!c.allowed) {
    const Client& refused = publishing ? publisher : subscriber;
    EXPECT_TRUE(server.WaitForLog(std::string("refused a ") + (publishing ? "publish" : "subscribe") + " from " +
                                  PeerOf(refused) + " to \"" + c.title + "\": not allowed by the access rules\n"))
        << server.Log();
  }
  // Exactly one refusal also proves that the fence, the barrier and the sure side's records went
  // through.
  EXPECT_EQ(server.CountInLog("refused a "), c.allowed ? 0u : 1u);
}

constexpr auto kPublish = ens::EnsMessageType::Publish;
constexpr auto kSubscribe = ens::EnsMessageType::Subscribe;

// The title is the name as the log shows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTable,
    ::testing::Values(
        AccessCase{"TemperatureChange", kPublish, "127.0.5.9", "TemperatureChange", true},
        AccessCase{"HumidityChange", kPublish, "127.0.5.9", "HumidityChange", false},
        AccessCase{"TemperatureChange2", kPublish, "127.0.5.9", "TemperatureChange2", false},  // exact, no prefix
        AccessCase{"TemperatureChange", kPublish, "127.0.4.9", "TemperatureChange", false},   // other host
        AccessCase{"Temperature", kPublish, "127.0.6.7", "Temperature", true},
        AccessCase{"Temp", kPublish, "127.0.6.7", "Temp", true},  // "*" matches an empty rest too
        AccessCase{"Tem", kPublish, "127.0.6.7", "Tem", false},
        AccessCase{"TempX", kPublish, "127.0.6.8", "TempX", false},  // beside the /32
        AccessCase{"any name, blanks too", kPublish, "127.0.8.200", "any name, blanks too", true},
        AccessCase{"x", kPublish, "127.0.7.1", "x", false},
        AccessCase{"caf\\xc3\\xa9 au lait", kPublish, "127.0.12.3", "caf\xc3\xa9 au lait", true},
        AccessCase{"star*", kPublish, "127.0.12.3", "star*", true},  // "\x2a": a "*" that is no wildcard
        AccessCase{"starX", kPublish, "127.0.12.3", "starX", false},
        AccessCase{"TemperatureChange", kSubscribe, "127.0.9.5", "TemperatureChange", true},
        AccessCase{"HumidityChange", kSubscribe, "127.0.9.5", "HumidityChange", false},
        AccessCase{"TemperatureChange", kSubscribe, "127.0.5.9", "TemperatureChange", false},  // a publisher only
        AccessCase{"HumidityChange", kSubscribe, "127.0.10.5", "HumidityChange", true},
        AccessCase{"Temp", kSubscribe, "127.0.10.5", "Temp", false},
        AccessCase{"anything", kSubscribe, "127.0.11.1", "anything", true},
        AccessCase{"anything", kSubscribe, "127.0.11.2", "anything", false}),
    [](const auto& info) {
      // GoogleTest wants unique names of letters, digits and underscores. Several titles occur
      // more than once, so the index goes in front: "star*", the twelfth case, becomes 11_star_.
      std::string name = std::to_string(info.index) + "_";
      // The cast matters for bytes above 127, which may be negative as a plain char, and
      // std::isalnum is undefined for those.
      for (const char ch : std::string(info.param.title)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// --- A refused record leaves its connection open ----------------------------

TEST(AccessRules, ARefusedConnectionServesOnAndEachRefusalIsCounted) {
  TempFile rules(std::string(kOpenToAll) + "subscribe 127.0.9.0/24 TemperatureChange\n");
  ServerProcess server({"--acl", rules.path(), "--threads", "2", "--metrics", "127.0.0.1:9100"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client subscriber(4000, "127.0.9.5");
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange") && subscriber.Subscribe("fence") && subscriber.Barrier());

  Client refused(4000, "127.0.4.4");
  // Refused and allowed records alternate on one connection: two publishes and one subscribe are
  // refused, while the subscription to the fence and the fence itself go through. The metrics
  // below expect just these counts.
  ASSERT_TRUE(refused.Publish("TemperatureChange", "99") && refused.Subscribe("TemperatureChange") &&
              refused.Subscribe("fence") && refused.Publish("TemperatureChange", "98") &&
              refused.Publish("fence", "after"));
  // The fence came from the refused client, after both of its publishes, so neither 99 nor 98 was
  // passed on.
  EXPECT_EQ(NamesBeforeFence(subscriber), std::vector<std::string>{});
  // Still open and served: what it may do works after what it may not.
  EXPECT_EQ(NamesBeforeFence(refused), std::vector<std::string>{});
  // Unsubscribing from a name whose subscribe was refused is no error and adds no refusal, and the
  // barrier shows that the server still answers this connection.
  EXPECT_TRUE(refused.Unsubscribe("TemperatureChange") && refused.Barrier());

  // Polled until both refused publishes are counted; the figures after it are then read once.
  EXPECT_TRUE(test_support::WaitUntil(
      [] { return MetricValue(kMetricsPort, "ens_acl_refused_total{kind=\"publish\"}") == 2u; }, 10s));
  EXPECT_EQ(MetricValue(kMetricsPort, "ens_acl_refused_total{kind=\"subscribe\"}"), 1u);
  // A refused record is well formed, so it must not be counted as a reason to close, and both
  // clients must still be connected.
  EXPECT_EQ(MetricValue(kMetricsPort, "ens_connections_closed_total{reason=\"malformed_record\"}"), 0u);
  EXPECT_EQ(MetricValue(kMetricsPort, "ens_connections"), 2u);
}

// The counterpart of an empty rules file: with no --acl at all, hosts that no rule in these tests
// names may publish and subscribe, and the log does not mention access rules.
TEST(AccessRules, WithoutTheOptionEveryoneMayDoEverythingAndNothingIsCounted) {
  ServerProcess server({"--metrics", "127.0.0.1:9100"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client subscriber(4000, "127.0.200.1");
  ASSERT_TRUE(subscriber.Subscribe("anything") && subscriber.Subscribe("fence") && subscriber.Barrier());
  Client publisher(4000, "127.0.201.1");
  ASSERT_TRUE(publisher.Publish("anything", "1") && publisher.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(subscriber), std::vector<std::string>{"anything"});
  EXPECT_EQ(MetricValue(kMetricsPort, "ens_acl_refused_total{kind=\"publish\"}"), 0u);
  EXPECT_EQ(server.CountInLog("access rules"), 0u);
}

// --- SIGHUP reads the file again ---------------------------------------------

TEST(AccessRulesReload, AGoodFileReplacesTheRulesForOldConnectionsOnEveryThread) {
  TempFile rules(std::string(kOpenToAll) +
                  "publish   127.0.5.0/24  TemperatureChange\n"
                  "subscribe 127.0.9.0/24  TemperatureChange\n");
  ServerProcess server({"--acl", rules.path(), "--threads", "4", "--verbose"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  // Connected before the reload, spread over the threads in turn: the
  // first goes to the thread that takes the signal, the one to end to another.
  Client onFirstThread(4000, "127.0.9.4");
  // The round trip makes sure this connection has been taken before the others are opened, which
  // the order of threads described above depends on.
  ASSERT_TRUE(onFirstThread.Barrier());
  Client oldSubscriber(4000, "127.0.9.5");
  Client laterSubscriber(4000, "127.0.13.1");
  Client oldPublisher(4000, "127.0.5.9");
  Client laterPublisher(4000, "127.0.14.1");
  ASSERT_TRUE(oldSubscriber.Subscribe("TemperatureChange") && oldSubscriber.Subscribe("fence") &&
              oldSubscriber.Barrier());
  // This subscribe is refused under the first rules and leaves nothing behind, which is why the
  // same client has to subscribe again after the reload.
  ASSERT_TRUE(laterSubscriber.Subscribe("HumidityChange") && laterSubscriber.Subscribe("fence") &&
              laterSubscriber.Barrier());
  ASSERT_TRUE(laterPublisher.Publish("HumidityChange", "1") && laterPublisher.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(laterSubscriber), std::vector<std::string>{});
  // This subscriber follows the fence as well. Reading it here shows that nothing came before it
  // and keeps it from ending a later read too early.
  EXPECT_EQ(NamesBeforeFence(oldSubscriber), std::vector<std::string>{});

  rules.Write(std::string(kOpenToAll) +
                "subscribe 127.0.13.0/24 *\n"
                "publish   127.0.14.0/24 *\n");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  // A kill that returns 0 says only that the signal was sent. The new rules are known to be in
  // force once this line is logged, so nothing may be published before it.
  ASSERT_TRUE(server.WaitForLog("ens-server: access rules reloaded from " + rules.path() + ": 6 rules\n"));
  // The subscription the new rules refuse is held, on whichever thread it was.
  ASSERT_TRUE(server.WaitForLog("held the subscription of " + PeerOf(oldSubscriber) +
                                " to \"TemperatureChange\": not allowed by the access rules now, it resumes once "
                                "they allow it\n"))
      << server.Log();

  // Old connections, new rules: what was refused is allowed and the other way round.
  ASSERT_TRUE(laterSubscriber.Subscribe("HumidityChange") && laterSubscriber.Barrier());
  ASSERT_TRUE(laterPublisher.Publish("HumidityChange", "2") && laterPublisher.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(laterSubscriber), std::vector<std::string>{"HumidityChange"});
  ASSERT_TRUE(oldPublisher.Publish("TemperatureChange", "3") && oldPublisher.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(oldSubscriber), std::vector<std::string>{});
  EXPECT_TRUE(server.WaitForLog("refused a publish from " + PeerOf(oldPublisher) + " to \"TemperatureChange\""));
  // Held, it receives nothing, and subscribing again is refused now.
  ASSERT_TRUE(oldSubscriber.Subscribe("TemperatureChange") && oldSubscriber.Barrier());
  EXPECT_TRUE(server.WaitForLog("refused a subscribe from " + PeerOf(oldSubscriber) + " to \"TemperatureChange\""));
  // A newcomer gets the new rules as well.
  Client newcomer(4000, "127.0.13.2");
  ASSERT_TRUE(newcomer.Subscribe("TemperatureChange") && newcomer.Subscribe("fence") && newcomer.Barrier());
  ASSERT_TRUE(laterPublisher.Publish("TemperatureChange", "4") && laterPublisher.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(newcomer), std::vector<std::string>{"TemperatureChange"});
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(AccessRulesReload, ABadFileKeepsTheRulesInForceAndTheLogNamesItsLine) {
  TempFile rules(std::string(kOpenToAll) +
                  "publish   127.0.5.0/24  TemperatureChange\n"
                  "subscribe 127.0.9.0/24  TemperatureChange\n");
  ServerProcess server({"--acl", rules.path(), "--threads", "2"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client subscriber(4000, "127.0.9.5");
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange") && subscriber.Subscribe("fence") && subscriber.Barrier());

  rules.Write("# everything, by mistake\n"
                "publish   0.0.0.0/0  *\n"
                "publish   127.0.300.0/24  *\n"
                "subscribe 0.0.0.0/0  *\n");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  // The six in force are the four open to all and the two of this test. The line number counts
  // comment lines as well.
  ASSERT_TRUE(server.WaitForLog("ens-server: access rules not reloaded, the 6 in force stay: " + rules.path() +
                                ", line 3: bad network \"127.0.300.0/24\""))
      << server.Log();

  // Nothing of the bad file holds: the old publisher may, another host may not.
  Client publisher(4000, "127.0.5.9");
  Client stranger(4000, "127.0.4.4");
  // The stranger may send only the fence under the old rules, so the empty list shows that "bad"
  // was refused, not that it was still on its way.
  ASSERT_TRUE(stranger.Publish("TemperatureChange", "bad") && stranger.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(subscriber), std::vector<std::string>{});
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "good") && publisher.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(subscriber), std::vector<std::string>{"TemperatureChange"});
  // Rules that did not change must not hold anyone's subscription, not even for a moment.
  EXPECT_EQ(server.CountInLog("held the subscription"), 0u);

  // Mended, it is taken at the next SIGHUP.
  rules.Write("publish 0.0.0.0/0 *\nsubscribe 0.0.0.0/0 *\n");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  // These two rules replace everything, the open ones included: /0 matches each address and "*"
  // each name, so fences and barriers still work.
  ASSERT_TRUE(server.WaitForLog("access rules reloaded from " + rules.path() + ": 2 rules\n"));
  // The same connection that was refused before the reload is allowed now, without connecting
  // again.
  ASSERT_TRUE(stranger.Publish("TemperatureChange", "now") && stranger.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(subscriber), std::vector<std::string>{"TemperatureChange"});
}

// A reload that refuses a subscription (a file caught mid-write, say) holds
// it: nothing reaches it while the rules refuse it, and it receives again,
// without subscribing again, once a later reload allows it. One subscriber
// on each thread; one more unsubscribes while held, one closes.
TEST(AccessRulesReload, ASubscriptionAReloadRefusesIsHeldAndComesBackWhenALaterOneAllowsIt) {
  // Kept apart because it stays in both versions of the file. Publishing is allowed throughout, so
  // whatever a subscriber misses is due to its own subscription being held.
  const std::string publisherRule = "publish   127.0.5.0/24  TemperatureChange\n";
  const std::string allowing = std::string(kOpenToAll) + publisherRule + "subscribe 127.0.9.0/24  TemperatureChange\n";
  TempFile rules(allowing);
  ServerProcess server({"--acl", rules.path(), "--threads", "4"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  std::vector<std::unique_ptr<Client>> subscribers;
  for (const char* from : {"127.0.9.1", "127.0.9.2", "127.0.9.3", "127.0.9.4", "127.0.9.5", "127.0.9.6"}) {
    subscribers.push_back(std::make_unique<Client>(4000, from));
    Client& subscriber = *subscribers.back();
    ASSERT_TRUE(subscriber.Subscribe("TemperatureChange") && subscriber.Subscribe("fence") && subscriber.Barrier());
  }
  Client& unsubscribing = *subscribers[4];
  Client& closing = *subscribers[5];
  Client publisher(4000, "127.0.5.9");
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "1") && publisher.Publish("fence", ""));
  // All six receive before the reload, which proves the subscriptions were live, and each uses up
  // its first fence.
  for (auto& subscriber : subscribers) ASSERT_EQ(NamesBeforeFence(*subscriber), std::vector<std::string>{"TemperatureChange"});

  rules.Write(std::string(kOpenToAll) + publisherRule);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("access rules reloaded from " + rules.path() + ": 5 rules\n"));
  // Each subscriber's own line is awaited, since the reload line alone does not show that every
  // thread has dealt with its connections.
  for (auto& subscriber : subscribers) {
    EXPECT_TRUE(server.WaitForLog("held the subscription of " + PeerOf(*subscriber) +
                                  " to \"TemperatureChange\": not allowed by the access rules now, it resumes once "
                                  "they allow it\n"))
        << server.Log();
  }
  // The barrier puts the unsubscribe before the next reload. Otherwise the reload could find the
  // subscription still held and resume it.
  ASSERT_TRUE(unsubscribing.Unsubscribe("TemperatureChange") && unsubscribing.Barrier());
  closing.Close();
  // For the same reason the server must have noticed the close before the rules allow the name
  // again.
  ASSERT_TRUE(server.WaitForLog("closed " + std::string("127.0.9.6")));
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "2") && publisher.Publish("fence", ""));
  // Covers the four held subscribers and the one that unsubscribed, which still follows the fence;
  // the sixth is closed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NamesBeforeFence(*subscribers[i]), std::vector<std::string>{}) << i;

  rules.Write(allowing);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("access rules reloaded from " + rules.path() + ": 6 rules\n"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(server.WaitForLog("resumed the subscription of " + PeerOf(*subscribers[i]) +
                                  " to \"TemperatureChange\": allowed by the access rules again\n"))
        << server.Log();
  }
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "3") && publisher.Publish("fence", ""));
  for (int i = 0; i < 4; ++i) {
    // Read one by one to check the value as well: it must be 3. The 2 published during the hold is
    // neither delivered late nor followed by a second copy, as the empty list up to the fence
    // shows.
    const auto update = subscribers[i]->Receive();
    ASSERT_TRUE(update) << i;
    EXPECT_EQ(ens::ReadText(update->eventName), "TemperatureChange") << i;
    EXPECT_EQ(ens::ReadText(update->eventValue), "3") << i;
    EXPECT_EQ(NamesBeforeFence(*subscribers[i]), std::vector<std::string>{}) << i;
  }
  // What it unsubscribed from while held stays so.
  EXPECT_EQ(NamesBeforeFence(unsubscribing), std::vector<std::string>{});
  // Four and not six: the subscriptions that were unsubscribed or closed during the hold do not
  // come back.
  EXPECT_EQ(server.CountInLog("resumed the subscription"), 4u);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// `cat > FILE` while SIGHUPs come: the file truncated, then written in
// 17-byte pieces, over and over, for 3 s, with a SIGHUP every 5 ms. No
// reload takes a part of the file; one that only ever finds it changing
// keeps the rules in force and says so; the lines stay few. Once the
// writer stops, the next SIGHUP takes the whole file.
TEST(AccessRulesReload, AFileCaughtMidWriteIsNeverTakenAndTheReloadLinesStayFew) {
  // Four open rules and two more, 208 bytes in all.
  const std::string whole = std::string(kOpenToAll) +
                            "publish   127.0.5.0/24  TemperatureChange\n"
                            "subscribe 127.0.9.0/24  TemperatureChange\n";
  TempFile rules(whole);
  ServerProcess server({"--acl", rules.path(), "--threads", "2"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client subscriber(4000, "127.0.9.5");
  ASSERT_TRUE(subscriber.Subscribe("TemperatureChange") && subscriber.Subscribe("fence") && subscriber.Barrier());

  std::atomic<bool> writing{true};
  // The pauses make the writer as slow as a pipe that brings a file in pieces.
  std::thread writer([&] {
    while (writing) {
      // Opening truncates the same file in place, so a reader can find it empty or cut off at any
      // point, unlike a new file renamed over the old one.
      UniqueFd fd(::open(rules.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_TRUE(fd.IsOpen());
      // The 208 bytes go out in 13 writes, the last of 4 bytes, so with the pauses one pass takes
      // at least 13 ms and the file is seldom still.
      for (std::size_t at = 0; at < whole.size(); at += 17) {
        const std::size_t piece = std::min<std::size_t>(17, whole.size() - at);
        ASSERT_EQ(::write(fd.Get(), whole.data() + at, piece), static_cast<ssize_t>(piece));
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  const auto end = Clock::now() + 3s;
  std::size_t signals = 0;
  while (Clock::now() < end) {
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ++signals;
    std::this_thread::sleep_for(5ms);
  }
  // The flag is read only between passes, so the writer finishes the one it is in, and after the
  // join the file is whole.
  writing = false;
  writer.join();
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("access rules reloaded from " + rules.path() + ": 6 rules\n")) << server.Log();

  EXPECT_EQ(server.CountInLog("access rules reloaded from"),
            server.CountInLog("access rules reloaded from " + rules.path() + ": 6 rules\n"))
      << server.Log();
  // The writer runs for 3 s, long enough for an attempt that gives up after 1000 ms to end and be
  // logged.
  EXPECT_GE(server.CountInLog("access rules not reloaded, the 6 in force stay: " + rules.path() +
                              " kept changing for 1000 ms (write a new file and rename it over the old one)\n"),
            1u)
      << server.Log();
  // Guards the next check: few log lines mean something only if many signals were sent. About 600
  // fit into 3 s at one every 5 ms, and a slow machine still has to send more than 100.
  EXPECT_GT(signals, 100u);
  // The sum includes the line logged at start about the rules read, so it covers more than the
  // reloads.
  EXPECT_LE(server.CountInLog("received SIGHUP") + server.CountInLog("access rules"), 40u) << server.Log();
  // No partial set of rules was in force even briefly, or this subscriber would have been held.
  EXPECT_EQ(server.CountInLog("held the subscription"), 0u);
  Client publisher(4000, "127.0.5.9");
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "after") && publisher.Publish("fence", ""));
  EXPECT_EQ(NamesBeforeFence(subscriber), std::vector<std::string>{"TemperatureChange"});
}

// True while a SIGHUP waits for the process to take it (its signalfd has
// not read it yet): the kernel keeps one, so a second sent meanwhile is lost.
bool SighupPending(pid_t pid) {
  // A signal sent with kill goes to the process as a whole, so it is listed under ShdPnd, the
  // shared pending set, and not under a single thread's SigPnd.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The rest of the line is a hexadecimal mask in which signal n is bit n - 1. SIGHUP is 1, so a
    // mask of 0000000000000001 means that it is pending. std::stoull skips the tab before the
    // number.
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGHUP - 1))) != 0;
  }
  // Also reached when the status file cannot be read, as when the process is gone.
  return false;
}

// 2,000 SIGHUPs, each taken before the next is sent.
TEST(AccessRulesReload, ASighupStormWithNothingToReloadLogsAFewLines) {
  // Started without --acl, so a SIGHUP has nothing to read again and the log line is its only
  // visible effect.
  ServerProcess server({"--threads", "1"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  const auto start = Clock::now();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    // Without this wait, signals sent close together would merge into one, and the server would
    // take far fewer than 2,000.
    ASSERT_TRUE(test_support::WaitUntil([&] { return !SighupPending(server.pid()); }, 5s));
  }
  // 20 lines in each 10 s the storm has begun.
  const auto windows = static_cast<std::size_t>((Clock::now() - start) / 10s) + 1;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // The bound grows with the time taken, so a slow machine does not fail: a storm of 4 s counts as
  // one window and allows 20 lines, one of 23 s as three and allows 60.
  EXPECT_LE(server.CountInLog("received SIGHUP: nothing to reload, serving on\n"), 20 * windows);
  // The lines left out must be accounted for in the log. The server has stopped by now, so this
  // one is already there.
  EXPECT_TRUE(server.WaitForLog("more lines like \"received SIGHUP: nothing to reload\" held back")) << server.Log();
}

// --- A bad file at start -------------------------------------------------------

struct BadLine {
  // Also serves as the test's name, so it may hold only letters and digits here.
  const char* title;
  std::string line;  // the file's second line, after a comment
  // What the server prints after the file's path and line number, up to the end of the line.
  std::string complaint;
};

void PrintTo(const BadLine& c, std::ostream* os) { *os << c.title; }

class BadTempFile : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadTempFile, StopsTheStartWithStatus64AndNamesTheLine) {
  // The bad line stands between a comment and a valid rule: the comment must count towards the
  // line number, and the valid rule after it must not save the start.
  TempFile rules("# first line\n" + GetParam().line + "\nsubscribe 0.0.0.0/0 *\n");
  const Finished run = RunServer({"--acl", rules.path()});
  EXPECT_EQ(run.status, 64);
  // Matched up to the line break, so extra words after the complaint would fail the test too.
  EXPECT_NE(run.errors.find("ens-server: " + rules.path() + ", line 2: " + GetParam().complaint + "\n"), std::string::npos)
      << run.errors;
  // The rules are checked before the server listens, so no client can connect to a server whose
  // rules did not load.
  EXPECT_EQ(run.errors.find("listening"), std::string::npos) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTempFile,
    ::testing::Values(
        BadLine{"UnknownKind", "publsh 10.0.0.0/8 X", "unknown kind \"publsh\" (publish or subscribe)"},
        BadLine{"KindInCapitals", "Publish 10.0.0.0/8 X", "unknown kind \"Publish\" (publish or subscribe)"},
        BadLine{"ShortAddress", "publish 10.0.0/8 X",
                "bad network \"10.0.0/8\" (an IPv4 network in CIDR form, such as 10.0.5.0/24)"},
        BadLine{"NoPrefixLength", "publish 10.0.5.7 X",
                "bad network \"10.0.5.7\" (an IPv4 network in CIDR form, such as 10.0.5.0/24)"},
        BadLine{"HostName", "subscribe localhost/32 X",
                "bad network \"localhost/32\" (an IPv4 network in CIDR form, such as 10.0.5.0/24)"},
        BadLine{"PrefixTooLong", "publish 10.0.0.0/33 X", "bad prefix length \"33\" in \"10.0.0.0/33\" (0 to 32)"},
        BadLine{"PrefixNotANumber", "publish 10.0.0.0/+8 X", "bad prefix length \"+8\" in \"10.0.0.0/+8\" (0 to 32)"},
        BadLine{"PrefixEmpty", "publish 10.0.0.0/ X", "bad prefix length \"\" in \"10.0.0.0/\" (0 to 32)"},
        BadLine{"HostBitsSet", "publish 10.0.5.7/24 X",
                "bits set past the prefix length in \"10.0.5.7/24\" (its network is 10.0.5.0/24)"},
        BadLine{"MissingName", "publish 10.0.0.0/8", "a name missing after \"10.0.0.0/8\""},
        BadLine{"MissingNameBeforeAComment", "publish 10.0.0.0/8 #Temp", "a name missing after \"10.0.0.0/8\""},
        BadLine{"MissingNetwork", "  subscribe", "a network and a name missing after \"subscribe\""},
        BadLine{"ExtraField", "publish 10.0.0.0/8 Temp Humidity", "an extra field \"Humidity\" after the name"},
        BadLine{"StarInside", "publish 10.0.0.0/8 Te*mp", "\"*\" only at the end of a name, in \"Te*mp\""},
        BadLine{"TwoStars", "publish 10.0.0.0/8 **", "\"*\" only at the end of a name, in \"**\""},
        BadLine{"BadEscape", "publish 10.0.0.0/8 a\\qb", "bad escape in the name \"a\\\\qb\" (\\\\ or \\xHH)"},
        BadLine{"ShortEscape", "publish 10.0.0.0/8 a\\x4", "bad escape in the name \"a\\\\x4\" (\\\\ or \\xHH)"},
        BadLine{"NulByte", "publish 10.0.0.0/8 a\\x00b", "a NUL byte in the name \"a\\\\x00b\""},
        BadLine{"NameTooLong", "publish 10.0.0.0/8 " + std::string(50, 'n'),
                "the name \"" + std::string(50, 'n') + "\" is longer than 49 bytes"},
        BadLine{"ControlBytesShownEscaped", "publish 10.0.0.0/8 X \x1b[2J\"",
                "an extra field \"\\x1b[2J\\x22\" after the name"},
        BadLine{"ControlBytesInAKind", "pub\x1b[2J 10.0.0.0/8 X",
                "unknown kind \"pub\\x1b[2J\" (publish or subscribe)"}),
    [](const auto& info) { return std::string(info.param.title); });

// These failures concern the file as a whole, so the message names the path without a line number.
TEST(BadTempFile, ThatCannotBeReadStopsTheStart) {
  const Finished missing = RunServer({"--acl", "/nonexistent/rules"});
  EXPECT_EQ(missing.status, 64);
  EXPECT_NE(missing.errors.find("ens-server: /nonexistent/rules: No such file or directory\n"), std::string::npos)
      << missing.errors;
  // Linux lets a directory be opened for reading, so it has to be turned away by its type, with a
  // message of its own.
  const Finished folder = RunServer({"--acl", "/tmp"});
  EXPECT_EQ(folder.status, 64);
  EXPECT_NE(folder.errors.find("ens-server: /tmp: not a regular file\n"), std::string::npos) << folder.errors;
}

TEST(AccessRules, AnEmptyFileRefusesEverythingButUnsubscribes) {
  // A comment and a blank line make a valid file of no rules. Since whatever no rule allows is
  // refused, this shuts everyone out, and the server starts all the same.
  TempFile rules("# nobody\n\n");
  ServerProcess server({"--acl", rules.path()});
  ASSERT_TRUE(server.WaitForLog("access rules from " + rules.path() + ": 0 rules\n"));
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client client(4000, "127.0.0.2");
  // No fence or barrier is used here, because without the open rules those would be refused as
  // well. All three calls succeed, as refusals are not reported to the client.
  ASSERT_TRUE(client.Subscribe("TemperatureChange") && client.Publish("TemperatureChange", "1") &&
              client.Unsubscribe("TemperatureChange"));
  EXPECT_TRUE(server.WaitForLog("refused a subscribe from " + PeerOf(client)));
  EXPECT_TRUE(server.WaitForLog("refused a publish from " + PeerOf(client)));
  // With no fence to wait for, a short silence has to do as the sign that the refused update was
  // not delivered.
  EXPECT_FALSE(client.Receive(200ms));
  // Neither the refusals nor the unsubscribe, which needs no rule, may have ended the connection.
  EXPECT_EQ(server.CountInLog("closed "), 0u);
}

}  // namespace
}  // namespace ens_server::testing
