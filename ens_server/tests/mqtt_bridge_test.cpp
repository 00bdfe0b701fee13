// ens-server bridged to a real MQTT broker (Debian's mosquitto from the
// peers' folder) in the test's namespace, driven as users drive them:
// ens-pub and ens-sub on the ENS side, mosquitto_pub and mosquitto_sub on
// the MQTT side, plain ENS clients where a count or a sender matters.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ens_server/log_text.h"
#include "ens_server/tests/server_process.h"
#include "test_support/mosquitto_broker.h"
#include "test_support/nats_cluster.h"
#include "test_support/programs.h"
#include "test_support/sanitizers.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

using test_support::ChildProcess;
using test_support::MosquittoBroker;
using test_support::MosquittoClient;
using test_support::WaitUntil;

constexpr std::uint16_t kEnsPort = 4000;
const std::string kLinkUp = "mqtt: link up";

std::unique_ptr<ServerProcess> BridgedServer(const std::string& url, const std::vector<std::string>& more = {},
                                             bool waitForLink = true) {
  std::vector<std::string> arguments{"--no-directory", "--ens-port", std::to_string(kEnsPort), "--metrics",
                                     "127.0.0.1:" + std::to_string(kMetricsPort), "--mqtt", url};
  arguments.insert(arguments.end(), more.begin(), more.end());
  auto server = std::make_unique<ServerProcess>(arguments);
  EXPECT_TRUE(server->WaitForLog(kReady)) << server->Log();
  if (waitForLink) {
    EXPECT_TRUE(server->WaitForLog(kLinkUp, 10s)) << server->Log();
  }
  return server;
}

std::string Server() { return "127.0.0.1:" + std::to_string(kEnsPort); }

std::unique_ptr<ChildProcess> EnsTool(const std::string& tool, std::vector<std::string> arguments,
                                      bool pipeInput = false) {
  std::vector<std::string> argv{test_support::BuiltProgram("ens_tools/" + tool), "--server", Server()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(test_support::ChildOptions{.argv = argv, .pipeInput = pipeInput});
}

// Runs the program to its end.
int Exit(std::unique_ptr<ChildProcess> process) { return process->WaitExit(20s).value_or(-1); }

std::uint64_t Metric(const std::string& sample) { return MetricValue(kMetricsPort, sample).value_or(~0ull); }

bool WaitForMetric(const std::string& sample, std::uint64_t wanted, std::chrono::milliseconds timeout = 20s) {
  return WaitUntil([&] { return Metric(sample) == wanted; }, timeout);
}

std::size_t Lines(const ChildProcess& process, const std::string& line) {
  std::size_t count = 0;
  for (const auto& each : process.Lines()) count += each.text == line ? 1 : 0;
  return count;
}

class MqttBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::FindPeerProgram("mosquitto").empty())
      GTEST_SKIP() << test_support::PeerProgramNotFound("mosquitto");
    ASSERT_TRUE(broker.WaitListening()) << broker.Log();
  }
  MosquittoBroker broker{1883};
};

TEST_F(MqttBridge, EnsPublishesReachMosquittoSubAndMosquittoPubReachesEnsSubFromTheBroker) {
  auto server = BridgedServer(broker.Url());
  auto mqttSide = MosquittoClient("mosquitto_sub", broker, {"-t", "ens/#", "-v"});
  // Until mosquitto_sub has subscribed, a publish reaches no one: again
  // until it shows.
  ASSERT_TRUE(WaitUntil([&] { return Exit(EnsTool("ens-pub", {"TemperatureChange", "21"})) == 0 &&
                                     mqttSide->WaitForLine("ens/TemperatureChange 21", 300ms); },
                        10s))
      << mqttSide->Output() << server->Log();

  auto ensSide = EnsTool("ens-sub", {"--count", "1", "HumidityChange"});
  ASSERT_TRUE(WaitUntil([&] { return Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/HumidityChange",
                                                                                    "-m", "40"})) == 0 &&
                                     ensSide->WaitForLine("HumidityChange 40", 300ms); },
                        10s))
      << ensSide->Output() << server->Log();
  EXPECT_EQ(ensSide->WaitExit(5s), 0);

  // Its sender is the broker, as the server saw it.
  Client subscriber(kEnsPort);
  ASSERT_TRUE(subscriber.Subscribe("HumidityChange") && subscriber.Barrier());
  ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/HumidityChange", "-m", "41"})), 0);
  const auto update = subscriber.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "41");
  const sockaddr_in sender = ens::ReadSocketAddress(update->senderAddress);
  EXPECT_EQ(FormatAddress(sender), "127.0.0.1:1883");
  // Neither came back as a second update on its own side: not to the ENS
  // subscriber, nor from the bridge to the broker.
  EXPECT_FALSE(subscriber.Receive(300ms));
  ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/End", "-m", "1"})), 0);
  ASSERT_TRUE(mqttSide->WaitForLine("ens/End 1"));
  EXPECT_EQ(Lines(*mqttSide, "ens/HumidityChange 41"), 1u) << mqttSide->Output();
}

