// ens-servers federated through a real three-node NATS cluster, driven by
// plain clients as Varnel and Ostrum would: delivery across servers, interest
// in the cluster, a node or the whole cluster going away and coming back.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/federation_wire.h"
#include "ens_server/log_text.h"
#include "ens_server/tests/server_process.h"
#include "test_support/nats_cluster_test.h"
#include "test_support/nats_text_client.h"
#include "test_support/programs.h"
#include "test_support/publish_flood.h"
#include "test_support/sanitizers.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

// An ens-server of its own segment: its own port, no Directory Service
// (the segments share this namespace's broadcast domain).
std::unique_ptr<ServerProcess> FederatedServer(std::uint16_t port, const std::string& urls,
                                               const std::vector<std::string>& more = {}) {
  std::vector<std::string> arguments{"--no-directory", "--ens-port", std::to_string(port), "--federation", urls};
  arguments.insert(arguments.end(), more.begin(), more.end());
  auto server = std::make_unique<ServerProcess>(arguments);
  EXPECT_TRUE(server->WaitForLog(kReady)) << server->Log();
  EXPECT_TRUE(server->WaitForLog("federation: link up", 10s)) << server->Log();
  return server;
}

// Values of the updates a client gets until none comes for a while.
std::vector<std::string> Drain(Client& client, std::chrono::milliseconds quiet = 300ms) {
  std::vector<std::string> values;
  while (const auto update = client.Receive(quiet)) values.push_back(ens::ReadText(update->eventValue));
  return values;
}

// Publishes probes until every subscriber has one, so the interest has
// crossed the cluster, then forgets them. False if that takes longer than
// the timeout.
bool WaitForInterest(Client& publisher, const std::vector<Client*>& subscribers, const std::string& name,
                     std::chrono::milliseconds timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  std::vector<bool> heard(subscribers.size(), false);
  for (;;) {
    if (!publisher.Publish(name, "probe")) return false;
    bool all = true;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if (!heard[i]) heard[i] = subscribers[i]->Receive(100ms).has_value();
      all = all && heard[i];
    }
    if (all) break;
    if (Clock::now() >= deadline) return false;
  }
  for (Client* subscriber : subscribers) Drain(*subscriber);
  return true;
}

std::vector<std::string> Numbers(int count) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) values.push_back(std::to_string(i));
  return values;
}

class FederatedServers : public test_support::NatsClusterTest {};

TEST_F(FederatedServers, EverySubscriberOnEveryServerGetsEachUpdateOnceInOrder) {
  // A knows one node only and learns the others from the cluster.
  auto a = FederatedServer(4001, cluster.Url(0));
  auto b = FederatedServer(4002, cluster.Url(1) + "," + cluster.Url(2));
  auto c = FederatedServer(4003, cluster.Urls());
  const std::string name = "a.b *>\x01 \x7f";  // dots, wildcards, a control byte
  Client publisher(4001, "127.0.0.2"), onA(4001, "127.0.0.3"), onB1(4002, "127.0.0.4"), onB2(4002, "127.0.0.5"),
      onC(4003, "127.0.0.6"), other(4003, "127.0.0.7");
  // The barrier: on A, the publisher's thread then knows of onA's thread.
  for (Client* s : {&onA, &onB1, &onB2, &onC}) ASSERT_TRUE(s->Subscribe(name) && s->Barrier());
  ASSERT_TRUE(other.Subscribe("a.b"));
  ASSERT_TRUE(other.Subscribe("*"));
  ASSERT_TRUE(WaitForInterest(publisher, {&onB1, &onB2, &onC}, name));
  Drain(onA);

  const auto values = Numbers(300);
  for (const auto& value : values) ASSERT_TRUE(publisher.Publish(name, value));
  for (Client* s : {&onA, &onB1, &onB2, &onC}) EXPECT_EQ(Drain(*s), values);
  EXPECT_EQ(Drain(other, 100ms), std::vector<std::string>{});
  EXPECT_EQ(Drain(publisher, 100ms), std::vector<std::string>{});

  // The sender is the publisher as its own server saw it, wherever it arrives.
  ASSERT_TRUE(publisher.Publish(name, "who"));
  const auto update = onC.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(FormatAddress(ens::ReadSocketAddress(update->senderAddress)), FormatAddress(publisher.localAddress()));

  // Publishers on two servers at once: each one's order holds everywhere.
  Client publisherOnB(4002, "127.0.0.8");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(publisher.Publish(name, "a" + std::to_string(i)));
    ASSERT_TRUE(publisherOnB.Publish(name, "b" + std::to_string(i)));
  }
  for (Client* s : {&onA, &onB1, &onC}) {
    std::vector<std::string> fromA, fromB;
    for (const auto& value : Drain(*s)) {
      if (value == "who") continue;
      (value[0] == 'a' ? fromA : fromB).push_back(value.substr(1));
    }
    EXPECT_EQ(fromA, Numbers(100));
    EXPECT_EQ(fromB, Numbers(100));
  }
}

TEST_F(FederatedServers, InterestInTheClusterFollowsSubscribers) {
  auto a = FederatedServer(4001, cluster.Url(0));
  auto b = FederatedServer(4002, cluster.Url(0));
  // Without a key it says so, once.
  EXPECT_EQ(a->CountInLog("federation: unauthenticated (no --federation-key)"), 1u) << a->Log();
  // "x" is 78 in hex.
  auto interested = [&] { return cluster.HasSubscription(0, "ens.78"); };
  auto waitInterest = [&](bool wanted) { return cluster.WaitForSubscription(0, "ens.78", wanted); };
  Client publisher(4001, "127.0.0.2");
  EXPECT_FALSE(interested());
  {
    Client first(4002, "127.0.0.3"), second(4002, "127.0.0.4");
    ASSERT_TRUE(first.Subscribe("x"));
    ASSERT_TRUE(second.Subscribe("x"));
    EXPECT_TRUE(waitInterest(true));
    ASSERT_TRUE(first.Unsubscribe("x"));
    ASSERT_TRUE(first.Barrier());
    ASSERT_TRUE(WaitForInterest(publisher, {&second}, "x")) << "one subscriber is left";
    ASSERT_TRUE(publisher.Publish("x", "1"));
    EXPECT_EQ(Drain(second), std::vector<std::string>{"1"});
    EXPECT_EQ(Drain(first, 100ms), std::vector<std::string>{});
  }  // the last subscriber leaves by disconnecting
  EXPECT_TRUE(waitInterest(false));
  Client again(4002, "127.0.0.5");
  ASSERT_TRUE(again.Subscribe("x"));
  EXPECT_TRUE(waitInterest(true));
  ASSERT_TRUE(WaitForInterest(publisher, {&again}, "x"));
}

