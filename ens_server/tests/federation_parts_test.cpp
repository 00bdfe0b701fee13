// The federation's parts on their own: the interest it holds, the queue
// between the library's threads and the event loop, its open asks for
// retained updates and the store's side of them, and its link to a real
// three-node NATS cluster.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ens_server/cluster_link.h"
#include "ens_server/federation_queues.h"
#include "ens_server/retained_exchange.h"
#include "ens_server/retained_store.h"
#include "test_support/nats_cluster_test.h"
#include "test_support/nats_text_client.h"
#include "test_support/wait.h"

namespace ens_server {
namespace {

using namespace std::chrono_literals;

ens::EnsMessage Update(const std::string& name, const std::string& value) {
  return ens::MakeUpdate(name.c_str(), value.c_str(), sockaddr_in{});
}

std::string Text(const ens::EnsMessage& update) {
  return ens::ReadText(update.eventName) + "=" + ens::ReadText(update.eventValue);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(FederationInterest, LastsWhileAnyHolderIsLeftAndReportsOnlyChanges) {
  Interest interest;
  struct Step {
    const char* name;
    bool following;
    bool changed;
  };
  const Step steps[] = {
      {"x", true, true},   {"x", true, false},   {"y", true, true},  {"x", false, false},
      {"x", false, true},  {"x", false, false},  // one too many is harmless
      {"x", true, true},
  };
  for (const Step& step : steps) EXPECT_EQ(interest.Change(step.name, step.following), step.changed) << step.name;
  EXPECT_TRUE(interest.follows("x"));
  EXPECT_EQ(interest.names(), (std::vector<std::string>{"x", "y"}));
  // x went and came back between two looks: the last word counts.
  EXPECT_EQ(interest.TakeChanges(), (std::map<std::string, bool>{{"x", true}, {"y", true}}));
  EXPECT_FALSE(interest.changed());
  interest.Change("y", false);
  interest.Change("y", true);
  interest.Change("y", false);
  EXPECT_EQ(interest.TakeChanges(), (std::map<std::string, bool>{{"y", false}}));
  EXPECT_FALSE(interest.follows("y"));
}

TEST(FederationInbox, WakesOnceForABatchHoldsBackWithoutWakingKeepsTheOrderAndPastItsBoundTheNewest) {
  using Pushed = RemoteInbox::Pushed;
  RemoteInbox inbox(3);
  ASSERT_EQ(inbox.Open(), 0);
  EXPECT_FALSE(Readable(inbox.wakeFd()));
  EXPECT_EQ(inbox.Push(Update("x", "1")), Pushed::Kept);
  EXPECT_TRUE(Readable(inbox.wakeFd()));
  EXPECT_EQ(inbox.Push(Update("x", "2")), Pushed::Kept);
  EXPECT_EQ(inbox.Push(Update("x", "3")), Pushed::Kept);
  // Full: the newest of each name is kept aside, in place of an older one.
  const std::pair<const char*, Pushed> past[] = {{"4", Pushed::Kept}, {"5", Pushed::Merged}, {"6", Pushed::Merged}};
  for (const auto& [value, pushed] : past) EXPECT_EQ(inbox.Push(Update("x", value)), pushed) << value;
  EXPECT_EQ(inbox.Push(Update("a", "1")), Pushed::Kept);
  EXPECT_EQ(inbox.Push(Update("b", "1")), Pushed::Kept);
  EXPECT_EQ(inbox.Push(Update("c", "1")), Pushed::Dropped) << "a name more than the bound";
  auto taken = inbox.Take();
  EXPECT_FALSE(Readable(inbox.wakeFd()));
  std::vector<std::string> order;
  for (const auto& update : taken.updates) order.push_back(Text(update));
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), (std::vector<std::string>{"x=1", "x=2", "x=3"}));
  std::sort(order.begin() + 3, order.end());
  EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()), (std::vector<std::string>{"a=1", "b=1", "x=6"}));

  // The server took the first; the rest waits in front of what comes.
  taken.updates.erase(taken.updates.begin(), taken.updates.begin() + 4);
  inbox.Hold(std::move(taken.updates));
  EXPECT_EQ(inbox.Push(Update("y", "1")), Pushed::Kept);
  EXPECT_FALSE(Readable(inbox.wakeFd())) << "held: updates wake nothing";
  inbox.Note(Priority::Warning, "a line");
  EXPECT_TRUE(Readable(inbox.wakeFd())) << "a log line does";
  inbox.Answered(Update("z", "kept"));
  taken = inbox.Take();
  order.clear();
  for (const auto& update : taken.updates) order.push_back(Text(update));
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "y=1");
  ASSERT_EQ(taken.notes.size(), 1u);
  EXPECT_EQ(taken.notes[0].second, "a line");
  ASSERT_EQ(taken.answered.size(), 1u);
  EXPECT_EQ(Text(taken.answered[0]), "z=kept");

  // Log lines are bounded too.
  for (int i = 0; i < 100; ++i) inbox.Note(Priority::Info, "line " + std::to_string(i));
  EXPECT_EQ(inbox.Take().notes.size(), 64u);
}

