// The durable state (--state-dir) on its own: what a stop and a start keep,
// its bounds, the replay guard's numbers, bad stores set aside and never
// deleted, a directory it cannot write, a full disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "ens_server/replay_guard.h"
#include "ens_server/retained_store.h"
#include "ens_server/state_store.h"
#include "ens_server/tests/server_process.h"
#include "ens_server/wall_clock.h"
#include "test_support/wait.h"

namespace ens_server::testing {
namespace {

namespace fs = std::filesystem;

// The address starts out zeroed, so two calls with the same arguments give the same bytes,
// sin_zero included. The port is given in host order and stored in network order, hence the
// ntohs() where a test reads it back.
sockaddr_in Sender(const char* ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr(ip);
  return address;
}

// Reads the file byte for byte. One that cannot be opened gives an empty string rather than a
// failure.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string StorePath(const TempDirectory& directory) { return directory.path() + "/state.sqlite"; }

// What a start of the server holds: the retained names, and the store.
struct Started {
  // Building one is a start, destroying it is a clean stop, so tests put each run in its own
  // block. The names must exist before Open() runs, as it fills them from the file. When the open
  // fails, store is null and error says why, which is why tests check store first.
  explicit Started(const std::string& directory, std::size_t maxNames = 100) : retained(maxNames) {
    StateStore::Opened opened = StateStore::Open(directory, &retained);
    store = std::move(opened.store);
    error = opened.error;
    setAside = opened.setAside;
  }
  // A missing name reads as "(none)", which keeps it apart from a name retained with an empty
  // value.
  std::string Value(const std::string& name) const {
    ens::EnsMessage update{};
    std::uint64_t sequence = 0;
    return retained.Find(name, &update, &sequence) ? ens::ReadText(update.eventValue) : "(none)";
  }
  // Declared before store on purpose: members are destroyed in reverse order, so the store goes
  // first, while the names it was opened with still exist.
  RetainedStore retained;
  std::unique_ptr<StateStore> store;
  std::string error, setAside;
};

TEST(StateStore, AStartServesWhatWasRetainedBeforeTheStopWithItsSenderAndTime) {
  TempDirectory directory;
  std::uint64_t keptAtMs = 0;
  {
    Started first(directory.path());
    ASSERT_TRUE(first.store) << first.error;
    EXPECT_EQ(first.retained.names(), 0u);
    first.retained.Keep("Door", ens::MakeUpdate("Door", "open", Sender("127.0.0.7", 4123)));
    // A thousand updates to one name leave one entry with the last value, "999". With Door and
    // Empty that makes the three names the second start must find.
    for (int i = 0; i < 1000; ++i) {
      first.retained.Keep("TemperatureChange",
                          ens::MakeUpdate("TemperatureChange", std::to_string(i).c_str(), Sender("127.0.0.8", 5000)));
    }
    first.retained.Keep("Empty", ens::MakeUpdate("Empty", "", Sender("127.0.0.9", 1)));
    ens::EnsMessage update{};
    std::uint64_t sequence = 0;
    // The time is noted before the stop, so the comparison after the restart shows that the
    // original time came back and not the time of loading.
    ASSERT_TRUE(first.retained.Find("Door", &update, &sequence, &keptAtMs));
  }  // a clean stop: the writer writes what is left
  Started second(directory.path());
  ASSERT_TRUE(second.store) << second.error;
  EXPECT_EQ(second.retained.names(), 3u);
  // Nothing has been kept since this start, so the count must already include what was loaded from
  // the file.
  EXPECT_EQ(second.store->storedNames(), 3u);
  EXPECT_EQ(second.Value("TemperatureChange"), "999");
  EXPECT_EQ(second.Value("Empty"), "");
  ens::EnsMessage door{};
  std::uint64_t sequence = 0, doorKeptAtMs = 0;
  ASSERT_TRUE(second.retained.Find("Door", &door, &sequence, &doorKeptAtMs));
  EXPECT_EQ(ens::ReadText(door.eventValue), "open");
  EXPECT_EQ(ens::ReadText(door.eventName), "Door");
  const sockaddr_in sender = ens::ReadSocketAddress(door.senderAddress);
  EXPECT_EQ(sender.sin_addr.s_addr, inet_addr("127.0.0.7"));
  EXPECT_EQ(ntohs(sender.sin_port), 4123);
  EXPECT_EQ(doorKeptAtMs, keptAtMs);
  const ens::EnsMessage published = ens::MakeUpdate("Door", "open", Sender("127.0.0.7", 4123));
  // Compares the whole record, so bytes after the end of each text must also come back as they
  // were published.
  EXPECT_EQ(std::memcmp(&door, &published, sizeof door), 0);
}

TEST(StateStore, WritesWhileRunningWithinAnIntervalAndCountsThem) {
  TempDirectory directory;
  Started running(directory.path());
  ASSERT_TRUE(running.store) << running.error;
  // Zero means no write yet: opening a fresh directory does not count as one.
  EXPECT_EQ(running.store->lastWriteMs(), 0u);
  running.retained.Keep("Door", ens::MakeUpdate("Door", "shut", Sender("127.0.0.7", 1)));
  ASSERT_TRUE(test_support::WaitUntil([&] { return running.store->storedNames() == 1; }, 5s));
  EXPECT_GT(running.store->lastWriteMs(), 0u);
  EXPECT_EQ(running.store->writeErrors(), 0u);
  // Another reader sees it while the server runs: what a backup reads.
  sqlite3* opened = nullptr;
  // SQLite can hand back a handle even when the open fails, and it still has to be closed. So the
  // handle goes into Database before the status is asserted, as a failed ASSERT leaves the test at
  // once.
  const int status = sqlite3_open_v2(StorePath(directory).c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  const Database reader(opened);
  ASSERT_EQ(status, SQLITE_OK);
  sqlite3_stmt* prepared = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT value FROM retained WHERE name = 'Door'", -1, &prepared, nullptr),
            SQLITE_OK);
  // Declared after the reader, so it is destroyed before it: a statement has to be finalized
  // before its connection closes.
  const Statement row(prepared);
  ASSERT_EQ(sqlite3_step(row.get()), SQLITE_ROW);
  // A blob has no terminating zero, so its length comes from sqlite3_column_bytes().
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_blob(row.get(), 0)),
                        sqlite3_column_bytes(row.get(), 0)),
            "shut");
}