// A publisher on each side floods the other with 100,000 updates each way
// (about two seconds here), while a subscriber on each side follows both
// names: each update arrives once where it should go and never comes back.
// Nothing is lost on this path (the broker queues without limit, the ENS
// subscriber reads as they come); where the bridge's outbox (65,536
// updates) would overflow, what it drops is counted and what it sends is
// sent once, which the count checks too. Loss under a broker that reads
// nothing is ABrokerThatStopsReadingCostsBoundedMemory's.
TEST_F(MqttBridge, OnceEachWayWhileBothSidesFlood) {
  constexpr std::uint64_t kEach = 100'000;
  const std::string sentTotal = "ens_mqtt_updates_sent_total", receivedTotal = "ens_mqtt_updates_received_total",
                    droppedOut = "ens_mqtt_updates_dropped_total{direction=\"outgoing\"}",
                    droppedIn = "ens_mqtt_updates_dropped_total{direction=\"incoming\"}";
  auto server = BridgedServer(broker.Url());
  auto mqttSide = MosquittoClient("mosquitto_sub", broker, {"-t", "ens/#", "-v"});
  Client ensSide(kEnsPort);
  ASSERT_TRUE(ensSide.Subscribe("FromMqtt") && ensSide.Subscribe("FromEns") && ensSide.Barrier());
  ASSERT_TRUE(WaitUntil([&] { return Exit(EnsTool("ens-pub", {"Probe", "1"})) == 0 &&
                                     mqttSide->WaitForLine("ens/Probe 1", 300ms); },
                        10s));
  // The bridge sends in order: once this one is there, every probe has
  // been counted, and what is sent from now on is the flood's.
  ASSERT_EQ(Exit(EnsTool("ens-pub", {"Marker", "1"})), 0);
  ASSERT_TRUE(mqttSide->WaitForLine("ens/Marker 1"));
  const std::uint64_t probes = Metric(sentTotal);

  // The ENS subscriber reads as the updates come. On a loaded machine it may
  // still fall behind and be conflated, which skips values but never
  // repeats one: each name's values only rise, and an echo would show as
  // one that does not.
  std::map<std::string, long> newest{{"FromMqtt", -1}, {"FromEns", -1}};
  std::uint64_t repeats = 0;
  std::thread read([&] {
    while (const auto update = ensSide.Receive(5s)) {
      long& last = newest[ens::ReadText(update->eventName)];
      const long value = std::stol(ens::ReadText(update->eventValue));
      repeats += value <= last ? 1 : 0;
      last = value;
      if (newest["FromMqtt"] == kEach - 1 && newest["FromEns"] == kEach - 1) break;
    }
  });
  auto mqttPublisher = MosquittoClient("mosquitto_pub", broker, {"-t", "ens/FromMqtt", "-l"}, true);
  auto ensPublisher = EnsTool("ens-pub", {}, true);
  std::string mqttLines, ensLines;
  for (std::uint64_t i = 0; i < kEach; ++i) {
    mqttLines += std::to_string(i) + "\n";
    ensLines += "FromEns " + std::to_string(i) + "\n";
  }
  std::thread feedMqtt([&] {
    mqttPublisher->Write(mqttLines);
    mqttPublisher->CloseInput();
  });
  ensPublisher->Write(ensLines);
  ensPublisher->CloseInput();
  feedMqtt.join();
  EXPECT_EQ(ensPublisher->WaitExit(60s), 0) << ensPublisher->Errors();
  EXPECT_EQ(mqttPublisher->WaitExit(60s), 0) << mqttPublisher->Errors();
  read.join();

  // Out: every update the bridge took was sent once; the rest was dropped.
  ASSERT_TRUE(WaitUntil([&] { return Metric(sentTotal) + Metric(droppedOut) == probes + kEach; }, 30s))
      << Metric(sentTotal) << " sent, " << Metric(droppedOut) << " dropped";
  const std::uint64_t sent = Metric(sentTotal) - probes;
  EXPECT_TRUE(WaitUntil([&] { return Lines(*mqttSide, "ens/FromEns " + std::to_string(kEach - 1)) == 1; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Lines(*mqttSide, "ens/FromMqtt " + std::to_string(kEach - 1)) == 1; }, 30s));
  std::uint64_t fromEns = 0, fromMqttOnMqtt = 0;
  for (const auto& line : mqttSide->Lines()) {
    fromEns += line.text.rfind("ens/FromEns ", 0) == 0 ? 1 : 0;
    fromMqttOnMqtt += line.text.rfind("ens/FromMqtt ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(fromEns, sent);
  // ...and what came from MQTT was not sent back to it.
  EXPECT_EQ(fromMqttOnMqtt, kEach);
  // In: every message the broker passed on was taken once, and the ENS
  // side's own came to it once, none back from the broker.
  EXPECT_EQ(Metric(receivedTotal) + Metric(droppedIn), kEach);
  EXPECT_EQ(repeats, 0u);
  EXPECT_EQ(newest["FromMqtt"], static_cast<long>(kEach - 1));
  EXPECT_EQ(newest["FromEns"], static_cast<long>(kEach - 1));
  std::printf("out: %llu sent, %llu dropped; in: %llu taken, %llu dropped\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(Metric(droppedOut)),
              static_cast<unsigned long long>(Metric(receivedTotal)), static_cast<unsigned long long>(Metric(droppedIn)));
}

TEST_F(MqttBridge, WithRetainALateMosquittoSubGetsTheValueAndTheBrokersRetainedFillTheStore) {
  ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, {"-r", "-t", "ens/Preset", "-m", "7"})), 0);
  auto server = BridgedServer(broker.Url(), {"--retain"});
  // The broker's retained value, taken at connect, for the first subscriber.
  auto preset = EnsTool("ens-sub", {"--count", "1", "Preset"});
  EXPECT_TRUE(preset->WaitForLine("Preset 7")) << preset->Output() << server->Log();

  ASSERT_EQ(Exit(EnsTool("ens-pub", {"TemperatureChange", "21"})), 0);
  ASSERT_TRUE(WaitForMetric("ens_mqtt_updates_sent_total", 1));
  auto late = MosquittoClient("mosquitto_sub", broker, {"-t", "ens/TemperatureChange", "-C", "1", "-F", "%r %t %p"});
  EXPECT_TRUE(late->WaitForLine("1 ens/TemperatureChange 21")) << late->Output();
}