TEST_F(FederatedServers, EveryThreadsSubscribersAndPublishersTakePart) {
  // Newcomers go to the threads in turn: consecutive clients of one server
  // sit on different threads.
  const std::vector<std::string> threads = {"--threads", "4"};
  auto a = FederatedServer(4001, cluster.Url(0), threads);
  auto b = FederatedServer(4002, cluster.Url(1), threads);
  Client publisher(4001, "127.0.0.2"), onA(4001, "127.0.0.3");
  std::vector<std::unique_ptr<Client>> onB;
  std::vector<Client*> subscribers{&onA};
  for (int i = 0; i < 4; ++i) {
    onB.push_back(std::make_unique<Client>(4002, ("127.0.0." + std::to_string(4 + i)).c_str()));
    subscribers.push_back(onB.back().get());
  }
  for (Client* s : subscribers) ASSERT_TRUE(s->Subscribe("x") && s->Barrier());
  ASSERT_TRUE(WaitForInterest(publisher, subscribers, "x")) << a->Log() << b->Log();

  const auto values = Numbers(300);
  for (const auto& value : values) ASSERT_TRUE(publisher.Publish("x", value));
  for (Client* s : subscribers) EXPECT_EQ(Drain(*s), values);

  // Publishers on two threads of B at once: each one's order holds on A
  // and on every thread of B.
  Client publisherOnB1(4002, "127.0.0.8"), publisherOnB2(4002, "127.0.0.9");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(publisherOnB1.Publish("x", "1:" + std::to_string(i)));
    ASSERT_TRUE(publisherOnB2.Publish("x", "2:" + std::to_string(i)));
  }
  for (Client* s : subscribers) {
    std::vector<std::string> from1, from2;
    for (const auto& value : Drain(*s)) (value[0] == '1' ? from1 : from2).push_back(value.substr(2));
    EXPECT_EQ(from1, Numbers(100));
    EXPECT_EQ(from2, Numbers(100));
  }

  // B wants "x" until the subscriber on its last thread with one leaves.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(onB[i]->Unsubscribe("x") && onB[i]->Barrier());
  ASSERT_TRUE(WaitForInterest(publisher, {onB[3].get()}, "x")) << "one thread has a subscriber left";
  EXPECT_TRUE(cluster.HasSubscription(1, "ens.78"));
  ASSERT_TRUE(publisher.Publish("x", "last"));
  EXPECT_EQ(Drain(*onB[3]), std::vector<std::string>{"last"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Drain(*onB[i], 100ms), std::vector<std::string>{});
  onB[3]->Close();
  EXPECT_TRUE(cluster.WaitForSubscription(1, "ens.78", false)) << b->Log();
}

TEST_F(FederatedServers, DeliveryResumesThroughAnotherNodeWhenTheServersNodeDies) {
  // Both are given node 1 only; they reconnect to nodes learned from the
  // cluster, and the subscriber's server subscribes there again.
  auto a = FederatedServer(4001, cluster.Url(0));
  auto b = FederatedServer(4002, cluster.Url(0));
  Client publisher(4001, "127.0.0.2"), subscriber(4002, "127.0.0.3");
  ASSERT_TRUE(subscriber.Subscribe("x"));
  ASSERT_TRUE(WaitForInterest(publisher, {&subscriber}, "x"));

  cluster.Kill(0);
  for (auto* server : {a.get(), b.get()}) {
    EXPECT_TRUE(server->WaitForLog("federation: link down (was nats://127.0.0.1:4221)")) << server->Log();
    EXPECT_TRUE(server->WaitForLog("federation: link back via nats://127.0.0.1:422", 15s)) << server->Log();
  }
  ASSERT_TRUE(WaitForInterest(publisher, {&subscriber}, "x", 20s)) << a->Log() << b->Log();
  ASSERT_TRUE(publisher.Publish("x", "after"));
  EXPECT_EQ(Drain(subscriber), std::vector<std::string>{"after"});
}

