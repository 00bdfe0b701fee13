// The rules that several event-loop threads could break: each publisher's
// order for subscribers on other threads, exactly one Update per subscriber
// per publish, subscriptions changing while publishes fly, subscribers
// closing while their thread writes to them, and a slow subscriber on one
// thread while the others go on. Newcomers go to the threads in turn, so
// with --threads 4 consecutive connections sit on different threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"

namespace ens_server::testing {
namespace {

using ens::EnsMessageType;
const std::vector<std::string> kThreads = {"--threads", "4"};

std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> arguments = kThreads;
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// Publishes a warm-up record until it arrives, so that every thread has
// heard of the subscriber; returns false if it never does.
bool AwaitSubscribed(Client& publisher, Client& subscriber, const std::string& name) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!publisher.Publish(name, "warm-up")) return false;
    if (const auto record = subscriber.Receive(100ms)) {
      // The rest of the warm-ups, if any, are ahead of what the test sends.
      while (subscriber.Receive(50ms)) {
      }
      return ens::ReadText(record->eventValue) == "warm-up";
    }
  }
  return false;
}

// Reads away what the warm-ups left behind.
void Drain(const std::vector<Client*>& clients) {
  for (Client* client : clients) {
    while (client->Receive(100ms)) {
    }
  }
}