// The live view's server panel shows the link: its stream's server state
// says "up", and "down" once the broker has gone.
TEST_F(MqttBridge, TheLiveViewShowsTheLink) {
  auto server = BridgedServer(broker.Url(), {"--http", "127.0.0.1:8080"});
  UniqueFd watcher(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = test_support::Address("127.0.0.1", 8080);
  ASSERT_EQ(::connect(watcher.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /events HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(test_support::SendAll(watcher.Get(), request.data(), request.size()));
  std::string stream;
  const auto waitFor = [&](const std::string& text) {
    return WaitUntil([&] {
      char buffer[4096];
      if (test_support::WaitReadable(watcher.Get(), 100ms)) {
        const ssize_t n = ::recv(watcher.Get(), buffer, sizeof buffer, 0);
        if (n > 0) stream.append(buffer, static_cast<std::size_t>(n));
      }
      return stream.find(text) != std::string::npos;
    }, 10s);
  };
  EXPECT_TRUE(waitFor("\"mqtt\":\"up\"")) << stream.substr(0, 2000);
  broker.Kill();
  stream.clear();
  EXPECT_TRUE(waitFor("\"mqtt\":\"down\"")) << stream.substr(0, 2000);
}

// A broker that is not there yet is no reason not to serve: the server
// starts, says so once, serves ENS, and links up once the broker comes.
TEST_F(MqttBridge, ABrokerNotThereYetIsNoReasonNotToServe) {
  broker.Kill();
  auto server = BridgedServer(broker.Url(), {}, false);
  EXPECT_TRUE(server->WaitForLog("mqtt: cannot reach the broker at 127.0.0.1:1883: Connection refused; retrying"))
      << server->Log();
  Client subscriber(kEnsPort);
  ASSERT_TRUE(subscriber.Subscribe("X") && subscriber.Barrier());
  ASSERT_EQ(Exit(EnsTool("ens-pub", {"X", "1"})), 0);
  const auto update = subscriber.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventValue), "1");
  EXPECT_EQ(Metric("ens_mqtt_link_up"), 0u);
  broker.Start();
  EXPECT_TRUE(server->WaitForLog(kLinkUp)) << server->Log();
  EXPECT_EQ(server->CountInLog("mqtt: cannot reach the broker"), 1u) << server->Log();
}

// The broker killed while an ENS publisher keeps publishing, and started
// again (with nothing kept: its retained values are gone): ENS subscribers
// miss nothing, the bridge counts what it could not send, reconnects, and
// sends each name's newest value again.
TEST_F(MqttBridge, TheBrokerKilledAndRestartedUnderLoad) {
  auto server = BridgedServer(broker.Url(), {"--retain"});
  Client subscriber(kEnsPort);
  Client publisher(kEnsPort, "127.0.0.3");
  ASSERT_TRUE(subscriber.Subscribe("Load") && subscriber.Barrier());
  int published = 0;
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) {
      if (!publisher.Publish("Load", std::to_string(published))) break;
      ++published;
      if (published % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  int received = 0;
  std::thread follow([&] {
    while (const auto update = subscriber.Receive(3s)) {
      if (ens::ReadText(update->eventValue) != std::to_string(received)) break;
      ++received;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return Metric("ens_mqtt_updates_sent_total") > 1000; }, 10s));
  broker.Kill();
  ASSERT_TRUE(WaitForMetric("ens_mqtt_link_up", 0, 10s)) << server->Log();
  const std::uint64_t droppedAtKill = Metric("ens_mqtt_updates_dropped_total{direction=\"outgoing\"}");
  ASSERT_TRUE(WaitUntil([&] {
    return Metric("ens_mqtt_updates_dropped_total{direction=\"outgoing\"}") > droppedAtKill + 1000;
  }, 10s));
  broker.Start();
  ASSERT_TRUE(broker.WaitListening());
  const auto restarted = Clock::now();
  ASSERT_TRUE(WaitForMetric("ens_mqtt_link_up", 1, 10s)) << server->Log();
  std::printf("link up again %lld ms after the broker listened\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()));
  EXPECT_EQ(Metric("ens_mqtt_reconnects_total"), 1u);
  stop = true;
  load.join();
  follow.join();
  EXPECT_EQ(received, published) << "an ENS subscriber missed updates while the broker was away";
  // The newest value, sent again at the reconnect or after it, is the broker's.
  auto late = MosquittoClient("mosquitto_sub", broker, {"-t", "ens/Load", "-C", "1", "-F", "%r %p"});
  EXPECT_TRUE(WaitUntil([&] { return late->WaitForLine("1 " + std::to_string(published - 1), 1s); }, 10s))
      << late->Output() << " published " << published;
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// openssl makes a CA and the broker's certificate for localhost; the broker
// takes only TLS and a user from its password file (mosquitto_passwd).
TEST_F(MqttBridge, TlsWithATestCaAndAPasswordFile) {
  const std::string dir = broker.files();
  const std::string openssl = "cd " + dir +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key"
                              " -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost"
                              " -keyout server.key -out server.csr 2>/dev/null && printf 'subjectAltName=DNS:localhost'"
                              " > ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                              " -days 2 -extfile ext -out server.pem 2>/dev/null";
  ASSERT_EQ(std::system(openssl.c_str()), 0);
  const std::string passwd = test_support::FindPeerProgram("mosquitto_passwd");
  ASSERT_FALSE(passwd.empty()) << test_support::PeerProgramNotFound("mosquitto_passwd");
  ASSERT_EQ(std::system((passwd + " -c -b " + dir + "/passwords ens-a 's3cret pw' 2>/dev/null").c_str()), 0);
  MosquittoBroker tls(18830,
                      "listener 8883 127.0.0.1\ncafile " + dir + "/ca.pem\ncertfile " + dir +
                          "/server.pem\nkeyfile " + dir + "/server.key\npassword_file " + dir +
                          "/passwords\nallow_anonymous false\n");
  ASSERT_TRUE(tls.WaitListening()) << tls.Log();
  TempFile creds("ens-a\ns3cret pw\n");
  {
    auto server = BridgedServer("mqtts://localhost:8883", {"--mqtt-tls-ca", dir + "/ca.pem", "--mqtt-creds", creds.path()});
    auto mqttSide = std::make_unique<ChildProcess>(std::vector<std::string>{
        "mosquitto_sub", "-h", "localhost", "-p", "8883", "--cafile", dir + "/ca.pem", "-u", "ens-a", "-P", "s3cret pw",
        "-t", "ens/#", "-v"});
    ASSERT_TRUE(WaitUntil([&] { return Exit(EnsTool("ens-pub", {"TemperatureChange", "21"})) == 0 &&
                                       mqttSide->WaitForLine("ens/TemperatureChange 21", 300ms); },
                          10s))
        << mqttSide->Errors() << server->Log();
    EXPECT_NE(server->Log().find("(TLS)"), std::string::npos);
  }
  {
    TempFile wrong("ens-a\nnot it\n");
    auto server = BridgedServer("mqtts://localhost:8883", {"--mqtt-tls-ca", dir + "/ca.pem", "--mqtt-creds", wrong.path()},
                                false);
    EXPECT_TRUE(server->WaitForLog("mqtt: the broker refused the connection: Not authorized")) << server->Log();
    EXPECT_EQ(Metric("ens_mqtt_link_up"), 0u);
  }
  {
    // Another CA: the broker's certificate is refused, and so is the link.
    auto server = BridgedServer("mqtts://localhost:8883", {"--mqtt-creds", creds.path()}, false);
    EXPECT_FALSE(server->WaitForLog(kLinkUp, 2s)) << server->Log();
  }
  TempFile open("ens-a\ns3cret pw\n", 0644);
  const Finished refused = RunServer({"--no-directory", "--ens-port", "0", "--mqtt", "mqtts://localhost:8883", "--mqtt-creds",
                                      open.path()});
  EXPECT_EQ(refused.status, 64);
  EXPECT_NE(refused.errors.find("others than its owner may read or change it (mode 0644); chmod 600 it"),
            std::string::npos)
      << refused.errors;
}

// Names MQTT would read as levels or wildcards, or that are not UTF-8, stay
// on the ENS side; messages that would not fit a record whole, or whose
// topic has more levels, stay on the MQTT side; --acl judges what comes in
// as publishes of the broker's address. Each is counted by its reason and
// logged; what fits still passes.
TEST_F(MqttBridge, WhatDoesNotFitIsRefusedAndCountedByReasonWithALineEach) {
  TempFile rules("publish 127.0.0.2/32 *\npublish 127.0.0.1/32 FromBroker\nsubscribe 0.0.0.0/0 *\n");
  auto server = BridgedServer(broker.Url(), {"--acl", rules.path()});
  auto mqttSide = MosquittoClient("mosquitto_sub", broker, {"-t", "#", "-v"});
  Client ens(kEnsPort);
  ASSERT_TRUE(ens.Subscribe("FromBroker") && ens.Subscribe("Denied") && ens.Subscribe(std::string(49, 'n')) &&
              ens.Subscribe("x") && ens.Barrier());
  ASSERT_TRUE(WaitUntil([&] { return ens.Publish("Probe", "1") && mqttSide->WaitForLine("ens/Probe 1", 300ms); }, 10s));
  for (const char* name : {"x/y", "x+", "#", "caf\xc3", "\xff"}) ASSERT_TRUE(ens.Publish(name, "1"));
  ASSERT_TRUE(ens.Publish("Last", "1"));
  EXPECT_TRUE(mqttSide->WaitForLine("ens/Last 1")) << mqttSide->Output();

  TempFile nul(std::string("4\0" "0", 3));
  const std::vector<std::vector<std::string>> refused = {
      {"-t", "ens/" + std::string(50, 'n'), "-m", "1"},
      {"-t", "ens/x", "-m", std::string(50, 'v')},
      {"-t", "ens/x", "-f", nul.path()},
      {"-t", "ens/a/b", "-m", "1"},
      {"-t", "ens/", "-m", "1"},
      {"-t", "ens/Denied", "-m", "1"},
  };
  for (const auto& arguments : refused) ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, arguments)), 0);
  // Messages from one broker come in order: once this one is here, the
  // bridge has judged all those before it.
  ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/FromBroker", "-m", "ok"})), 0);
  const auto update = ens.Receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(ens::ReadText(update->eventName), "FromBroker");
  EXPECT_FALSE(ens.Receive(300ms));

  const std::pair<const char*, std::uint64_t> counts[] = {
      {"name_reserved", 3}, {"name_not_utf8", 2}, {"name_too_long", 1}, {"value_too_long", 1},
      {"value_has_nul", 1}, {"topic_levels", 2},  {"acl", 1},
  };
  for (const auto& [reason, count] : counts) {
    EXPECT_EQ(Metric(std::string("ens_mqtt_refused_total{reason=\"") + reason + "\"}"), count) << reason;
  }
  for (const char* line : {"mqtt: not bridged (its name has '/', '+' or '#'): the update of \"x/y\"; 1 so far",
                           "mqtt: not bridged (its name is not UTF-8): the update of \"\\xff\"; 2 so far",
                           "mqtt: not bridged (its payload has a NUL): a message on \"ens/x\"; 1 so far",
                           "mqtt: not bridged (its topic is not PREFIX/NAME with one level for NAME): a message on "
                           "\"ens/a/b\"; 1 so far",
                           "mqtt: refused by the access rules: the update of \"Denied\" from the broker 127.0.0.1; 1 so far"}) {
    EXPECT_EQ(server->CountInLog(line), 1u) << line << "\n" << server->Log();
  }
  // None of the refused names reached the broker.
  EXPECT_EQ(Lines(*mqttSide, "ens/x/y 1"), 0u) << mqttSide->Output();
  EXPECT_EQ(mqttSide->Output().find("ens/caf"), std::string::npos) << mqttSide->Output();
}

TEST_F(MqttBridge, HomeAssistantDiscoversEachBridgedName) {
  auto server = BridgedServer(broker.Url(), {"--mqtt-discovery"});
  ASSERT_EQ(Exit(EnsTool("ens-pub", {"TemperatureChange", "21"})), 0);
  ASSERT_TRUE(WaitForMetric("ens_mqtt_updates_sent_total", 1));
  // Retained: a later subscriber, as Home Assistant starting, has it (once
  // the broker has it: the count is of what the bridge handed over).
  std::string line;
  EXPECT_TRUE(WaitUntil([&] {
    auto discovery = MosquittoClient("mosquitto_sub", broker, {"-t", "homeassistant/#", "-C", "1", "-W", "2", "-F", "%r %t %p"});
    discovery->WaitForEnd(5s);
    line = discovery->Output();
    return line.rfind("1 ", 0) == 0;
  }, 10s)) << line;
  EXPECT_EQ(line.rfind("1 homeassistant/sensor/ens-", 0), 0u) << line;
  EXPECT_NE(line.find("_TemperatureChange/config {\"name\":\"TemperatureChange\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"state_topic\":\"ens/TemperatureChange\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"state_class\":\"measurement\""), std::string::npos) << line;
}

// Two servers on one broker are two clients: ids of their own, the same at
// each start.
TEST_F(MqttBridge, EachServerHasAClientIdOfItsOwnThatLastsAcrossRestarts) {
  const auto idOf = [](ServerProcess& server) {
    const std::string log = server.Log();
    const auto at = log.find("mqtt: client ");
    return at == std::string::npos ? std::string() : log.substr(at + 13, 20);
  };
  std::string first;
  {
    auto server = BridgedServer(broker.Url());
    first = idOf(*server);
  }
  auto again = BridgedServer(broker.Url());
  EXPECT_EQ(idOf(*again), first);
  EXPECT_EQ(first.rfind("ens-", 0), 0u);
  ServerProcess other({"--no-directory", "--ens-port", "4001", "--mqtt", broker.Url()});
  ASSERT_TRUE(other.WaitForLog(kLinkUp)) << other.Log();
  EXPECT_NE(idOf(other), first);
  EXPECT_TRUE(WaitUntil([&] {
    return broker.Log().find(" as " + idOf(other)) != std::string::npos &&
           broker.Log().find(" as " + first) != std::string::npos;
  }, 10s)) << broker.Log();
  // Both stay up: neither took the other's session.
  EXPECT_FALSE(again->WaitForLog("mqtt: link to the broker lost", 1s));
}

// A broker that stops reading (SIGSTOP) while the ENS side floods: the
// bridge's memory stays bounded by its outbox, ENS serving goes on, and
// once the broker reads again what waited is sent, once.
TEST_F(MqttBridge, ABrokerThatStopsReadingCostsBoundedMemory) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the server's";
  const std::string sentTotal = "ens_mqtt_updates_sent_total",
                    droppedOut = "ens_mqtt_updates_dropped_total{direction=\"outgoing\"}";
  auto server = BridgedServer(broker.Url());
  Client publisher(kEnsPort, "127.0.0.3");
  Client subscriber(kEnsPort);
  ASSERT_TRUE(subscriber.Subscribe("Flood") && subscriber.Barrier());
  ASSERT_TRUE(WaitForMetric(sentTotal, 1));  // the barrier's own publish
  broker.Freeze();
  const long before = StatusKiB(server->pid(), "VmRSS:");
  // 1,000,000 updates: fifteen times the outbox (65,536), and far past
  // what the socket buffers on the way to a broker that reads nothing hold.
  constexpr int kFlood = 1'000'000;
  // ENS serving goes on: the subscriber, conflated when it falls behind,
  // comes to the newest value.
  std::string newest;
  std::thread drain([&] {
    while (newest != std::to_string(kFlood - 1)) {
      const auto update = subscriber.Receive(5s);
      if (!update) break;
      newest = ens::ReadText(update->eventValue);
    }
  });
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(publisher.Publish("Flood", std::to_string(i)));
  drain.join();
  EXPECT_EQ(newest, std::to_string(kFlood - 1));
  const long after = StatusKiB(server->pid(), "VmRSS:");
  const std::uint64_t dropped = Metric(droppedOut);
  std::printf("resident: %ld KiB before, %ld KiB after %d updates for a broker that reads nothing (%llu dropped)\n",
              before, after, kFlood, static_cast<unsigned long long>(dropped));
  // At most an outbox waiting and one taken by the worker (65,536 updates
  // of under 120 bytes each, with the allocator's share), and the socket's.
  EXPECT_LT(after - before, 48 * 1024) << "KiB";
  // The rest waits in the socket buffers, up to some megabytes on loopback.
  EXPECT_GT(dropped, 0u);
  broker.Thaw();
  EXPECT_TRUE(WaitUntil([&] { return Metric(sentTotal) + Metric(droppedOut) == kFlood + 1u; }, 30s))
      << Metric(sentTotal) << " sent, " << Metric(droppedOut) << " dropped";
}