TEST_F(FederatedServers, MetricsShowTheLinkAndWhatCrossedIt) {
  auto a = FederatedServer(4001, cluster.Url(0), {"--metrics", "127.0.0.1:9101"});
  auto b = FederatedServer(4002, cluster.Url(0), {"--metrics", "127.0.0.1:9102"});
  const auto scrapeUntil = [](std::uint16_t port, const std::vector<std::pair<std::string, double>>& wanted) {
    return ScrapeUntil(
        [&wanted](const MetricSamples& samples) {
          for (const auto& [name, value] : wanted) {
            if (SampleValue(samples, name) != value) return false;
          }
          return true;
        },
        port, 20s);
  };
  const std::string sent = "ens_federation_updates_sent_total", received = "ens_federation_updates_received_total",
                    droppedOut = "ens_federation_updates_dropped_total{direction=\"outgoing\"}",
                    droppedIn = "ens_federation_updates_dropped_total{direction=\"incoming\"}",
                    linkUp = "ens_federation_link_up", reconnects = "ens_federation_reconnects_total",
                    malformed = "ens_federation_messages_rejected_total{reason=\"malformed\"}",
                    lost = "ens_federation_updates_lost_total",
                    outOfOrder = "ens_federation_messages_rejected_total{reason=\"out_of_order\"}";
  Client publisher(4001, "127.0.0.2"), subscriber(4002, "127.0.0.3");
  // No barrier: it would publish. "x" is 78 in hex; both servers are on the
  // first node, so what A publishes once the node knows reaches B.
  ASSERT_TRUE(subscriber.Subscribe("x"));
  ASSERT_TRUE(cluster.WaitForSubscription(0, "ens.78", true));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(publisher.Publish("x", std::to_string(i)));
  EXPECT_EQ(Drain(subscriber), Numbers(50));
  // And one that is no update at all, from a plain client on the cluster.
  test_support::NatsTextClient(cluster.ClientPort(0)).Publish("ens.78", "not an update");
  using Counts = std::vector<std::pair<std::string, double>>;
  for (const auto& [port, counts] : std::vector<std::pair<std::uint16_t, Counts>>{
           {9101, {{linkUp, 1}, {reconnects, 0}, {sent, 50}, {received, 0}, {droppedOut, 0}, {droppedIn, 0},
                   {malformed, 0}, {lost, 0}, {outOfOrder, 0}}},
           {9102, {{linkUp, 1}, {reconnects, 0}, {sent, 0}, {received, 50}, {droppedOut, 0}, {droppedIn, 0},
                   {malformed, 1}, {lost, 0}, {outOfOrder, 0}}}}) {
    const auto samples = scrapeUntil(port, counts);
    for (const auto& [name, value] : counts) EXPECT_EQ(SampleValue(samples, name), value) << port << " " << name;
  }

  // Their node goes: each comes back through another, once.
  cluster.Kill(0);
  for (const std::uint16_t port : {9101, 9102}) {
    const auto samples = scrapeUntil(port, {{linkUp, 1}, {reconnects, 1}});
    EXPECT_EQ(SampleValue(samples, reconnects), 1) << port;
  }
  // The whole cluster goes: what is published meanwhile is dropped, and counted.
  for (int node = 1; node < cluster.size(); ++node) cluster.Kill(node);
  ASSERT_EQ(SampleValue(scrapeUntil(9101, {{linkUp, 0}}), linkUp), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(publisher.Publish("x", "lost"));
  EXPECT_EQ(SampleValue(scrapeUntil(9101, {{droppedOut, 5}}), droppedOut), 5);
}

TEST_F(FederatedServers, AFrozenNodeNeverHoldsUpLocalDelivery) {
  auto a = FederatedServer(4001, cluster.Url(0));
  auto b = FederatedServer(4002, cluster.Url(1));
  Client publisher(4001, "127.0.0.2"), local(4001, "127.0.0.3"), remote(4002, "127.0.0.4");
  ASSERT_TRUE(local.Subscribe("x") && local.Barrier());
  ASSERT_TRUE(remote.Subscribe("x"));
  ASSERT_TRUE(WaitForInterest(publisher, {&remote}, "x"));
  Drain(local);

  // The node keeps A's connection open but reads nothing: A's writes to it
  // stall once the socket buffers are full, and its queue for the cluster
  // fills. Local delivery goes on all the same (a subscriber that lags may
  // see intermediate values merged; the last one always comes).
  cluster.Freeze(0);
  constexpr int kCount = 300000;  // ~50 MB for the cluster: far more than loopback buffers hold
  std::string last;
  std::thread reader([&] {
    while (const auto update = local.Receive(5s)) {
      last = ens::ReadText(update->eventValue);
      if (last == std::to_string(kCount - 1)) break;
    }
  });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(publisher.Publish("x", std::to_string(i)));
  reader.join();
  EXPECT_EQ(last, std::to_string(kCount - 1));
  ASSERT_TRUE(publisher.Barrier()) << "the server still answers";
  cluster.Thaw(0);
  EXPECT_TRUE(a->WaitForLog("updates for other servers dropped: the link fell behind", 15s)) << a->Log();
  EXPECT_EQ(a->Stop(SIGTERM), 0) << a->Log();
}

TEST_F(FederatedServers, LocalDeliveryGoesOnWithoutTheClusterAndTheFederationHeals) {
  auto a = FederatedServer(4001, cluster.Urls());
  auto b = FederatedServer(4002, cluster.Urls());
  Client publisher(4001, "127.0.0.2"), local(4001, "127.0.0.3"), remote(4002, "127.0.0.4");
  ASSERT_TRUE(local.Subscribe("x") && local.Barrier());
  ASSERT_TRUE(remote.Subscribe("x"));
  ASSERT_TRUE(WaitForInterest(publisher, {&remote}, "x"));
  Drain(local);

  for (int node = 0; node < cluster.size(); ++node) cluster.Kill(node);
  ASSERT_TRUE(a->WaitForLog("federation: link down")) << a->Log();
  const auto values = Numbers(50);
  for (const auto& value : values) ASSERT_TRUE(publisher.Publish("x", value));
  EXPECT_EQ(Drain(local), values);
  EXPECT_EQ(Drain(remote, 100ms), std::vector<std::string>{});
  // A subscriber arriving meanwhile is served locally now and remotely later.
  Client late(4001, "127.0.0.5");
  ASSERT_TRUE(late.Subscribe("y"));
  ASSERT_TRUE(late.Barrier());

  for (int node = 0; node < cluster.size(); ++node) cluster.Start(node);
  ASSERT_TRUE(cluster.WaitFormed());
  EXPECT_TRUE(a->WaitForLog("federation: link back via", 15s)) << a->Log();
  EXPECT_TRUE(a->WaitForLog("updates for other servers were dropped meanwhile")) << a->Log();
  ASSERT_TRUE(WaitForInterest(publisher, {&remote}, "x", 20s)) << a->Log() << b->Log();
  Client publisherOnB(4002, "127.0.0.6");
  ASSERT_TRUE(WaitForInterest(publisherOnB, {&late}, "y", 20s)) << a->Log() << b->Log();
  EXPECT_EQ(a->Stop(SIGTERM), 0);
}

constexpr char kKey[] = "6e8f1c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n";
// "TemperatureChange" in hex: the subject a server without a key uses.
constexpr char kNameHex[] = "54656d70657261747572654368616e6765";

// Two servers with one key, and a plain NATS client that reads everything
// on the cluster from the start.
class KeyedServers : public FederatedServers {
 protected:
  void SetUp() override {
    FederatedServers::SetUp();
    eavesdropper = std::make_unique<test_support::NatsTextClient>(cluster.ClientPort(2));
    eavesdropper->Subscribe(">");
    a = FederatedServer(4001, cluster.Url(0), {"--federation-key", key.path()});
    b = FederatedServer(4002, cluster.Url(1), {"--federation-key", key.path(), "--metrics", "127.0.0.1:9100"});
    publisher = std::make_unique<Client>(4001, "127.0.0.2");
    subscriber = std::make_unique<Client>(4002, "127.0.0.3");
    ASSERT_TRUE(subscriber->Subscribe("TemperatureChange"));
    ASSERT_TRUE(WaitForInterest(*publisher, {subscriber.get()}, "TemperatureChange")) << a->Log() << b->Log();
  }

  // What the eavesdropper has seen so far.
  std::vector<test_support::NatsTextClient::Message> Overheard() {
    std::vector<test_support::NatsTextClient::Message> messages;
    while (auto message = eavesdropper->Receive(300ms)) messages.push_back(*message);
    return messages;
  }

  const TempFile key{kKey};
  std::unique_ptr<test_support::NatsTextClient> eavesdropper;
  std::unique_ptr<ServerProcess> a, b;
  std::unique_ptr<Client> publisher, subscriber;
};

TEST_F(KeyedServers, DeliverAcrossAndTheClusterSeesNoNameNorValue) {
  for (auto* server : {a.get(), b.get()}) {
    EXPECT_TRUE(server->WaitForLog("(subjects ens.*, sealed with the federation key)")) << server->Log();
    EXPECT_EQ(server->CountInLog("unauthenticated"), 0u) << server->Log();
    EXPECT_EQ(server->CountInLog(kKey), 0u) << server->Log();
  }
  std::vector<std::string> values;
  for (int i = 0; i < 100; ++i) values.push_back("secret-" + std::to_string(27182818 + i));
  for (const auto& value : values) ASSERT_TRUE(publisher->Publish("TemperatureChange", value));
  EXPECT_EQ(Drain(*subscriber), values);

  const auto overheard = Overheard();
  EXPECT_GE(overheard.size(), values.size());
  for (const auto& message : overheard) {
    for (const char* secret : {"TemperatureChange", kNameHex, "secret-", "2718"}) {
      EXPECT_EQ(message.subject.find(secret), std::string::npos) << message.subject;
      EXPECT_EQ(message.payload.find(secret), std::string::npos) << message.subject;
    }
    EXPECT_EQ(message.payload.size(), 192u);
  }
}

TEST_F(KeyedServers, ForgedAndReplayedMessagesReachNoSubscriberAndAreCounted) {
  // One message of A's as it crossed, and the subject it used.
  ASSERT_TRUE(publisher->Publish("TemperatureChange", "captured"));
  EXPECT_EQ(Drain(*subscriber), std::vector<std::string>{"captured"});
  const auto overheard = Overheard();
  ASSERT_FALSE(overheard.empty());
  const auto captured = overheard.back();

  test_support::NatsTextClient intruder(cluster.ClientPort(0));
  // An update in the form servers without a key send, from anyone.
  const auto unsealed = MakeFederatedUpdate(
      ServerId{1, 2, 3, 4, 5, 6, 7, 8}, 1,
      ens::MakeEnsMessage(ens::EnsMessageType::Update, "TemperatureChange", "forged", Address("10.66.66.66", 8002)));
  std::string altered = captured.payload;
  altered[100] = static_cast<char>(altered[100] ^ 1);
  const std::vector<std::string> forgeries = {
      std::string(reinterpret_cast<const char*>(&unsealed), sizeof unsealed),
      std::string(192, '\x5a'),
      altered,
  };
  for (std::size_t i = 0; i < forgeries.size(); ++i) {
    intruder.Publish(captured.subject, forgeries[i]);
    // Each is told apart: the log counts them once a second.
    ASSERT_TRUE(b->WaitForLog("federation: refused 1 messages that fail the federation key", 10s, i + 1))
        << b->Log();
  }
  // The server without a key's subject is not even listened to.
  intruder.Publish(std::string("ens.") + kNameHex, forgeries[0]);
  intruder.Publish(captured.subject, captured.payload);
  ASSERT_TRUE(b->WaitForLog("federation: refused 1 replayed messages from the cluster")) << b->Log();
  EXPECT_EQ(Drain(*subscriber), std::vector<std::string>{});

  // And A's next one still crosses.
  ASSERT_TRUE(publisher->Publish("TemperatureChange", "after"));
  EXPECT_EQ(Drain(*subscriber), std::vector<std::string>{"after"});
  EXPECT_EQ(b->CountInLog("federation: refused"), 4u) << b->Log();
  EXPECT_EQ(MetricValue(9100, "ens_federation_messages_rejected_total{reason=\"unauthentic\"}"), 3u);
  EXPECT_EQ(MetricValue(9100, "ens_federation_messages_rejected_total{reason=\"replayed\"}"), 1u);
  EXPECT_EQ(MetricValue(9100, "ens_federation_messages_rejected_total{reason=\"malformed\"}"), 0u);
}

// A message captured before the server that took it restarted, sent again
// after: with --state-dir its replay guard remembers the numbers it took
// and refuses it; without, it is delivered again (what the store is for).
class ReplayAfterRestart : public FederatedServers, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplayAfterRestart, IsRefusedAndCountedWithAStateDirAndDeliveredAgainWithout) {
  const bool withState = GetParam();
  const TempFile key{kKey};
  const TempDirectory state;
  test_support::NatsTextClient eavesdropper(cluster.ClientPort(2));
  eavesdropper.Subscribe(">");
  std::vector<std::string> bArguments = {"--federation-key", key.path(), "--metrics", "127.0.0.1:9100"};
  if (withState) bArguments.insert(bArguments.end(), {"--state-dir", state.path()});
  auto a = FederatedServer(4001, cluster.Url(0), {"--federation-key", key.path()});
  auto b = FederatedServer(4002, cluster.Url(1), bArguments);
  Client publisher(4001, "127.0.0.2");
  auto subscriber = std::make_unique<Client>(4002, "127.0.0.3");
  ASSERT_TRUE(subscriber->Subscribe("TemperatureChange"));
  ASSERT_TRUE(WaitForInterest(publisher, {subscriber.get()}, "TemperatureChange")) << a->Log() << b->Log();
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "captured"));
  EXPECT_EQ(Drain(*subscriber), std::vector<std::string>{"captured"});
  std::optional<test_support::NatsTextClient::Message> captured;
  while (auto message = eavesdropper.Receive(300ms)) captured = message;
  ASSERT_TRUE(captured);

  subscriber.reset();
  ASSERT_EQ(b->Stop(SIGTERM), 0) << b->Log();
  b = FederatedServer(4002, cluster.Url(1), bArguments);
  subscriber = std::make_unique<Client>(4002, "127.0.0.3");
  ASSERT_TRUE(subscriber->Subscribe("TemperatureChange"));
  // Its interest, seen on the cluster: no message of A's crosses first.
  ASSERT_TRUE(cluster.WaitForSubscription(1, captured->subject, true)) << b->Log();
  test_support::NatsTextClient intruder(cluster.ClientPort(0));
  intruder.Publish(captured->subject, captured->payload);
  if (withState) {
    ASSERT_TRUE(b->WaitForLog("federation: refused 1 replayed messages from the cluster")) << b->Log();
    EXPECT_EQ(Drain(*subscriber), std::vector<std::string>{});
    EXPECT_EQ(MetricValue(9100, "ens_federation_messages_rejected_total{reason=\"replayed\"}"), 1u);
  } else {
    EXPECT_EQ(Drain(*subscriber, 2s), std::vector<std::string>{"captured"});
    EXPECT_EQ(MetricValue(9100, "ens_federation_messages_rejected_total{reason=\"replayed\"}"), 0u);
  }
  // A's next one still crosses.
  ASSERT_TRUE(publisher.Publish("TemperatureChange", "after"));
  EXPECT_EQ(Drain(*subscriber, 2s), std::vector<std::string>{"after"});
}