TEST(Threads, EachPublishersOrderHoldsForSubscribersOnEveryThreadAndEachGetsOneCopy) {
  constexpr int kPublishers = 3, kSubscribers = 8, kEach = 400;
  ServerProcess server(kThreads);
  ASSERT_TRUE(server.WaitForLog(kReady));
  std::vector<std::unique_ptr<Client>> subscribers, publishers;
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(std::make_unique<Client>());
    ASSERT_TRUE(subscribers.back()->Subscribe("T"));
    ASSERT_TRUE(subscribers.back()->Barrier());
  }
  for (int i = 0; i < kPublishers; ++i) publishers.push_back(std::make_unique<Client>(4000, "127.0.0.3"));
  std::vector<Client*> all;
  for (auto& subscriber : subscribers) {
    ASSERT_TRUE(AwaitSubscribed(*publishers[0], *subscriber, "T"));
    all.push_back(subscriber.get());
  }
  Drain(all);

  // Interleaved, so the server reads them in batches from all three at once.
  for (int k = 0; k < kEach; ++k) {
    for (int p = 0; p < kPublishers; ++p) {
      ASSERT_TRUE(publishers[static_cast<std::size_t>(p)]->Publish("T", std::to_string(p) + ":" + std::to_string(k)));
    }
  }
  for (std::size_t s = 0; s < subscribers.size(); ++s) {
    std::map<int, int> next;  // publisher -> the sequence number due from it
    for (int n = 0; n < kPublishers * kEach; ++n) {
      const auto record = subscribers[s]->Receive();
      ASSERT_TRUE(record) << "subscriber " << s << " after " << n << " records";
      const std::string value = ens::ReadText(record->eventValue);
      const int publisher = std::stoi(value.substr(0, value.find(':')));
      const int sequence = std::stoi(value.substr(value.find(':') + 1));
      ASSERT_EQ(sequence, next[publisher]++) << "subscriber " << s << ", publisher " << publisher;
    }
    EXPECT_FALSE(subscribers[s]->Receive(100ms)) << "subscriber " << s << " got more than one copy";
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(Threads, SubscriptionsChangingWhilePublishesFlyNeverDuplicateOrReorder) {
  // The readers read only afterwards: a queue long enough to hold it all.
  ServerProcess server(With({"--queue-limit", "8192"}));
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client publisher;                       // thread 0
  Client toggler(4000, "127.0.0.3");      // thread 1
  Client steady(4000, "127.0.0.4");       // thread 2
  ASSERT_TRUE(steady.Subscribe("T"));
  ASSERT_TRUE(steady.Barrier());
  ASSERT_TRUE(AwaitSubscribed(publisher, steady, "T"));

  constexpr int kPublishes = 3000;
  std::thread publishing([&] {
    for (int k = 0; k < kPublishes; ++k) publisher.Publish("T", std::to_string(k));
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(toggler.Subscribe("T"));
    ASSERT_TRUE(toggler.Unsubscribe("T"));
  }
  ASSERT_TRUE(toggler.Subscribe("T"));
  publishing.join();

  // The steady subscriber gets all of them, once each, in order.
  for (int k = 0; k < kPublishes; ++k) {
    const auto record = steady.Receive();
    ASSERT_TRUE(record) << "after " << k;
    ASSERT_EQ(ens::ReadText(record->eventValue), std::to_string(k));
  }
  // The toggler gets some of them, each at most once and in order.
  int last = -1;
  while (const auto record = toggler.Receive(300ms)) {
    const int value = std::stoi(ens::ReadText(record->eventValue));
    ASSERT_GT(value, last);
    last = value;
  }
  // Subscribed at the end, it gets the next publish exactly once.
  ASSERT_TRUE(AwaitSubscribed(publisher, toggler, "T"));
  ASSERT_TRUE(publisher.Publish("T", "last"));
  const auto final = toggler.Receive();
  ASSERT_TRUE(final);
  EXPECT_EQ(ens::ReadText(final->eventValue), "last");
  EXPECT_FALSE(toggler.Receive(100ms));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(Threads, SubscribersClosingWhileTheirThreadsWriteLeaveTheOthersServed) {
  // A queue long enough that the readers, which read only after the
  // publishing, are never conflated.
  ServerProcess server(With({"--queue-limit", "8192"}));
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client publisher;
  std::vector<std::unique_ptr<Client>> subscribers;
  for (int i = 0; i < 16; ++i) {
    subscribers.push_back(std::make_unique<Client>(4000, "127.0.0.3"));
    ASSERT_TRUE(subscribers.back()->Subscribe("T"));
    ASSERT_TRUE(subscribers.back()->Barrier());
  }
  std::vector<Client*> all;
  for (auto& subscriber : subscribers) {
    ASSERT_TRUE(AwaitSubscribed(publisher, *subscriber, "T"));
    all.push_back(subscriber.get());
  }
  Drain(all);

  std::thread publishing([&] {
    for (int k = 0; k < 5000; ++k) publisher.Publish("T", std::to_string(k));
  });
  // Half of them go mid-stream, some with a reset, on every thread.
  for (std::size_t i = 0; i < subscribers.size(); i += 2) {
    if (i % 4 == 0) {
      const linger reset{1, 0};
      ::setsockopt(subscribers[i]->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    subscribers[i]->Close();
  }
  publishing.join();
  for (std::size_t i = 1; i < subscribers.size(); i += 2) {
    for (int k = 0; k < 5000; ++k) {
      const auto record = subscribers[i]->Receive();
      ASSERT_TRUE(record) << "subscriber " << i << " after " << k;
      ASSERT_EQ(ens::ReadText(record->eventValue), std::to_string(k));
    }
  }
  EXPECT_TRUE(server.WaitForLog("closed 127.0.0.3:"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(Threads, ASlowSubscriberIsConflatedOnItsThreadWhileTheOthersGetEverything) {
  ServerProcess server(With({"--queue-limit", "64"}));
  ASSERT_TRUE(server.WaitForLog(kReady));
  Client publisher;                           // thread 0
  Client slow(4000, "127.0.0.4", 2048);       // thread 1, reads nothing for now
  Client fast(4000, "127.0.0.5");             // thread 2
  for (Client* subscriber : {&slow, &fast}) {
    ASSERT_TRUE(subscriber->Subscribe("A"));
    ASSERT_TRUE(subscriber->Subscribe("B"));
    ASSERT_TRUE(subscriber->Barrier());
  }
  ASSERT_TRUE(AwaitSubscribed(publisher, fast, "A"));
  ASSERT_TRUE(AwaitSubscribed(publisher, slow, "A"));
  Drain({&fast, &slow});

  // Paced a little, so the fast reader, reading meanwhile, keeps up.
  constexpr int kEach = 2000;
  std::thread publishing([&] {
    for (int k = 0; k < kEach; ++k) {
      publisher.Publish("A", std::to_string(k));
      publisher.Publish("B", std::to_string(k));
      if (k % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  // The fast one keeps up, so it normally sees every value; on a loaded
  // machine it may lag too and be conflated, which the rules allow: each
  // name's values still come in order and end with the last one.
  std::map<std::string, int> fastLast = {{"A", -1}, {"B", -1}};
  bool inOrder = true;
  while (fastLast["A"] < kEach - 1 || fastLast["B"] < kEach - 1) {
    const auto record = fast.Receive();
    if (!record) break;
    const int value = std::stoi(ens::ReadText(record->eventValue));
    int& last = fastLast[ens::ReadText(record->eventName)];
    inOrder = inOrder && value > last;
    last = value;
  }
  publishing.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(fastLast["A"], kEach - 1);
  EXPECT_EQ(fastLast["B"], kEach - 1);
  // Conflated at the queue limit, or, once it held the publisher back at
  // half of it, when judged stalled: either way within a second or so.
  EXPECT_TRUE(server.WaitForLog("127.0.0.4:"));
  EXPECT_TRUE(server.WaitForLog(": keeping only the newest update of each event for it"));
  const std::string log = server.Log();
  EXPECT_TRUE(log.find(") fell behind (its queue reached the queue limit)") != std::string::npos ||
              log.find(") fell behind (updates have waited for it over a second)") != std::string::npos)
      << log;

  // Never cut off: once it reads, the newest value of each name reaches it.
  std::map<std::string, std::string> latest;
  while (const auto record = slow.Receive(500ms)) latest[ens::ReadText(record->eventName)] = ens::ReadText(record->eventValue);
  EXPECT_EQ(latest["A"], std::to_string(kEach - 1));
  EXPECT_EQ(latest["B"], std::to_string(kEach - 1));
  EXPECT_EQ(server.CountInLog("closed 127.0.0.4:"), 0u);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(Threads, ByDefaultOnePerCoreItMayRunOnUnlessDescriptorsAreShort) {
  struct Case {
    std::vector<std::string> wrapper;
    const char* threads;  // the log's count; nullptr: one thread, which says nothing of threads
  };
  const Case cases[] = {
      {{"taskset", "-c", "0,1"}, "ENS serving on 2 threads"},
      {{"taskset", "-c", "0"}, nullptr},
      // 24 descriptors: a second thread's three would leave fewer than half for clients.
      {{"prlimit", "--nofile=24", "--", "taskset", "-c", "0,1"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wrapper));
    ServerProcess server({"--no-directory"}, c.wrapper);
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    if (c.threads != nullptr) {
      EXPECT_EQ(server.CountInLog(c.threads), 1u) << server.Log();
    } else {
      EXPECT_EQ(server.CountInLog("ENS serving on"), 0u) << server.Log();
    }
  }
}

}  // namespace
}  // namespace ens_server::testing