TEST(StateStore, MaxRetainedBoundsWhatALaterStartLoadsAndKeeps) {
  TempDirectory directory;
  {
    Started first(directory.path(), 10);
    for (int i = 0; i < 12; ++i) {  // the last two refused: the store is full
      const std::string name = "n" + std::to_string(i);
      first.retained.Keep(name, ens::MakeUpdate(name.c_str(), "v", Sender("127.0.0.2", 1)));
    }
  }
  {
    Started second(directory.path(), 10);
    EXPECT_EQ(second.retained.names(), 10u);
    EXPECT_EQ(second.Value("n10"), "(none)");
    // The newest first: n9 kept last of those the store took.
    second.retained.Keep("n9", ens::MakeUpdate("n9", "newer", Sender("127.0.0.2", 1)));
  }
  // A lower bound than the file holds: of ten names the four newest are loaded. n9 was updated
  // last, so it must be among them, and the rest are dropped from the file too.
  Started smaller(directory.path(), 4);
  EXPECT_EQ(smaller.retained.names(), 4u);
  EXPECT_EQ(smaller.store->storedNames(), 4u);
  EXPECT_EQ(smaller.Value("n9"), "newer");
  Started again(directory.path(), 10);  // those past the bound are gone for good
  EXPECT_EQ(again.retained.names(), 4u);
}

TEST(StateStore, TheReplayGuardsNumbersOutlastARestartUntilTheyAreStale) {
  TempDirectory directory;
  const ServerId talker{1, 2, 3, 4, 5, 6, 7, 8}, quiet{8, 7, 6, 5, 4, 3, 2, 1};
  const std::uint64_t now = WallClockMs();
  const std::uint64_t longAgo = now - 11 * 60 * 1000;  // past twice the freshness
  {
    // No retained names are passed: the store is opened for the replay guard alone.
    StateStore::Opened opened = StateStore::Open(directory.path(), nullptr);
    ASSERT_TRUE(opened.store) << opened.error;
    ReplayGuard guard(opened.store.get());
    for (std::uint64_t sequence = 1; sequence <= 50; ++sequence) {
      ASSERT_EQ(guard.Admit(talker, "ux", sequence, now, now).verdict, ReplayGuard::Verdict::New);
    }
    // Goes straight to the store, past the guard, to leave a stream whose last number is 11
    // minutes old.
    opened.store->Remember({quiet, "ux", 9, longAgo});
  }
  StateStore::Opened opened = StateStore::Open(directory.path(), nullptr);
  ASSERT_TRUE(opened.store) << opened.error;
  ReplayGuard guard(opened.store.get());
  EXPECT_EQ(guard.streams(), 1u);  // the quiet one forgotten
  // The last number admitted was 50, so 50 again is a replay, while 3 is merely behind it. Each
  // stream counts for itself, so 3 is new on "uy".
  EXPECT_EQ(guard.Admit(talker, "ux", 50, now, now).verdict, ReplayGuard::Verdict::Replayed);
  EXPECT_EQ(guard.Admit(talker, "ux", 3, now, now).verdict, ReplayGuard::Verdict::OutOfOrder);
  EXPECT_EQ(guard.Admit(talker, "uy", 3, now, now).verdict, ReplayGuard::Verdict::New) << "another stream";
  EXPECT_EQ(guard.Admit(talker, "ux", 51, now, now).verdict, ReplayGuard::Verdict::New);
  // With the stored 9 still remembered, 2 would be behind it. New shows that the stale number was
  // dropped.
  EXPECT_EQ(guard.Admit(quiet, "ux", 2, now, now).verdict, ReplayGuard::Verdict::New);
}