// Two servers federated through NATS, both bridged to one broker: each
// sends its own segment's updates, so one published on either reaches the
// broker once, and the broker hands each of its messages to one of them,
// whose federation carries it to the other, so they reach every segment
// once.
TEST_F(MqttBridge, FederatedServersOnOneBrokerCarryEachUpdateOnceEachWay) {
  test_support::NatsCluster cluster(1);
  ASSERT_TRUE(cluster.WaitFormed()) << cluster.Log(0);
  const auto start = [&](std::uint16_t port) {
    auto server = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--no-directory", "--ens-port", std::to_string(port), "--federation", cluster.Url(0), "--mqtt", broker.Url()});
    EXPECT_TRUE(server->WaitForLog("federation: link up") && server->WaitForLog(kLinkUp)) << server->Log();
    return server;
  };
  auto a = start(4001);
  auto b = start(4002);
  Client onA(4001), onB(4002);
  ASSERT_TRUE(onA.Subscribe("Shared") && onB.Subscribe("Shared") && onA.Barrier() && onB.Barrier());
  auto mqttSide = MosquittoClient("mosquitto_sub", broker, {"-t", "ens/#", "-v"});
  // Until the interest has crossed the cluster and mosquitto_sub listens.
  ASSERT_TRUE(WaitUntil([&] {
    return onA.Publish("Shared", "probe") && onB.Receive(200ms) && mqttSide->WaitForLine("ens/Shared probe", 200ms);
  }, 15s));
  while (onA.Receive(300ms) || onB.Receive(300ms)) {
  }

  const auto next = [](Client& client) {
    const auto update = client.Receive();
    return update ? ens::ReadText(update->eventValue) : std::string("(none)");
  };
  ASSERT_TRUE(onA.Publish("Shared", "fromA"));
  EXPECT_EQ(next(onA), "fromA");
  EXPECT_EQ(next(onB), "fromA");
  // A's own copy first: A and B reach the broker on connections of their
  // own, which keep no order between them.
  ASSERT_TRUE(mqttSide->WaitForLine("ens/Shared fromA"));
  // B sends its own in order with anything it would have sent for A's: once
  // this is at the broker, an echo of A's would be there too.
  ASSERT_TRUE(onB.Publish("Shared", "fromB"));
  ASSERT_TRUE(mqttSide->WaitForLine("ens/Shared fromB"));
  EXPECT_EQ(Lines(*mqttSide, "ens/Shared fromA"), 1u) << mqttSide->Output();
  EXPECT_EQ(next(onA), "fromB");
  EXPECT_EQ(next(onB), "fromB");

  ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/Shared", "-m", "fromMqtt"})), 0);
  ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/Shared", "-m", "end"})), 0);
  for (Client* each : {&onA, &onB}) {
    EXPECT_EQ(next(*each), "fromMqtt");
    EXPECT_EQ(next(*each), "end");
    EXPECT_FALSE(each->Receive(500ms));
  }
  EXPECT_EQ(Lines(*mqttSide, "ens/Shared fromMqtt"), 1u);
}

