// The live view's own parts: names and values from any client as JSON
// strings, and the bounded state a watcher is given the changes of.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ens_server/json_text.h"
#include "ens_server/live_view_state.h"
#include "ens_server/tests/server_process.h"

namespace ens_server {
namespace {

// These tests compare JsonString and ParseNumber with fixed inputs, drive LiveViewState directly
// with made-up times, and end by reading the event stream of a real server. The state tests share
// one path: Merge takes in publishes and moves the version on, and RenderSince renders the names
// changed after a given version and reports the version it reached, which is the start of the next
// call. RenderCatchUp instead works from a held list and a cursor that the caller keeps between
// calls. Several expectations compare or search the rendered JSON as text, so the order and
// spelling of its fields count.
struct EscapeCase {
  const char* name;
  std::string bytes;
  std::string json;
};

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringTest, EscapesWhatJsonAndUtf8Need) { EXPECT_EQ(JsonString(GetParam().bytes), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Bytes, JsonStringTest,
    ::testing::Values(EscapeCase{"Plain", "TemperatureChange", R"("TemperatureChange")"},
                    EscapeCase{"Markup", "<img src=x onerror=alert(1)>", R"("<img src=x onerror=alert(1)>")"},
                    EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                    EscapeCase{"ControlBytes", "\x01\n\r\t\x1f\x7f", R"("\u0001\u000a\u000d\u0009\u001f\u007f")"},
                    EscapeCase{"SseFraming", "x\n\ndata: y", R"("x\u000a\u000adata: y")"},
                    EscapeCase{"Utf8Kept", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8c\xa1", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8c\xa1\""},
                    EscapeCase{"LoneContinuation", "a\x80z", R"("a\ufffdz")"},
                    EscapeCase{"Latin1Byte", "caf\xe9", R"("caf\ufffd")"},
                    EscapeCase{"Overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
                    EscapeCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                    EscapeCase{"PastU10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
                    EscapeCase{"CutShort", "\xe2\x82", R"("\ufffd\ufffd")"},
                    EscapeCase{"Empty", "", R"("")"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });


// All the names share one sender and one count, where count is how many publishes of the name a
// single Merge is told of. A name listed twice keeps its last value only.
NotedPublishes Publishes(std::vector<std::pair<std::string, std::string>> values, std::uint32_t count = 1) {
  NotedPublishes publishes;
  for (auto& [name, value] : values) publishes[name] = NotedPublish{value, test_support::Address("127.0.0.2", 40000), count};
  return publishes;
}

// The budget of 1 << 20 bytes is far more than these tests hold, so one call renders all that is
// newer than since.
std::string Since(const LiveViewState& state, std::uint64_t since, std::uint64_t* upTo = nullptr) {
  std::uint64_t reached = 0;
  std::string json = state.RenderSince(since, 1 << 20, &reached);
  if (upTo != nullptr) *upTo = reached;
  return json;
}

// "warm" is no number, so it changes value and time and counts as the third publish but adds no
// chart point. The rate stays 0 because Second() is never called.
TEST(LiveViewStateTest, OneNameAsJson) {
  LiveViewState state;
  state.Merge(Publishes({{"TemperatureChange", "42"}}), 1000);
  state.Merge(Publishes({{"TemperatureChange", "43.5"}}), 1100);
  state.Merge(Publishes({{"TemperatureChange", "warm"}}), 1200);
  EXPECT_EQ(Since(state, 0),
            R"([{"name":"TemperatureChange","value":"warm","sender":"127.0.0.2:40000","time":1200,"publishes":3,)"
            R"("rate":0,"allPoints":true,"points":[[1000,42],[1100,43.5]]}])");
}

// The second render of B carries only the point the watcher lacks, [1100,3], and says so with
// "allPoints":false, while "publishes" is still the total of 2.
TEST(LiveViewStateTest, AWatcherGetsOnlyWhatChangedSinceItsVersion) {
  LiveViewState state;
  state.Merge(Publishes({{"A", "1"}, {"B", "2"}}), 1000);
  std::uint64_t seen = 0;
  Since(state, 0, &seen);
  EXPECT_EQ(Since(state, seen), "[]");
  state.Merge(Publishes({{"B", "3"}}), 1100);
  EXPECT_EQ(Since(state, seen),
            R"([{"name":"B","value":"3","sender":"127.0.0.2:40000","time":1100,"publishes":2,"rate":0,)"
            R"("allPoints":false,"points":[[1100,3]]}])");
}

TEST(LiveViewStateTest, ALaggingWatcherGetsEachNameOnceInItsNewestState) {
  LiveViewState state;
  state.Merge(Publishes({{"A", "1"}}), 1000);
  std::uint64_t seen = 0;
  Since(state, 0, &seen);
  for (int i = 2; i <= 50; ++i) state.Merge(Publishes({{"A", std::to_string(i)}, {"B", "x"}}), 1000 + i);
  const std::string news = Since(state, seen);
  // The first and the last match are at the same place only if no second entry for the name
  // follows.
  EXPECT_EQ(news.find(R"("name":"A")"), news.rfind(R"("name":"A")"));
  EXPECT_EQ(news.find(R"("name":"B")"), news.rfind(R"("name":"B")"));
  EXPECT_NE(news.find(R"("value":"50")"), std::string::npos);
}

// All 100 names come from one Merge, yet a chunk must be able to stop between any two of them.
// With "v" giving no points, an entry is a little under 120 bytes, so the whole takes about a
// dozen chunks of 1000.
TEST(LiveViewStateTest, ChunksByBudgetCoverEveryNameOnce) {
  LiveViewState state;
  NotedPublishes publishes;
  for (int i = 0; i < 100; ++i) publishes["name-" + std::to_string(i)] = NotedPublish{"v", test_support::Address("127.0.0.2", 1), 1};
  state.Merge(publishes, 1000);
  std::uint64_t since = 0;
  std::string all;
  int chunks = 0;
  while (since < state.version()) {
    std::uint64_t upTo = 0;
    const std::string chunk = state.RenderSince(since, 1000, &upTo);
    // Without progress on each call the loop would never end.
    ASSERT_GT(upTo, since);
    // The budget may be overrun by an entry, so the bound leaves room for one more.
    EXPECT_LT(chunk.size(), 1200u);
    all += chunk;
    since = upTo;
    ++chunks;
  }
  EXPECT_GT(chunks, 5);
  for (int i = 0; i < 100; ++i) {
    // The closing quote keeps name-1 from matching name-10.
    const std::string key = "\"name\":\"name-" + std::to_string(i) + "\"";
    ASSERT_NE(all.find(key), std::string::npos) << key;
    EXPECT_EQ(all.find(key), all.rfind(key)) << key;
  }
}

// What a page keeps of the names in a JSON array as the state renders it:
// each name's chart points, replaced when "allPoints" is true, else added
// to, the newest kLiveViewChartPoints kept.
void Apply(const std::string& json, std::map<std::string, std::vector<std::string>>* held, std::vector<std::string>* order) {
  // A plain text scan is enough here because the names and values passed in hold no quotes,
  // brackets or braces. The offsets 9, 12 and 10 below are the lengths of the keys searched for,
  // up to where their content starts.
  for (std::size_t at = json.find("{\"name\":\""); at != std::string::npos; at = json.find("{\"name\":\"", at + 1)) {
    const std::size_t nameStart = at + 9;
    const std::string name = json.substr(nameStart, json.find('"', nameStart) - nameStart);
    const bool all = json.compare(json.find("\"allPoints\":", at) + 12, 4, "true") == 0;
    const std::size_t pointsStart = json.find("\"points\":[", at) + 10;
    // The outer array ends at the first "]}", as an inner point's bracket is followed by a comma
    // or another bracket. With no points the text is empty and the loop below adds nothing.
    const std::string points = json.substr(pointsStart, json.find("]}", pointsStart) - pointsStart);
    std::vector<std::string>& kept = (*held)[name];
    if (all) kept.clear();
    for (std::size_t p = points.find('['); p != std::string::npos; p = points.find('[', p + 1)) {
      kept.push_back(points.substr(p, points.find(']', p) - p + 1));
    }
    if (kept.size() > 60) kept.erase(kept.begin(), kept.end() - 60);
    if (order != nullptr) order->push_back(name);
  }
}

TEST(LiveViewStateTest, ACatchUpReachesEveryNameWhileEveryNameKeepsChangingAndEndsHoldingTheState) {
  LiveViewState state;
  // Numbering from 100 gives all names the same length. Each round adds one point to every name,
  // at time 1000 + round.
  const auto changeAll = [&state](int round) {
    NotedPublishes publishes;
    for (int i = 0; i < 100; ++i) {
      publishes["n-" + std::to_string(100 + i)] = NotedPublish{std::to_string(round), test_support::Address("127.0.0.2", 1), 1};
    }
    state.Merge(publishes, 1000 + round);
  };
  changeAll(0);
  // An empty list stands for a watcher that has been given nothing yet; it and the cursor must be
  // passed unchanged from one call to the next.
  std::vector<std::uint64_t> held;
  std::size_t cursor = 0;
  bool complete = false;
  std::map<std::string, std::vector<std::string>> page;
  std::vector<std::string> given;
  // Every name changes between any two chunks; in the order the names were
  // first seen, each still comes in a chunk's turn.
  int chunks = 0;
  for (int round = 1; page.size() < 100 && round <= 30; ++round, ++chunks) {
    const std::string chunk = state.RenderCatchUp(held, &cursor, 1000, &complete);
    // A name first given in a late round brings the points of all rounds before it, so entries
    // grow and the overrun may be larger than with plain names.
    EXPECT_LT(chunk.size(), 1600u);
    EXPECT_FALSE(complete);
    Apply(chunk, &page, &given);
    changeAll(round);
  }
  EXPECT_EQ(page.size(), 100u) << "in " << chunks << " chunks";
  EXPECT_EQ(given.size(), 100u) << "none given again before every name was given once";
  // Once the changes stop it ends, holding each name's points as a newcomer
  // is given them: none lost, none twice.
  for (int more = 0; !complete && more < 100; ++more) Apply(state.RenderCatchUp(held, &cursor, 1000, &complete), &page, nullptr);
  ASSERT_TRUE(complete);
  EXPECT_EQ(state.RenderCatchUp(held, &cursor, 1000, &complete), "[]");
  std::map<std::string, std::vector<std::string>> newcomer;
  Apply(Since(state, 0), &newcomer, nullptr);
  // At most 31 points per name exist, below the 60 that Apply keeps, so trimming can't hide a lost
  // or doubled point.
  EXPECT_EQ(page, newcomer);
}

TEST(LiveViewStateTest, AWatcherThatTookPartOfItsNewsCatchesUpOnTheRestOnly) {
  LiveViewState state;
  state.Merge(Publishes({{"A", "1"}}), 1000);
  state.Merge(Publishes({{"B", "1"}}), 1000);
  state.Merge(Publishes({{"C", "1"}}), 1000);
  std::uint64_t seen = 0;
  Since(state, 0, &seen);
  state.Merge(Publishes({{"B", "2"}}), 1100);
  state.Merge(Publishes({{"C", "2"}}), 1200);
  std::uint64_t upTo = 0;
  // Even a budget of 1 byte yields one whole entry, here B, which changed before C.
  EXPECT_EQ(state.RenderSince(seen, 1, &upTo).find(R"("name":"C")"), std::string::npos) << "one name a chunk";
  // HeldAfter turns the two versions into the per-name form RenderCatchUp needs: B counts as
  // given, C as still held at its old state.
  std::vector<std::uint64_t> held = state.HeldAfter(seen, upTo);
  std::size_t cursor = 0;
  bool complete = false;
  EXPECT_EQ(state.RenderCatchUp(held, &cursor, 1 << 20, &complete),
            R"([{"name":"C","value":"2","sender":"127.0.0.2:40000","time":1200,"publishes":2,"rate":0,)"
            R"("allPoints":false,"points":[[1200,2]]}])");
  EXPECT_TRUE(complete);
}

// The refused count is in publishes, not names: C arrives once with a count of 5 and adds 5. A
// full state still takes updates for the names it has.
TEST(LiveViewStateTest, NamesPastTheBoundAreCountedNotKept) {
  LiveViewState state(2);
  state.Merge(Publishes({{"A", "1"}, {"B", "1"}}), 1000);
  state.Merge(Publishes({{"C", "1"}}, 5), 1100);
  state.Merge(Publishes({{"A", "2"}}), 1200);
  EXPECT_EQ(state.names(), 2u);
  EXPECT_EQ(state.refused(), 5u);
  const std::string all = Since(state, 0);
  EXPECT_EQ(all.find(R"("name":"C")"), std::string::npos);
  EXPECT_NE(all.find(R"("name":"A","value":"2")"), std::string::npos);
}

// Points 1 to 100 go in with time equal to value, and the 60 from 41 to 100 remain.
TEST(LiveViewStateTest, AChartKeepsTheNewestPointsOnly) {
  LiveViewState state;
  for (int i = 1; i <= 100; ++i) state.Merge(Publishes({{"A", std::to_string(i)}}), i);
  const std::string all = Since(state, 0);
  EXPECT_NE(all.find(R"("points":[[41,41],[42,42],)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"([100,100]]})"), std::string::npos) << all;
  EXPECT_EQ(all.find("[40,40]"), std::string::npos);
}

// Ten publishes give a rate of 2, as an average over five seconds does, and five more seconds
// without any bring it back to 0.
TEST(LiveViewStateTest, TheRateIsTheLastSecondsPublishesPerSecond) {
  LiveViewState state;
  state.Merge(Publishes({{"A", "1"}}, 10), 1000);
  state.Second();
  std::string all = Since(state, 0);
  EXPECT_NE(all.find(R"("rate":2,)"), std::string::npos) << all;
  for (int i = 0; i < 5; ++i) state.Second();
  all = Since(state, 0);
  EXPECT_NE(all.find(R"("rate":0,)"), std::string::npos) << all;
}

// This decides which values become chart points. Spaces, trailing letters, hex, nan and inf are
// turned down, and so is 1e999, which is beyond the range of a double.
TEST(LiveViewStateTest, NumbersAreWholeFiniteValues) {
  double number = 0;
  for (const char* yes : {"42", "-3.5", "1e3", "0"}) EXPECT_TRUE(ParseNumber(yes, &number)) << yes;
  for (const char* no : {"", "42 ", " 42", "4x", "nan", "inf", "1e999", "0x10"}) {
    EXPECT_FALSE(ParseNumber(no, &number)) << no;
  }
}

using namespace ens_server::testing;

// A reader of /events, as a page reads it: each name's newest value, and
// the newest server state. Names and values in these tests need no escapes.
class ViewWatcher {
 public:
  explicit ViewWatcher(std::uint16_t port = 8080) : m_fd(ConnectToMetrics(port)) {
    const std::string request = "GET /events HTTP/1.0\r\n\r\n";
    if (m_fd.IsOpen() && !test_support::SendAll(m_fd.Get(), request.data(), request.size())) m_fd.Reset();
  }
  bool connected() const { return m_fd.IsOpen(); }

  // Reads until done() holds or the time is up; false then, or when the stream ends.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      pollfd ready{m_fd.Get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      char chunk[65536];
      const ssize_t n = ::recv(m_fd.Get(), chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      m_unread.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = m_unread.find('\n')) != std::string::npos; m_unread.erase(0, end + 1)) {
        Take(m_unread.substr(0, end));
      }
    }
    return true;
  }

  // Name -> newest value shown.
  const std::map<std::string, std::string>& values() const { return m_values; }
  // Every entry of the names shown, as the stream wrote it.
  const std::string& entries() const { return m_entries; }
  // A field of the newest server state ("names" -> "4096"), or "".
  std::string ServerField(const std::string& field) const {
    const std::string key = "\"" + field + "\":";
    const std::size_t at = m_server.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return m_server.substr(from, m_server.find_first_of(",}", from) - from);
  }

 private:
  void Take(const std::string& line) {
    if (line.starts_with("data: {")) {
      m_server = line;
      return;
    }
    if (!line.starts_with("data: [")) return;
    static const std::string kName = "{\"name\":\"", kValue = "\",\"value\":\"";
    for (std::size_t at = line.find(kName); at != std::string::npos; at = line.find(kName, at + 1)) {
      const std::size_t nameFrom = at + kName.size();
      const std::size_t nameEnd = line.find(kValue, nameFrom);
      const std::size_t valueFrom = nameEnd + kValue.size();
      const std::size_t entryEnd = line.find('}', valueFrom);
      m_values[line.substr(nameFrom, nameEnd - nameFrom)] = line.substr(valueFrom, line.find('"', valueFrom) - valueFrom);
      m_entries.append(line, at, entryEnd + 1 - at);
      m_entries += '\n';
    }
  }

  UniqueFd m_fd;
  std::string m_unread;
  std::map<std::string, std::string> m_values;
  std::string m_entries;
  std::string m_server;
};

// The real server on four threads: a burst of publishes on every thread,
// then silence. The view must show each name's last value, so every thread
// hands over its last publishes even when it goes idle right after them.
TEST(LiveViewOnThreads, EveryThreadsLastPublishReachesTheStream) {
  ServerProcess server({"--bind", "127.0.0.1", "--no-directory", "--threads", "4", "--http", "127.0.0.1:8080"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  std::vector<std::unique_ptr<Client>> publishers;
  for (int i = 0; i < 8; ++i) {
    publishers.push_back(std::make_unique<Client>());
    ASSERT_TRUE(publishers.back()->connected());
  }
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(publishers[i]->Publish("name-" + std::to_string(i), std::to_string(round)));
    }
  }
  for (auto& publisher : publishers) ASSERT_TRUE(publisher->Barrier());

  ViewWatcher watcher;
  ASSERT_TRUE(watcher.connected());
  const auto allShown = [&watcher] {
    for (int i = 0; i < 8; ++i) {
      const auto found = watcher.values().find("name-" + std::to_string(i));
      if (found == watcher.values().end() || found->second != "199") return false;
    }
    return true;
  };
  EXPECT_TRUE(watcher.ReadUntil(allShown, 10s)) << watcher.entries();
  EXPECT_NE(watcher.entries().find("\"publishes\":200,"), std::string::npos) << watcher.entries();
}

// The view keeps the first 4,096 names it sees, whichever thread sees them
// and however the threads' batches and the view's ticks fall: eight
// connections, two on each of four threads, each write 511 names at once
// and make a round trip (whose name is the 512th); once all are in, each
// writes 625 new names and its first ones again, in one write. The view
// shows exactly the first names, the first ones with their second values,
// and none of the later ones.
TEST(LiveViewOnThreads, TheFirstNamesSeenStayWhenABurstOnEveryThreadBringsMore) {
  ServerProcess server({"--bind", "127.0.0.1", "--no-directory", "--threads", "4", "--http", "127.0.0.1:8080"});
  ASSERT_TRUE(server.WaitForLog(kReady));
  constexpr int kConnections = 8;
  constexpr int kFirstEach = 4096 / kConnections - 1;  // and a Barrier's name
  constexpr int kLaterEach = 625;  // 5,000 later names in all
  std::vector<std::unique_ptr<Client>> publishers;
  for (int i = 0; i < kConnections; ++i) {
    publishers.push_back(std::make_unique<Client>(4000, ("127.0.3." + std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(publishers.back()->connected());
  }
  const auto name = [](const char* kind, int connection, int j) {
    return std::string(kind) + "-" + std::to_string(connection) + "-" + std::to_string(j);
  };
  const auto burst = [&](int connection, bool later) {
    std::vector<ens::EnsMessage> records;
    for (int j = 0; j < kFirstEach; ++j) {
      records.push_back(Record(ens::EnsMessageType::Publish, name("first", connection, j), later ? "2" : "1"));
    }
    for (int j = 0; later && j < kLaterEach; ++j) {
      records.push_back(Record(ens::EnsMessageType::Publish, name("later", connection, j), "1"));
    }
    return publishers[connection]->SendBytes(records.data(), records.size() * sizeof records[0]);
  };
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(burst(i, false));
  for (auto& publisher : publishers) ASSERT_TRUE(publisher->Barrier());
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(burst(i, true));
  for (auto& publisher : publishers) ASSERT_TRUE(publisher->Barrier());

  ViewWatcher watcher;
  ASSERT_TRUE(watcher.connected());
  std::size_t firstWithTheirSecondValue = 0;
  const bool settled = watcher.ReadUntil([&] {
    firstWithTheirSecondValue = 0;
    for (const auto& [shown, value] : watcher.values()) firstWithTheirSecondValue += shown.starts_with("first-") && value == "2";
    // The later names' publishes, and the second round trips'.
    return firstWithTheirSecondValue == 4088 && watcher.ServerField("publishesNotShown") == "5008";
  });
  EXPECT_TRUE(settled) << firstWithTheirSecondValue << " first names with their second value; "
                       << watcher.ServerField("publishesNotShown") << " publishes not shown";
  std::size_t later = 0, roundTrips = 0;
  for (const auto& [shown, value] : watcher.values()) {
    later += shown.starts_with("later-");
    roundTrips += shown.starts_with("barrier.") && shown.ends_with(".1");
  }
  EXPECT_EQ(later, 0u);
  EXPECT_EQ(roundTrips, 8u);
  EXPECT_EQ(watcher.values().size(), 4096u);
  EXPECT_EQ(watcher.ServerField("names"), "4096");
}

}  // namespace
}  // namespace ens_server