TEST(StateStore, TheFileStaysBoundedUnderUpdatesToTheSameNames) {
  TempDirectory directory;
  Started running(directory.path(), 1000);
  // Each round gives the same 1000 names a new value. The bound is 1000 too, so no name is refused
  // and the table has no reason to gain rows.
  auto flood = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 1000; ++i) {
        const std::string name = "sensor" + std::to_string(i);
        running.retained.Keep(name, ens::MakeUpdate(name.c_str(), std::to_string(round).c_str(), Sender("127.0.0.2", 1)));
      }
    }
  };
  flood(1);
  ASSERT_TRUE(test_support::WaitUntil([&] { return running.store->storedNames() == 1000; }, 5s));
  std::uintmax_t before = 0;
  // The journal counts as well: while the store is open, recent writes may be in the -wal file and
  // not yet in the main one.
  for (const char* file : {"", "-wal"}) before += fs::file_size(StorePath(directory) + file);
  const std::uint64_t wrote = running.store->lastWriteMs();
  // Spread over many writes.
  for (int i = 0; i < 20; ++i) {
    flood(50);
    // Read after the flood, so the wait ends with a write later than this batch. Without it the
    // updates could pile up in memory and reach the file in a few writes, and the 20 batches of
    // 50,000 updates would prove little.
    const std::uint64_t last = running.store->lastWriteMs();
    ASSERT_TRUE(test_support::WaitUntil([&] { return running.store->lastWriteMs() > last; }, 5s));
  }
  EXPECT_GT(running.store->lastWriteMs(), wrote);
  std::uintmax_t after = 0;
  for (const char* file : {"", "-wal"}) after += fs::file_size(StorePath(directory) + file);
  // The journal is cut back to 4 MiB after a checkpoint; the table itself
  // does not grow.
  EXPECT_LT(after, before + (4u << 20)) << "before " << before << " after " << after;
}

