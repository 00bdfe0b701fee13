// --state-dir against the real server: a clean stop keeps every retained
// value, a SIGKILL in the middle of a flood loses at most the last second
// and never tears a value, a bad store is set aside and the server starts
// empty, a directory it cannot write stops the start with status 73.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ens_server/tests/server_process.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

namespace fs = std::filesystem;

// Each name's value after a start: what subscribing to it gives at once.
std::map<std::string, std::string> Retained(const std::vector<std::string>& names, const char* from = "127.0.0.3") {
  Client subscriber(4000, from);
  for (const std::string& name : names) EXPECT_TRUE(subscriber.Subscribe(name));
  EXPECT_TRUE(subscriber.Barrier());
  std::map<std::string, std::string> values;
  while (auto record = subscriber.Receive(300ms)) {
    values[ens::ReadText(record->eventName)] = ens::ReadText(record->eventValue);
  }
  return values;
}

std::vector<std::string> Names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("sensor-" + std::to_string(i));
  return names;
}

class StateDir : public ::testing::TestWithParam<const char*> {
 protected:
  std::vector<std::string> Arguments() const {
    return {"--retain", "--state-dir", m_directory.path(), "--threads", GetParam()};
  }
  TempDirectory m_directory;
};

TEST_P(StateDir, ACleanStopKeepsEveryRetainedValueWithItsSender) {
  const std::vector<std::string> names = Names(1000);
  sockaddr_in publisherAddress{};
  {
    std::vector<std::string> arguments = Arguments();
    arguments.insert(arguments.end(), {"--metrics", "127.0.0.1:9100"});
    ServerProcess server(arguments);
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    Client publisher(4000, "127.0.0.7");
    publisherAddress = publisher.localAddress();
    for (int round = 0; round < 3; ++round) {
      for (const std::string& name : names) ASSERT_TRUE(publisher.Publish(name, name + "=" + std::to_string(round)));
    }
    ASSERT_TRUE(publisher.Barrier());
    // Written while it runs, and said so.
    const MetricSamples samples = ScrapeUntil([](const MetricSamples& now) {
      return SampleValue(now, "ens_state_stored_names") >= 1000 && SampleValue(now, "ens_state_last_write_seconds") > 0;
    });
    EXPECT_GE(SampleValue(samples, "ens_state_stored_names"), 1000);
    EXPECT_EQ(SampleValue(samples, "ens_state_write_errors_total"), 0);
    EXPECT_NEAR(SampleValue(samples, "ens_state_last_write_seconds"), static_cast<double>(std::time(nullptr)), 10);
    // The last round's values, some of them still unwritten at the stop.
    for (const std::string& name : names) ASSERT_TRUE(publisher.Publish(name, name + "=3"));
    ASSERT_TRUE(publisher.Barrier());
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
  }
  ServerProcess server(Arguments());
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  const auto values = Retained(names);
  ASSERT_EQ(values.size(), names.size());
  for (const std::string& name : names) EXPECT_EQ(values.at(name), name + "=3");

  Client subscriber(4000, "127.0.0.4");
  ASSERT_TRUE(subscriber.Subscribe("sensor-7"));
  const auto record = subscriber.Receive();
  ASSERT_TRUE(record);
  const sockaddr_in sender = ens::ReadSocketAddress(record->senderAddress);
  EXPECT_EQ(sender.sin_addr.s_addr, inet_addr("127.0.0.7"));
  EXPECT_EQ(sender.sin_port, publisherAddress.sin_port);
}

// The publisher's side of a flood: each name's values count up, and what the
// server has surely handled (a barrier came back) is noted with the time.
struct Flood {
  static constexpr int kNames = 200;
  static std::string Value(int name, std::uint64_t k) { return std::to_string(k) + "/" + std::to_string(name); }