TEST(FederationRetainedAsks, TheNewestAnswerWithinTheWaitWinsAndLateOnesCountForNothing) {
  using Clock = RetainedAsks::Clock;
  RetainedAsks asks(300ms);
  const Clock::time_point start{};
  EXPECT_EQ(asks.UntilNext(start, 1s), 1s) << "nothing open";
  ASSERT_TRUE(asks.CanAsk("x"));
  asks.Open("x", start);
  EXPECT_FALSE(asks.CanAsk("x")) << "one open ask is enough";
  asks.Open("y", start + 100ms);
  EXPECT_EQ(asks.UntilNext(start + 50ms, 1s), 250ms);

  asks.Answer(Update("x", "kept at 20"), 20);
  asks.Answer(Update("x", "kept at 30"), 30);
  asks.Answer(Update("x", "kept at 10"), 10);
  asks.Answer(Update("z", "never asked"), 99);
  EXPECT_TRUE(asks.Due(start + 299ms).empty());
  const auto due = asks.Due(start + 300ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].name, "x");
  ASSERT_TRUE(due[0].newest);
  EXPECT_EQ(Text(*due[0].newest), "x=kept at 30");
  EXPECT_EQ(due[0].keptAtMs, 30u);
  EXPECT_TRUE(asks.CanAsk("x"));
  asks.Answer(Update("x", "late"), 40);
  EXPECT_EQ(asks.open(), 1u);
  const auto unanswered = asks.Due(start + 1s);
  ASSERT_EQ(unanswered.size(), 1u);
  EXPECT_EQ(unanswered[0].name, "y");
  EXPECT_FALSE(unanswered[0].newest) << "y got no answer";
  EXPECT_EQ(asks.open(), 0u);
}

TEST(FederationRetainedStore, AnAnswerReplacesOnlyACopyTheServerStoppedHearing) {
  RetainedStore store(16);
  ens::EnsMessage found{};
  std::uint64_t sequence = 0, keptAtMs = 0;
  bool heard = false;
  EXPECT_NE(store.KeepAnswer("x", Update("x", "answer 1")), 0u) << "nothing kept: taken";
  EXPECT_EQ(store.KeepAnswer("x", Update("x", "answer 2")), 0u) << "a current copy stays";
  store.Unheard("x");
  ASSERT_TRUE(store.Find("x", &found, &sequence, &keptAtMs, &heard));
  EXPECT_FALSE(heard);
  EXPECT_EQ(Text(found), "x=answer 1") << "kept, for those who ask";
  EXPECT_NE(store.KeepAnswer("x", Update("x", "answer 3")), 0u);
  ASSERT_TRUE(store.Find("x", &found, &sequence, &keptAtMs, &heard));
  EXPECT_TRUE(heard);
  EXPECT_EQ(Text(found), "x=answer 3");
  store.Unheard("x");
  store.Keep("x", Update("x", "update"));
  ASSERT_TRUE(store.Find("x", &found, &sequence, &keptAtMs, &heard));
  EXPECT_TRUE(heard) << "any update makes it current";
  store.Unheard("never kept");  // harmless
  EXPECT_EQ(store.names(), 1u);
}