// A bad store: how to make it, from a good one at `path`.
struct BadStore {
  // Becomes the test's name suffix, so it must be unique and made of letters and digits.
  const char* what;
  // Runs between two starts, when no store has the file open.
  void (*make)(const std::string& path);
  bool keepsBytes;  // the bytes set aside are the bad file's
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void SetPragma(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

const BadStore kBadStores[] = {
    {"Garbage", [](const std::string& path) { WriteBytes(path, std::string(8192, 'x')); }, true},
    {"Truncated",
     [](const std::string& path) {
       // Leaving WAL mode first folds the journal into the main file, so the cut hits the file
       // that holds all the data.
       SetPragma(path, "PRAGMA journal_mode=DELETE");
       fs::resize_file(path, fs::file_size(path) / 2);
     },
     true},
    {"AnotherFormatVersion", [](const std::string& path) { SetPragma(path, "PRAGMA user_version=3"); }, true},
    {"TheFormatBeforeStreams", [](const std::string& path) { SetPragma(path, "PRAGMA user_version=1"); }, true},
    {"AnotherProgramsDatabase",
     [](const std::string& path) {
       fs::remove(path);
       SetPragma(path, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')");
     },
     true},
    {"AnEmptyDatabaseCutShort",  // no tables, and a header that promises a page it lacks
     [](const std::string& path) {
       fs::remove(path);
       SetPragma(path, "CREATE TABLE gone (x); DROP TABLE gone");
       // Keeps SQLite's 100-byte header but ends inside the first page, as a page has at least 512
       // bytes.
       fs::resize_file(path, 144);
     },
     true},
    {"OursWithATriggerAdded",
     [](const std::string& path) {
       SetPragma(path, "CREATE TRIGGER refuse BEFORE INSERT ON retained BEGIN SELECT RAISE(FAIL, 'no'); END");
     },
     true},
    {"ADirectory",
     [](const std::string& path) {
       fs::remove(path);
       fs::create_directory(path);
       // A file inside shows that the directory is moved whole, with its contents.
       WriteBytes(path + "/inside", "kept");
     },
     false},
    {"AFifo",
     [](const std::string& path) {
       // Opening a FIFO for reading normally blocks until a writer comes, so this case also shows
       // that the start does not hang on one.
       fs::remove(path);
       ::mkfifo(path.c_str(), 0600);
     },
     false},
};

class BadStoreTest : public ::testing::TestWithParam<BadStore> {};

TEST_P(BadStoreTest, IsSetAsideBesideTheStoreNeverDeletedAndTheServerStartsEmpty) {
  TempDirectory directory;
  const std::string path = StorePath(directory);
  {
    Started first(directory.path());
    ASSERT_TRUE(first.store) << first.error;
    first.retained.Keep("Door", ens::MakeUpdate("Door", "open", Sender("127.0.0.7", 1)));
  }
  GetParam().make(path);
  // Taken after the damage and before the next start, to compare with what is set aside. A
  // directory has no bytes to read and a FIFO would block, so those two are compared by type.
  const std::string bad = GetParam().keepsBytes ? Bytes(path) : "";
  const auto type = fs::symlink_status(path).type();
  {
    Started second(directory.path());
    ASSERT_TRUE(second.store) << second.error;
    EXPECT_EQ(second.retained.names(), 0u);
    ASSERT_FALSE(second.setAside.empty());
    // The name goes on with a UTC time stamp, and the 2 is the first digit of its year.
    EXPECT_EQ(second.setAside.rfind(path + ".bad-2", 0), 0u) << second.setAside;
    EXPECT_EQ(fs::symlink_status(second.setAside).type(), type);
    if (GetParam().keepsBytes) {
      EXPECT_EQ(Bytes(second.setAside), bad);
    }
    if (type == fs::file_type::directory) {
      EXPECT_EQ(Bytes(second.setAside + "/inside"), "kept");
    }
    // Kept in the replacement store, so the third start can show that it is written to and loads
    // without being set aside again.
    second.retained.Keep("Door", ens::MakeUpdate("Door", "shut", Sender("127.0.0.7", 1)));
  }
  // The new store is a good one.
  Started third(directory.path());
  EXPECT_TRUE(third.setAside.empty());
  EXPECT_EQ(third.Value("Door"), "shut");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStoreTest, ::testing::ValuesIn(kBadStores),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(StateStore, ADirectoryItCannotWriteIsNamedInTheError) {
  TempFile file("not a directory");
  // A regular file in the directory's place, a folder that cannot be created under /proc, and a
  // path that leads through a regular file.
  for (const std::string& directory : {file.path(), std::string("/proc/self/state"), file.path() + "/state"}) {
    StateStore::Opened opened = StateStore::Open(directory, nullptr);
    EXPECT_FALSE(opened.store) << directory;
    EXPECT_NE(opened.error.find(directory), std::string::npos) << opened.error;
  }
}

TEST(StateStoreOnAFullDisk, ServingGoesOnFromMemoryWritesAreRetriedAndTheStoreCatchesUp) {
  // Declared before the store, so the store is closed before the file system goes away.
  SmallFileSystem disk("512k");
  Started running(disk.path(), 200);
  ASSERT_TRUE(running.store) << running.error;
  // Filled after the open, so the start succeeds and it is the later writes that fail.
  disk.Fill();
  for (int i = 0; i < 100; ++i) {
    // Long names and values, about 8.5 kB over the 100 entries, so that they need room the full
    // disk does not have.
    const std::string name = "name" + std::to_string(i) + std::string(40, 'x');
    running.retained.Keep(name, ens::MakeUpdate(name.c_str(), std::string(40, 'v').c_str(), Sender("127.0.0.2", 1)));
  }
  // A second error shows that the write was tried again after the first failure.
  ASSERT_TRUE(test_support::WaitUntil([&] { return running.store->writeErrors() >= 2; }, 10s));
  EXPECT_LT(running.store->storedNames(), 100u);
  EXPECT_EQ(running.retained.names(), 100u);
  // Added while writes are failing, so the store has to catch up on 101 names: the first 100 and
  // this one.
  running.retained.Keep("late", ens::MakeUpdate("late", "1", Sender("127.0.0.2", 1)));
  disk.Free();
  ASSERT_TRUE(test_support::WaitUntil([&] { return running.store->storedNames() == 101; }, 10s));
  // Read now because the next line destroys the store. That closes it before another start opens
  // the same directory.
  const std::uint64_t errors = running.store->writeErrors();
  running.store.reset();
  EXPECT_GE(errors, 2u);
  Started again(disk.path(), 200);
  EXPECT_EQ(again.retained.names(), 101u);
  EXPECT_EQ(again.Value("late"), "1");
}

}  // namespace
}  // namespace ens_server::testing