  void Run(std::uint64_t firstK) {
    Client publisher(4000, "127.0.0.7");
    for (std::uint64_t k = firstK; !stop; ++k) {
      for (int name = 0; name < kNames; ++name) {
        if (!publisher.Publish("sensor-" + std::to_string(name), Value(name, k))) return;
      }
      if (!publisher.Barrier(2s)) return;
      confirmed.push_back({Clock::now(), k});
      last = k;
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> last{0};
  std::vector<std::pair<Clock::time_point, std::uint64_t>> confirmed;  // the flood's thread's until it ends
};

TEST_P(StateDir, AKillInTheMiddleOfAFloodLosesAtMostTheLastSecondAndTearsNoValue) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfterMs(200, 1500);
  const std::vector<std::string> names = Names(Flood::kNames);
  std::uint64_t nextK = 1;
  std::uint64_t floor = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess server(Arguments());
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    ASSERT_EQ(server.CountInLog("set aside"), 0u) << server.Log();
    if (round > 0) {
      // What the last kill left: for every name one value published for it,
      // whole, at least as new as the last one handled a second before it
      // (or before an earlier kill). None is missing once a round was.
      const auto values = Retained(names);
      if (floor > 0) {
        ASSERT_EQ(values.size(), names.size());
      }
      for (int name = 0; name < Flood::kNames; ++name) {
        const auto found = values.find(names[name]);
        if (found == values.end()) continue;
        const std::string& value = found->second;
        const auto slash = value.find('/');
        ASSERT_NE(slash, std::string::npos) << value;
        const std::uint64_t k = std::stoull(value.substr(0, slash));
        EXPECT_EQ(value, Flood::Value(name, k));
        EXPECT_LT(k, nextK) << "never published";
        EXPECT_GE(k, floor) << "older than a second before the kill";
      }
    }
    Flood flood;
    std::thread publisher([&] { flood.Run(nextK); });
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    ::kill(server.pid(), SIGKILL);
    const auto killedAt = Clock::now();
    flood.stop = true;
    publisher.join();
    EXPECT_EQ(server.Stop(SIGKILL), -1);
    // The newest round the server had handled a second before the kill;
    // a kill too soon after the start leaves what the last one did.
    for (const auto& [at, k] : flood.confirmed) {
      if (at <= killedAt - 1s) floor = std::max(floor, k);
    }
    // A round past any the kill could have cut short.
    nextK = std::max(nextK, flood.last.load()) + 2;
  }
  EXPECT_GT(floor, 0u) << "no kill came a second after a round was handled: nothing was held to the promise";
}

INSTANTIATE_TEST_SUITE_P(Threads, StateDir, ::testing::Values("1", "4"));

TEST(StateDirOnAFullDisk, ServesFromMemoryWarnsOnceRetriesAndCatchesUpOnceThereIsRoom) {
  SmallFileSystem disk("1m");
  const std::vector<std::string> arguments = {"--retain", "--state-dir", disk.path(), "--metrics", "127.0.0.1:9100"};
  const std::vector<std::string> names = Names(300);
  {
    ServerProcess server(arguments);
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    disk.Fill();
    Client publisher(4000, "127.0.0.7");
    for (const std::string& name : names) ASSERT_TRUE(publisher.Publish(name, name + std::string(30, '=')));
    ASSERT_TRUE(publisher.Barrier());
    // Three failed writes: a second apart, one warning.
    MetricSamples samples =
        ScrapeUntil([](const MetricSamples& now) { return SampleValue(now, "ens_state_write_errors_total") >= 3; });
    ASSERT_GE(SampleValue(samples, "ens_state_write_errors_total"), 3) << server.Log();
    EXPECT_LT(SampleValue(samples, "ens_state_stored_names"), 300);
    EXPECT_EQ(server.CountInLog("state.sqlite: database or disk is full; serving from memory, retrying each second"),
              1u)
        << server.Log();
    // Served from memory meanwhile.
    EXPECT_EQ(Retained({"sensor-7"}), (std::map<std::string, std::string>{{"sensor-7", "sensor-7" + std::string(30, '=')}}));

    disk.Free();
    samples = ScrapeUntil([](const MetricSamples& now) { return SampleValue(now, "ens_state_stored_names") >= 300; });
    EXPECT_GE(SampleValue(samples, "ens_state_stored_names"), 300) << server.Log();
    EXPECT_TRUE(server.WaitForLog("written again: the store has caught up")) << server.Log();
    // SIGKILL: only what the store caught up on comes back.
    EXPECT_EQ(server.Stop(SIGKILL), -1);
  }
  ServerProcess server({"--retain", "--state-dir", disk.path()});
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  const auto values = Retained(names);
  ASSERT_EQ(values.size(), names.size());
  for (const std::string& name : names) EXPECT_EQ(values.at(name), name + std::string(30, '='));
}

// What README.Debian's `sqlite3 FILE ".backup COPY"` does: SQLite's online
// backup, while the server writes.
bool BackUp(const std::string& from, const std::string& to) {
  sqlite3* source = nullptr;
  sqlite3* copy = nullptr;
  bool done = sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open(to.c_str(), &copy) == SQLITE_OK;
  if (done) {
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    done = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    sqlite3_backup_finish(backup);
  }
  sqlite3_close(copy);
  sqlite3_close(source);
  return done;
}