// A federated server on its own ENS and metrics ports, with the cluster
// linked and, bridged, the broker too.
std::unique_ptr<ServerProcess> FederatedServer(std::uint16_t port, const std::string& nats, const std::string& mqtt) {
  std::vector<std::string> arguments{"--no-directory", "--ens-port", std::to_string(port), "--metrics",
                                     "127.0.0.1:" + std::to_string(port + 1000), "--federation", nats};
  if (!mqtt.empty()) arguments.insert(arguments.end(), {"--mqtt", mqtt});
  auto server = std::make_unique<ServerProcess>(arguments);
  EXPECT_TRUE(server->WaitForLog("federation: link up") && (mqtt.empty() || server->WaitForLog(kLinkUp)))
      << server->Log();
  return server;
}

std::unique_ptr<ChildProcess> EnsSubAt(std::uint16_t port, const std::string& name) {
  return std::make_unique<ChildProcess>(test_support::ChildOptions{
      .argv = {test_support::BuiltProgram("ens_tools/ens-sub"), "--server", "127.0.0.1:" + std::to_string(port), name}});
}

// Two segments federated through a three-node cluster, only the first
// bridged: what mosquitto_pub sends reaches ens-sub on both, once.
TEST_F(MqttBridge, OneBridgedServerOfAFederationCarriesTheBrokersMessagesToEverySegmentOnce) {
  test_support::NatsCluster cluster;
  ASSERT_TRUE(cluster.WaitFormed()) << cluster.Log(0);
  auto a = FederatedServer(4001, cluster.Url(0), broker.Url());
  auto b = FederatedServer(4002, cluster.Url(2), "");
  auto onA = EnsSubAt(4001, "Door");
  auto onB = EnsSubAt(4002, "Door");
  const auto mqttPub = [&](const std::string& value) {
    return Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/Door", "-m", value})) == 0;
  };
  // Until both have subscribed and B's interest has crossed the cluster.
  ASSERT_TRUE(WaitUntil([&] {
    return mqttPub("probe") && onA->WaitForLine("Door probe", 300ms) && onB->WaitForLine("Door probe", 300ms);
  }, 15s)) << onA->Output() << onB->Output() << a->Log() << b->Log();

  ASSERT_TRUE(mqttPub("open"));
  ASSERT_TRUE(mqttPub("closed"));
  ASSERT_TRUE(mqttPub("end"));
  for (ChildProcess* each : {onA.get(), onB.get()}) {
    ASSERT_TRUE(each->WaitForLine("Door end")) << each->Output();
    EXPECT_EQ(Lines(*each, "Door open"), 1u) << each->Output();
    EXPECT_EQ(Lines(*each, "Door closed"), 1u) << each->Output();
  }
  // A second copy would be on its way by now: it crosses no slower path.
  EXPECT_FALSE(WaitUntil([&] { return Lines(*onA, "Door end") > 1 || Lines(*onB, "Door end") > 1; }, 500ms));
}