// A link and what it heard, as the federation's worker drives it.
struct Linked : ClusterLink::Listener {
  explicit Linked(const std::string& url) : link(*this) {
    EXPECT_EQ(link.Configure(LinkSettings{{url}, "", "", "test", 65536}), "");
    link.Join([](std::chrono::milliseconds) { return true; });
  }
  ~Linked() { link.Close(); }

  void LinkUp(const std::string& url, bool again) override { Add((again ? "back " : "up ") + url); }
  void LinkDown(const std::string&) override { Add("down"); }
  void Noted(Priority, const std::string& line) override { Add(line); }
  void Add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  ClusterLink::Handler Into(std::vector<std::string>& into) {
    return [this, &into](const ClusterLink::Received& message) {
      std::lock_guard lock(mutex);
      into.push_back(std::string(message.subject) + " " +
                     std::string(static_cast<const char*>(message.data), message.length) + " " +
                     (message.reply ? message.reply : "-"));
    };
  }
  std::size_t Count(const std::vector<std::string>& of) {
    std::lock_guard lock(mutex);
    return of.size();
  }

  std::mutex mutex;
  std::vector<std::string> events;
  ClusterLink link;
};

class FederationLink : public test_support::NatsClusterTest {};

TEST_F(FederationLink, CarriesMessagesAndRepliesUntilUnsubscribedAndTellsLossAndReturn) {
  Linked a(cluster.Url(0)), b(cluster.Url(1));
  ASSERT_TRUE(a.link.joined() && b.link.joined());
  EXPECT_EQ(a.Events(), std::vector<std::string>{"up nats://127.0.0.1:4221"});
  std::vector<std::string> heard;
  const auto subscription = b.link.Subscribe("t.x", b.Into(heard));
  ASSERT_NE(subscription, 0u);
  ASSERT_TRUE(cluster.WaitForSubscription(0, "t.x", true) || cluster.WaitForSubscription(1, "t.x", true));
  const std::string inbox = a.link.NewInbox();
  ASSERT_FALSE(inbox.empty());
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        a.link.Publish("t.x", "probe", 5);
        return b.Count(heard) > 0;
      },
      5s));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(b.mutex);
    heard.clear();
  }
  ASSERT_TRUE(a.link.Publish("t.x", "one", 3));
  ASSERT_TRUE(a.link.Publish("t.x", "two", 3, inbox.c_str()));
  ASSERT_TRUE(test_support::WaitUntil([&] { return b.Count(heard) == 2; }, 5s));
  {
    std::lock_guard lock(b.mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"t.x one -", "t.x two " + inbox}));
  }
  b.link.Unsubscribe(subscription);
  b.link.Unsubscribe(subscription);  // twice is harmless
  ASSERT_TRUE(cluster.WaitForSubscription(1, "t.x", false));
  a.link.Publish("t.x", "three", 5);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.Count(heard), 2u);

  // a's node goes: the link tells it, and comes back through another node.
  cluster.Kill(0);
  ASSERT_TRUE(test_support::WaitUntil([&] { return a.Events().size() >= 3; }, 15s));
  const auto events = a.Events();
  EXPECT_EQ(events[1], "down");
  EXPECT_EQ(events[2].rfind("back nats://127.0.0.1:422", 0), 0u) << events[2];
}

TEST(FederationLinkWithoutCluster, SaysWhyOnceRetriesInTheBackgroundAndClosesCleanly) {
  Linked a("nats://127.0.0.1:4221");
  EXPECT_TRUE(a.link.joined()) << "the library goes on trying";
  const auto events = a.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("federation: cannot join yet: ", 0), 0u) << events[0];
  // Taken now, sent once a node answers.
  EXPECT_NE(a.link.Subscribe("t.x", [](const ClusterLink::Received&) {}), 0u);
}

}  // namespace
}  // namespace ens_server