TEST(StateDirBackup, ACopyTakenWhileTheServerWritesIsAStoreAServerStartsFrom) {
  TempDirectory live, copy;
  const std::vector<std::string> names = Names(Flood::kNames);
  std::uint64_t copiedAfter = 0;
  {
    ServerProcess server({"--retain", "--state-dir", live.path()});
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    Flood flood;
    std::thread publisher([&] { flood.Run(1); });
    ASSERT_TRUE(test_support::WaitUntil([&] { return flood.last >= 20; }, 10s));
    // Rounds handled a second before the copy are in it.
    const auto before = Clock::now();
    const std::uint64_t handled = flood.last;
    ASSERT_TRUE(test_support::WaitUntil([&] { return Clock::now() - before >= 1s; }, 2s));
    ASSERT_TRUE(BackUp(live.path() + "/state.sqlite", copy.path() + "/state.sqlite"));
    copiedAfter = handled;
    flood.stop = true;
    publisher.join();
  }
  ServerProcess server({"--retain", "--state-dir", copy.path()});
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  EXPECT_EQ(server.CountInLog("set aside"), 0u) << server.Log();
  const auto values = Retained(names);
  ASSERT_EQ(values.size(), names.size());
  for (int name = 0; name < Flood::kNames; ++name) {
    const std::string& value = values.at(names[name]);
    const std::uint64_t k = std::stoull(value.substr(0, value.find('/')));
    EXPECT_EQ(value, Flood::Value(name, k));
    EXPECT_GE(k, copiedAfter);
  }
}

// A bad store: what is put in place of DIR/state.sqlite, and the reason
// the log gives.
struct BadStore {
  const char* what;
  void (*make)(const std::string& path);
  const char* reason;
};

const BadStore kBadStores[] = {
    {"Garbage", [](const std::string& path) { std::ofstream(path) << std::string(4096, '#'); },
     "(file is not a database)"},
    {"Truncated", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); },
     "(database disk image is malformed)"},
    {"AnotherFormatVersion",
     [](const std::string& path) {
       // The format version is the 32-bit big-endian word at byte 60.
       std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
       file.seekp(60);
       file.write("\0\0\0\x09", 4);
     },
     "(format version 9, this server reads 2)"},
    {"ADirectory",
     [](const std::string& path) {
       fs::remove(path);
       fs::create_directory(path);
     },
     "(not a regular file)"},
};

class BadStateStore : public ::testing::TestWithParam<BadStore> {};

TEST_P(BadStateStore, IsSetAsideWithAWarningNamingBothAndTheServerStartsEmpty) {
  TempDirectory directory;
  const std::string path = directory.path() + "/state.sqlite";
  const std::vector<std::string> arguments = {"--retain", "--state-dir", directory.path()};
  {
    ServerProcess server(arguments);
    ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
    Client publisher;
    ASSERT_TRUE(publisher.Publish("Door", "open"));
    ASSERT_TRUE(publisher.Barrier());
    ASSERT_EQ(server.Stop(SIGTERM), 0);
  }
  // Once stopped, the store is one file: its journal is gone.
  ASSERT_FALSE(fs::exists(path + "-wal"));
  GetParam().make(path);
  ServerProcess server(arguments);
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  const std::string log = server.Log();
  const std::string warning = path + " is no usable store " + GetParam().reason + ": set aside as " + path + ".bad-";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  std::string aside;
  for (const auto& entry : fs::directory_iterator(directory.path())) {
    // state.sqlite.bad-YYYYMMDDTHHMMSSZ, beside its journal's companions
    const std::string name = entry.path().filename();
    if (name.rfind("state.sqlite.bad-", 0) == 0 && name.size() == 33) aside = entry.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_NE(log.find(aside + "; starting with an empty store"), std::string::npos) << log;
  EXPECT_EQ(Retained({"Door"}), (std::map<std::string, std::string>{}));
  Client publisher;
  ASSERT_TRUE(publisher.Publish("Door", "shut"));
  EXPECT_EQ(Retained({"Door"}), (std::map<std::string, std::string>{{"Door", "shut"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStateStore, ::testing::ValuesIn(kBadStores),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(StateDirUnwritable, StopsTheStartWithStatus73NamingIt) {
  TempFile file("a file, not a directory");
  TempDirectory owned;  // root's, mode 0700: nobody else may write it
  ::chmod(owned.path().c_str(), 0755);
  struct Case {
    std::string directory;
    std::vector<std::string> wrapper;
  };
  const Case cases[] = {
      {file.path(), {}},
      {"/proc/self/ens-state", {}},
      {owned.path(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}},
  };
  for (const Case& c : cases) {
    ServerProcess server({"--retain", "--state-dir", c.directory}, c.wrapper);
    EXPECT_TRUE(server.WaitForLog("cannot ")) << server.Log();
    EXPECT_EQ(server.Stop(0), 73) << server.Log();
    EXPECT_NE(server.Log().find(c.directory + ": "), std::string::npos) << server.Log();
    EXPECT_EQ(server.CountInLog("ready"), 0u);
  }
}

}  // namespace
}  // namespace ens_server::testing