// Both servers bridged to one broker, on two nodes of a three-node cluster.
// The bridges share one subscription, so the broker hands each message to
// one of them: that one delivers it and the federation carries it to the
// other segment. A flood of 3,000 each way, counted: each MQTT message
// reaches each segment's ens-sub once, each ENS publish reaches
// mosquitto_sub once. This counts copies, not losses: 3,000 fits every queue
// it crosses (the bridge's inbox and outbox, 65,536; the federation's
// queues, 65,536), so none may drop one.
TEST_F(MqttBridge, TwoBridgedServersOfAFederationTakeEachMessageOnceForAllSegments) {
  constexpr int kEach = 3000;
  test_support::NatsCluster cluster;
  ASSERT_TRUE(cluster.WaitFormed()) << cluster.Log(0);
  auto a = FederatedServer(4001, cluster.Url(0), broker.Url());
  auto b = FederatedServer(4002, cluster.Url(1), broker.Url());
  EXPECT_NE(a->Log().find("topics $share/ens-"), std::string::npos) << a->Log();
  auto onA = EnsSubAt(4001, "Flood");
  auto onB = EnsSubAt(4002, "Flood");
  auto mqttSide = MosquittoClient("mosquitto_sub", broker, {"-t", "ens/#", "-v"});
  Client publisherA(4001), publisherB(4002);
  ASSERT_TRUE(WaitUntil([&] {
    return Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/Flood", "-m", "probe"})) == 0 &&
           onA->WaitForLine("Flood probe", 300ms) && onB->WaitForLine("Flood probe", 300ms);
  }, 15s)) << onA->Output() << onB->Output() << a->Log() << b->Log();
  ASSERT_TRUE(WaitUntil([&] {
    return publisherA.Publish("Out", "probe") && mqttSide->WaitForLine("ens/Out probe", 300ms);
  }, 10s)) << mqttSide->Output();

  auto flood = MosquittoClient("mosquitto_pub", broker, {"-t", "ens/Flood", "-l"}, true);
  std::string lines;
  for (int i = 0; i < kEach; ++i) lines += std::to_string(i) + "\n";
  flood->Write(lines);
  flood->CloseInput();
  EXPECT_EQ(Exit(std::move(flood)), 0);
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE((i % 2 ? publisherB : publisherA).Publish("Out", std::to_string(i)));
  }

  const auto counts = [](const ChildProcess& process, const std::string& prefix) {
    std::map<std::string, int> seen;
    for (const auto& line : process.Lines()) {
      if (line.text.rfind(prefix, 0) == 0 && line.text != prefix + "probe") ++seen[line.text.substr(prefix.size())];
    }
    return seen;
  };
  const auto total = [&](const ChildProcess& process, const std::string& prefix) {
    int sum = 0;
    for (const auto& [value, n] : counts(process, prefix)) sum += n;
    return sum;
  };
  for (ChildProcess* each : {onA.get(), onB.get()}) {
    EXPECT_TRUE(WaitUntil([&] { return total(*each, "Flood ") >= kEach; }, 30s)) << total(*each, "Flood ");
  }
  EXPECT_TRUE(WaitUntil([&] { return total(*mqttSide, "ens/Out ") >= kEach; }, 30s)) << total(*mqttSide, "ens/Out ");
  // A second copy would be on its way by now: it crosses no slower path.
  EXPECT_FALSE(WaitUntil([&] { return total(*onA, "Flood ") > kEach || total(*onB, "Flood ") > kEach ||
                                      total(*mqttSide, "ens/Out ") > kEach; }, 500ms));
  for (const auto& [process, prefix] : {std::pair{onA.get(), "Flood "}, std::pair{onB.get(), "Flood "},
                                        std::pair{mqttSide.get(), "ens/Out "}}) {
    const auto seen = counts(*process, prefix);
    EXPECT_EQ(seen.size(), std::size_t{kEach}) << prefix;
    for (const auto& [value, n] : seen) ASSERT_EQ(n, 1) << prefix << value;
  }
  // The broker shared the messages out: each server took some of them.
  EXPECT_GT(MetricValue(5001, "ens_mqtt_updates_received_total").value_or(0), 0u);
  EXPECT_GT(MetricValue(5002, "ens_mqtt_updates_received_total").value_or(0), 0u);
}