INSTANTIATE_TEST_SUITE_P(Guard, ReplayAfterRestart, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "WithStateDir" : "InMemoryOnly"); });

struct BadFederation {
  const char* name;
  std::vector<std::string> arguments;
  const char* error;
};

void PrintTo(const BadFederation& c, std::ostream* os) { *os << c.name; }

class FederationOptionsRefused : public ::testing::TestWithParam<BadFederation> {};

TEST_P(FederationOptionsRefused, WithUsageStatusAndReason) {
  const Finished run = RunServer(GetParam().arguments);
  EXPECT_EQ(run.status, 64) << GetParam().error;
  EXPECT_NE(run.errors.find(GetParam().error), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find("secret"), std::string::npos) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FederationOptionsRefused,
    ::testing::Values(
        BadFederation{"NoUrls", {"--federation"}, "option '--federation' needs NATS URLs"},
        BadFederation{"EmptyUrlList", {"--federation", ""}, "bad federation URL list ''"},
        BadFederation{"EmptyUrlInList", {"--federation", "nats://a:4222,,nats://b:4222"}, "bad federation URL list"},
        BadFederation{"PasswordHiddenInComplaint",
                      {"--federation", "nats://u:secret@a:4222,"},
                      "bad federation URL list 'nats://***@a:4222,'"},
        BadFederation{"WildcardPrefix",
                      {"--federation", "nats://a:4222", "--federation-prefix", "ens.*"},
                      "bad federation prefix 'ens.*'"},
        BadFederation{"EmptyPrefixToken",
                      {"--federation", "nats://a:4222", "--federation-prefix", "a..b"},
                      "bad federation prefix"},
        BadFederation{"CredsWithoutFederation",
                      {"--federation-creds", "/etc/hostname"},
                      "--federation-creds and --federation-tls-ca need --federation"},
        BadFederation{"KeyWithoutFederation", {"--federation-key", "/etc/hostname"}, "--federation-key needs --federation"},
        BadFederation{"KeyWithoutFile",
                      {"--federation", "nats://a:4222", "--federation-key"},
                      "option '--federation-key' needs a file"},
        BadFederation{"WithoutEnsServer",
                      {"--no-ens", "--ens-port", "4000", "--federation", "nats://a:4222"},
                      "--federation needs the ENS server"},
        BadFederation{"MissingCreds",
                      {"--no-directory", "--federation", "nats://a:4222", "--federation-creds", "/nonexistent/user.creds"},
                      "cannot join the federation: cannot read the credentials file: No such file or directory"},
        BadFederation{"MissingCa",
                      {"--no-directory", "--federation", "nats://a:4222", "--federation-tls-ca", "/nonexistent/ca.pem"},
                      "cannot join the federation: cannot read the CA file: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FederatedServers, EachServerJudgesItsOwnClientsByItsOwnRules) {
  // B lets everyone subscribe, and only 127.0.0.9 publish; A has no rules.
  TempFile rules("subscribe 0.0.0.0/0 *\npublish 127.0.0.9/32 *\n");
  auto a = FederatedServer(4001, cluster.Url(0));
  auto b = FederatedServer(4002, cluster.Url(1), {"--acl", rules.path()});
  Client publisherOnA(4001, "127.0.0.2"), onA(4001, "127.0.0.3"), onB(4002, "127.0.0.4"),
      refusedOnB(4002, "127.0.0.8"), allowedOnB(4002, "127.0.0.9");
  ASSERT_TRUE(onA.Subscribe("T") && onA.Barrier());
  ASSERT_TRUE(onB.Subscribe("T"));  // no round trip: it may not publish
  ASSERT_TRUE(WaitForInterest(publisherOnA, {&onB}, "T"));
  Drain(onA);
  ASSERT_TRUE(WaitForInterest(allowedOnB, {&onA}, "T"));
  Drain(onB);

  // A's publisher could not publish on B, but B takes what A judged.
  ASSERT_TRUE(publisherOnA.Publish("T", "from A"));
  EXPECT_EQ(Drain(onB), std::vector<std::string>{"from A"});
  EXPECT_EQ(Drain(onA), std::vector<std::string>{"from A"});
  // B refuses its own client's publish: it reaches no one, there or here.
  ASSERT_TRUE(refusedOnB.Publish("T", "refused"));
  ASSERT_TRUE(b->WaitForLog("refused a publish from " + FormatAddress(refusedOnB.localAddress()) + " to \"T\""));
  EXPECT_EQ(Drain(onB), std::vector<std::string>{});
  EXPECT_EQ(Drain(onA), std::vector<std::string>{});
}

TEST_F(FederatedServers, AFloodFromAnotherServerToStalledSubscribersStaysWithinBoundsAndMemoryComesBack) {
  if (test_support::kThreadSanitizer || test_support::kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizers' shadow memory counts in the server's resident size";
  }
  auto a = FederatedServer(4001, cluster.Url(0));
  auto b = FederatedServer(4002, cluster.Url(1));
  // On B, subscribers that never read, and one that reads all the time.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 10);
    stalled.push_back(std::make_unique<Client>(4002, from.c_str(), 4096));
    ASSERT_TRUE(stalled.back()->Subscribe("flood"));
  }
  for (auto& client : stalled) ASSERT_TRUE(client->Barrier());
  Client publisher(4001, "127.0.0.2"), watcher(4002, "127.0.0.3");
  ASSERT_TRUE(watcher.Subscribe("flood"));
  ASSERT_TRUE(WaitForInterest(publisher, {&watcher}, "flood"));
  const long before = StatusKiB(b->pid(), "VmRSS:");

  std::atomic<bool> flooding{true};
  std::thread watching([&] {
    std::vector<char> buffer(65536);
    while (flooding) {
      if (test_support::WaitReadable(watcher.fd(), 100ms)) ::recv(watcher.fd(), buffer.data(), buffer.size(), 0);
    }
  });
  // Three publishers on A, as fast as they can: A sends on what its link
  // to the cluster takes, and B gets it all at once from its node.
  std::vector<std::thread> floods;
  for (int p = 0; p < 3; ++p) {
    floods.emplace_back([p] {
      Client flooder(4001, ("127.0.0." + std::to_string(20 + p)).c_str());
      std::vector<ens::EnsMessage> chunk;
      for (int i = 0; i < 500; ++i) chunk.push_back(Record(ens::EnsMessageType::Publish, "flood", std::to_string(i)));
      for (int k = 0; k < 600; ++k) ASSERT_TRUE(flooder.SendBytes(chunk.data(), chunk.size() * sizeof chunk[0]));
      ASSERT_TRUE(flooder.Barrier());
    });
  }
  for (auto& flood : floods) flood.join();
  flooding = false;
  watching.join();
  Drain(watcher);

  // B still serves, every subscriber is still there, and what the flood
  // took is bounded and given back (records each thread kept for reuse
  // too: on 15 threads those alone held 12 MiB).
  ASSERT_TRUE(WaitForInterest(publisher, {&watcher}, "flood", 20s)) << b->Log();
  EXPECT_EQ(b->CountInLog("closed "), 0u) << b->Log();
  EXPECT_LT(StatusKiB(b->pid(), "VmHWM:"), 128 * 1024) << "peak KiB, " << before << " before";
  EXPECT_TRUE(test_support::WaitUntil([&] { return StatusKiB(b->pid(), "VmRSS:") < before + 10 * 1024; }, 10s))
      << StatusKiB(b->pid(), "VmRSS:") << " KiB after, " << before << " before";
  // Drops, if any, are told with their counts, not one line each.
  EXPECT_LT(b->CountInLog("updates from other servers dropped"), 5u) << b->Log();
}

// Subscribers that never read, all on the second of B's two threads, and
// a flood to them from A: B's first thread hands each update over to the
// second and holds the rest back while its ring to it is full. With a small
// budget the subscribers' queues are conflated sooner; the ring fills all
// the same.
struct HeldBackFlood {
  const char* name;
  std::vector<std::string> options;
};

void PrintTo(const HeldBackFlood& c, std::ostream* os) { *os << c.name; }

class FloodToAStalledThread : public test_support::NatsClusterTest,
                              public ::testing::WithParamInterface<HeldBackFlood> {};

INSTANTIATE_TEST_SUITE_P(Cases, FloodToAStalledThread,
                         ::testing::Values(HeldBackFlood{"RingFull", {}},
                                           HeldBackFlood{"BudgetUsedUp", {"--queue-budget", "1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FloodToAStalledThread, TheFirstThreadWaitsIdleAndDeliversOnceThereIsRoom) {
  auto a = FederatedServer(4001, cluster.Url(0));
  std::vector<std::string> options{"--threads", "2"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  auto b = FederatedServer(4002, cluster.Url(1), options);
  // Newcomers go to the threads in turn: one that does nothing on the
  // first, then a subscriber that never reads on the second.
  std::vector<std::unique_ptr<Client>> idle, stalled;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 20);
    idle.push_back(std::make_unique<Client>(4002, from.c_str()));
    stalled.push_back(std::make_unique<Client>(4002, from.c_str(), 4096));
    ASSERT_TRUE(stalled.back()->Subscribe("flood"));
  }
  for (auto& client : stalled) ASSERT_TRUE(client->Barrier());
  idle.push_back(std::make_unique<Client>(4002, "127.0.0.3"));
  Client publisher(4001, "127.0.0.2");
  {
    Client reader(4002, "127.0.0.3");  // on the second thread too
    ASSERT_TRUE(reader.Subscribe("flood"));
    ASSERT_TRUE(WaitForInterest(publisher, {&reader}, "flood")) << b->Log();
    // Far more than the ring holds (1,024), well within B's queue from the
    // cluster (the library holds at most the queue budget, 1 MiB in one
    // case: 5,000 of 144 bytes fit): held back and offered again as room
    // comes, with nothing dropped whose log line would wake the first
    // thread anyway.
    std::vector<ens::EnsMessage> burst;
    for (int i = 0; i < 5000; ++i) burst.push_back(Record(ens::EnsMessageType::Publish, "flood", std::to_string(i)));
    ASSERT_TRUE(publisher.SendBytes(burst.data(), burst.size() * sizeof burst[0]));
    ASSERT_TRUE(publisher.Publish("flood", "last"));
    const auto deadline = Clock::now() + 60s;
    bool last = false;
    while (!last && Clock::now() < deadline) {
      const auto update = reader.Receive(1s);
      last = update && ens::ReadText(update->eventValue) == "last";
    }
    ASSERT_TRUE(last) << b->Log();
    EXPECT_EQ(b->CountInLog("dropped"), 0u) << b->Log();
  }

  std::atomic<bool> flooding{true};
  std::vector<std::thread> floods;
  for (int p = 0; p < 3; ++p) {
    floods.emplace_back([p, &flooding] {
      Client flooder(4001, ("127.0.0." + std::to_string(20 + p)).c_str());
      std::vector<ens::EnsMessage> chunk;
      for (int i = 0; i < 500; ++i) chunk.push_back(Record(ens::EnsMessageType::Publish, "flood", std::to_string(i)));
      while (flooding) ASSERT_TRUE(flooder.SendBytes(chunk.data(), chunk.size() * sizeof chunk[0]));
    });
  }
  // B holds back more than its queue from the cluster takes (and keeps the
  // newest of the name past it).
  const bool behind = b->WaitForLog(": this server fell behind", 60s);
  // Waiting for room, its first thread has nothing to do but hand over what
  // room there is: a loop that spins would take all of a core.
  const auto before = test_support::ThreadCpuTime(b->pid(), b->pid());
  std::this_thread::sleep_for(3s);
  const auto used = test_support::ThreadCpuTime(b->pid(), b->pid()) - before;
  flooding = false;
  for (auto& flood : floods) flood.join();
  ASSERT_TRUE(behind) << b->Log();
  EXPECT_LT(used, 750ms) << "CPU time of B's first thread in 3 s";

  // Once they leave, what B held back goes, and new updates reach a
  // newcomer on either thread.
  stalled.clear();
  Client first(4002, "127.0.0.4"), second(4002, "127.0.0.5");
  for (Client* fresh : {&first, &second}) ASSERT_TRUE(fresh->Subscribe("after") && fresh->Barrier());
  ASSERT_TRUE(WaitForInterest(publisher, {&first, &second}, "after", 60s)) << b->Log();
  const auto values = Numbers(100);
  for (const auto& value : values) ASSERT_TRUE(publisher.Publish("after", value));
  // Probes may still come behind what B held back.
  for (Client* fresh : {&first, &second}) {
    auto got = Drain(*fresh);
    std::erase(got, "probe");
    EXPECT_EQ(got, values);
  }
}

struct BadKeyFile {
  const char* name;
  const char* contents;
  mode_t mode;
  std::string error;
};

void PrintTo(const BadKeyFile& c, std::ostream* os) { *os << c.name; }

class FederationKeyFileRefused : public ::testing::TestWithParam<BadKeyFile> {};

TEST_P(FederationKeyFileRefused, AndTheServerStops) {
  TempFile key(GetParam().contents, GetParam().mode);
  const Finished run =
      RunServer({"--no-directory", "--federation", "nats://127.0.0.1:4221", "--federation-key", key.path()});
  EXPECT_EQ(run.status, 64) << run.errors;
  EXPECT_NE(run.errors.find("cannot join the federation: bad key file " + key.path() + ": " + GetParam().error),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(run.errors.find("6e8f1c2d"), std::string::npos) << run.errors;
}

const std::string kKeyForm = " (it should be one line of 64 hexadecimal digits, as 'openssl rand -hex 32' writes)";

INSTANTIATE_TEST_SUITE_P(
    Cases, FederationKeyFileRefused,
    ::testing::Values(
        BadKeyFile{"OthersMayRead", kKey, 0644, "others than its owner may read or change it (mode 0644); chmod 600 it"},
        BadKeyFile{"TooShort", "6e8f1c2d3b4a5968\n", 0600, "it holds fewer than 64 hexadecimal digits" + kKeyForm},
        BadKeyFile{"AnotherForm", "-----BEGIN NATS USER JWT-----\n", 0600, "byte 1 is not a hexadecimal digit" + kKeyForm}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FederationOptions, AMissingKeyFileStopsTheServer) {
  std::string path;
  {
    TempFile key("");
    path = key.path();
  }
  const Finished missing = RunServer({"--no-directory", "--federation", "nats://127.0.0.1:4221", "--federation-key", path});
  EXPECT_EQ(missing.status, 64);
  EXPECT_NE(missing.errors.find("bad key file " + path + ": cannot open it: No such file or directory"), std::string::npos)
      << missing.errors;
}

// Three servers on three nodes, each flooding one name that all of them
// follow, while C's node is killed: on every server what the other two
// sent equals what it received, dropped and counted lost. Each flood is
// two clients until their server has sent 700,000 updates (2-6 s): ten
// times its federation queues (65,536 updates each way, the library's
// pending limit alike) and its 1 MiB queue budget.
class FederatedFlood : public test_support::NatsClusterTest, public ::testing::WithParamInterface<bool> {
 protected:
  const TempFile key{kKey};
};

TEST_P(FederatedFlood, OnEveryServerWhatTheOthersSentIsReceivedDroppedOrCountedLost) {
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> more{"--metrics", "127.0.0.1:" + std::to_string(9101 + i), "--queue-budget", "1"};
    if (GetParam()) more.insert(more.end(), {"--federation-key", key.path()});
    servers.push_back(FederatedServer(static_cast<std::uint16_t>(4001 + i), cluster.Url(i), more));
  }
  std::vector<std::unique_ptr<Client>> publishers, watchers;
  for (int i = 0; i < 3; ++i) {
    publishers.push_back(std::make_unique<Client>(4001 + i, ("127.0.0." + std::to_string(2 + i)).c_str()));
    watchers.push_back(std::make_unique<Client>(4001 + i, ("127.0.0." + std::to_string(12 + i)).c_str()));
    ASSERT_TRUE(watchers.back()->Subscribe("x"));
  }
  for (int i = 0; i < 3; ++i) {
    std::vector<Client*> others;
    for (int j = 0; j < 3; ++j) {
      if (j != i) others.push_back(watchers[static_cast<std::size_t>(j)].get());
    }
    ASSERT_TRUE(WaitForInterest(*publishers[static_cast<std::size_t>(i)], others, "x"));
  }
  // Counted from here: a server counts what it lost of another's from the
  // first update it heard of it, and the probes went out before all heard.
  const std::string sent = "ens_federation_updates_sent_total", received = "ens_federation_updates_received_total",
                    dropped = "ens_federation_updates_dropped_total{direction=\"incoming\"}",
                    lost = "ens_federation_updates_lost_total";
  std::vector<MetricSamples> before(3);
  for (int i = 0; i < 3; ++i) before[static_cast<std::size_t>(i)] = Scrape(static_cast<std::uint16_t>(9101 + i));
  const auto since = [&](std::size_t server, const std::string& name) {
    return SampleValue(Scrape(static_cast<std::uint16_t>(9101 + server)), name) - SampleValue(before[server], name);
  };
  {
    std::vector<std::unique_ptr<test_support::PublishFlood>> floods;
    for (int i = 0; i < 3; ++i) {
      floods.push_back(std::make_unique<test_support::PublishFlood>(static_cast<std::uint16_t>(4001 + i), 2,
                                                                    [](int) { return std::string("x"); }));
    }
    // Until each server has sent 700,000, C's node killed half-way.
    const auto sentAtLeast = [&](double count) {
      return [&, count] {
        for (std::size_t i = 0; i < 3; ++i) {
          if (since(i, sent) < count) return false;
        }
        return true;
      };
    };
    ASSERT_TRUE(test_support::WaitUntil(sentAtLeast(350'000), 60s));
    cluster.Kill(2);
    ASSERT_TRUE(test_support::WaitUntil(sentAtLeast(700'000), 60s));
  }
  ASSERT_TRUE(servers[2]->WaitForLog("federation: link back", 15s)) << servers[2]->Log();

  struct Counts {
    double sent, received, dropped, lost;
  };
  std::vector<Counts> counts(3);
  const auto balanced = [&] {
    double total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      counts[i] = {since(i, sent), since(i, received), since(i, dropped), since(i, lost)};
      total += counts[i].sent;
    }
    for (const Counts& c : counts) {
      if (total - c.sent != c.received + c.dropped + c.lost) return false;
    }
    return true;
  };
  // A last update from each closes its numbers: a loss shows when a later
  // one comes. Sent again until one of each comes through.
  bool settled = false;
  for (int round = 0; round < 20 && !settled; ++round) {
    for (auto& publisher : publishers) ASSERT_TRUE(publisher->Publish("x", "end"));
    settled = test_support::WaitUntil(balanced, 3s);
  }
  std::string table;
  for (std::size_t i = 0; i < 3; ++i) {
    const Counts& c = counts[i];
    char line[200];
    // Copies that came twice or late are refused, and in none of the counts.
    std::snprintf(line, sizeof line,
                  "server %zu: sent %.0f, received %.0f, dropped %.0f, lost %.0f (%.0f by the library); refused: "
                  "%.0f replayed, %.0f out of order\n",
                  i, c.sent, c.received, c.dropped, c.lost, since(i, "ens_federation_slow_consumer_dropped_total"),
                  since(i, "ens_federation_messages_rejected_total{reason=\"replayed\"}"),
                  since(i, "ens_federation_messages_rejected_total{reason=\"out_of_order\"}"));
    table += line;
  }
  EXPECT_TRUE(settled) << table;
  std::printf("%s", table.c_str());
  for (const Counts& c : counts) EXPECT_GT(c.sent, 655360) << "a flood too short to cross the queues tenfold\n" << table;

}

INSTANTIATE_TEST_SUITE_P(Federations, FederatedFlood, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Keyed" : "Plain"; });

TEST_F(FederatedServers, CredentialsNeverReachTheLog) {
  // The cluster asks for no login, so a password in the URL is simply not checked.
  auto withPassword = FederatedServer(4001, "nats://alice:secret@127.0.0.1:4221");
  EXPECT_TRUE(withPassword->WaitForLog("federation: joining nats://***@127.0.0.1:4221 as server"));
  EXPECT_TRUE(withPassword->WaitForLog("federation: link up via nats://"));

  const TempFile creds(
      "-----BEGIN NATS USER JWT-----\nsecretjwt\n------END NATS USER JWT------\n"
      "-----BEGIN USER NKEY SEED-----\nSUsecretseed\n------END USER NKEY SEED------\n");
  ServerProcess withCreds({"--no-directory", "--ens-port", "4002", "--federation", cluster.Url(1),
                           "--federation-creds", creds.path()});
  ASSERT_TRUE(withCreds.WaitForLog(kReady)) << withCreds.Log();
  EXPECT_TRUE(withCreds.WaitForLog("federation: cannot join yet: ")) << withCreds.Log();
  for (const std::string& log : {withPassword->Log(), withCreds.Log()}) {
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ens_server::testing