// What sits between the bridge and the broker to play a broker that speaks
// only MQTT 3.1.1, which Debian's mosquitto is not: a CONNECT for MQTT 5 is
// answered "unsupported protocol version" and closed, any other connection
// is passed through to the real broker byte for byte.
class Only311 {
 public:
  Only311(std::uint16_t port, std::uint16_t brokerPort) : m_brokerPort(brokerPort) {
    m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = test_support::Address("127.0.0.1", port);
    if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(m_listener.Get(), 8) != 0)
      throw std::runtime_error("cannot listen");
    m_accepting = std::thread([this] { Accept(); });
  }
  ~Only311() {
    m_stop = true;
    ::shutdown(m_listener.Get(), SHUT_RDWR);
    m_accepting.join();
    for (std::thread& relay : m_relays) relay.join();
  }
  int refused() const { return m_refused.load(); }

 private:
  void Accept() {
    while (!m_stop) {
      if (!test_support::WaitReadable(m_listener.Get(), 100ms)) continue;
      UniqueFd client(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.IsOpen()) continue;
      m_relays.emplace_back([this, fd = std::move(client)]() mutable { Serve(std::move(fd)); });
    }
  }
  // The first bytes of a CONNECT: the fixed header (one byte of remaining
  // length for so short a packet), the protocol's name "MQTT", its level.
  void Serve(UniqueFd client) {
    std::string head;
    char byte;
    while (head.size() < 9 && test_support::WaitReadable(client.Get(), 2s) && ::recv(client.Get(), &byte, 1, 0) == 1)
      head += byte;
    if (head.size() < 9) return;
    if (head[8] == 5) {
      ++m_refused;
      const unsigned char connack[] = {0x20, 0x03, 0x00, 0x84, 0x00};
      test_support::SendAll(client.Get(), connack, sizeof connack);
      return;
    }
    UniqueFd broker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = test_support::Address("127.0.0.1", m_brokerPort);
    if (::connect(broker.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    test_support::SendAll(broker.Get(), head.data(), head.size());
    pollfd fds[2] = {{client.Get(), POLLIN, 0}, {broker.Get(), POLLIN, 0}};
    char buffer[16384];
    while (!m_stop && ::poll(fds, 2, 100) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !test_support::SendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
      }
    }
  }

  const std::uint16_t m_brokerPort;
  UniqueFd m_listener;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_refused{0};
  std::thread m_accepting;
  std::vector<std::thread> m_relays;  // the accepting thread's until it has ended
};

// With a broker that speaks only 3.1.1 there is no no-local: the broker
// sends the bridge its own messages back, and the bridge knows them for
// its own.
TEST_F(MqttBridge, WithAnMqtt311BrokerNothingComesBackAsAnEcho) {
  Only311 proxy(1884, 1883);
  auto server = BridgedServer("mqtt://127.0.0.1:1884");
  EXPECT_EQ(server->CountInLog("mqtt: the broker does not speak MQTT 5; using 3.1.1"), 1u) << server->Log();
  EXPECT_NE(server->Log().find("(MQTT 3.1.1)"), std::string::npos) << server->Log();
  EXPECT_GE(proxy.refused(), 1);
  auto mqttSide = MosquittoClient("mosquitto_sub", broker, {"-t", "ens/#", "-v"});
  Client subscriber(kEnsPort);
  ASSERT_TRUE(subscriber.Subscribe("Out") && subscriber.Subscribe("In") && subscriber.Barrier());
  ASSERT_TRUE(WaitUntil([&] { return Exit(EnsTool("ens-pub", {"Out", "probe"})) == 0 &&
                                     mqttSide->WaitForLine("ens/Out probe", 300ms); }, 10s));
  while (subscriber.Receive(300ms)) {
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Exit(EnsTool("ens-pub", {"Out", std::to_string(i % 3)})), 0);
  // All at the broker, which has sent them back to the bridge too, ahead
  // of what it takes after them.
  ASSERT_TRUE(WaitUntil([&] {
    return Lines(*mqttSide, "ens/Out 0") + Lines(*mqttSide, "ens/Out 1") + Lines(*mqttSide, "ens/Out 2") == 100;
  }, 10s)) << mqttSide->Output();
  ASSERT_EQ(Exit(MosquittoClient("mosquitto_pub", broker, {"-t", "ens/In", "-m", "last"})), 0);
  int outs = 0;
  for (;;) {
    const auto update = subscriber.Receive();
    ASSERT_TRUE(update);
    if (ens::ReadText(update->eventName) == "In") break;
    ++outs;
  }
  // The broker sent each of ours back before the message that came after
  // them: none of them reached the subscriber a second time.
  EXPECT_EQ(outs, 100);
  EXPECT_FALSE(subscriber.Receive(300ms));
}

}  // namespace
}  // namespace ens_server::testing
