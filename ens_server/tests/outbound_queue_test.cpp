// The queue of what a connection has yet to be sent: every update in order
// up to the bound, the newest of each name past it or once told, and never
// a record changed once its first bytes are on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ens_server/outbound_queue.h"

namespace ens_server {
namespace {

// Outlives every record the tests make.
RecordPool& Pool() {
  static RecordPool pool;
  return pool;
}

RecordRef Update(const std::string& name, const std::string& value) {
  ens::EnsMessage record{};
  record.messageType = 3;
  ens::CopyText(record.eventName, name.c_str());
  ens::CopyText(record.eventValue, value.c_str());
  return Pool().Make(record);
}

// "name=value" of each record waiting, front first.
std::vector<std::string> Waiting(const OutboundQueue& queue) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    texts.push_back(ens::ReadText(queue[i].eventName) + "=" + ens::ReadText(queue[i].eventValue));
  }
  return texts;
}

struct QueueCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> pushes;
  std::size_t sentBefore;  // bytes sent after the first push
  std::vector<std::string> waiting;
  std::uint64_t merged;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class Conflation : public ::testing::TestWithParam<QueueCase> {};

TEST_P(Conflation, KeepsWhatTheCaseSays) {
  constexpr std::size_t kBound = 3;
  OutboundQueue queue;
  bool first = true;
  for (const auto& [name, value] : GetParam().pushes) {
    queue.Push(Update(name, value), kBound);
    if (first && GetParam().sentBefore > 0) queue.Consume(GetParam().sentBefore);
    first = false;
  }
  EXPECT_EQ(Waiting(queue), GetParam().waiting);
  EXPECT_EQ(queue.merged(), GetParam().merged);
  EXPECT_EQ(queue.conflating(), GetParam().pushes.size() > kBound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conflation,
    ::testing::Values(
        QueueCase{"UpToTheBoundEveryUpdateInOrder", {{"T", "1"}, {"H", "1"}, {"T", "2"}}, 0, {"T=1", "H=1", "T=2"}, 0},
        QueueCase{"PastItTheNewestOfEachNameWhereTheNameFirstCame",
                  {{"T", "1"}, {"H", "1"}, {"T", "2"}, {"T", "3"}, {"P", "1"}, {"H", "2"}},
                  0,
                  {"T=3", "H=2", "P=1"},
                  3},
        QueueCase{"ARecordPartlySentStaysWholeAndItsNameComesAgainAfter",
                  {{"T", "1"}, {"T", "2"}, {"T", "3"}, {"T", "4"}, {"T", "5"}},
                  10,
                  {"T=1", "T=5"},
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Conflation, LastsUntilToldAndSaysHowManyMerged) {
  OutboundQueue queue;
  for (int i = 0; i < 5; ++i) queue.Push(Update("T", std::to_string(i)), 2);
  ASSERT_TRUE(queue.conflating());
  EXPECT_EQ(queue.merged(), 4u) << "one of five delivered";
  EXPECT_EQ(queue.bytes(), 120u);
  queue.Consume(60);  // half the one record left
  EXPECT_EQ(queue.bytes(), 60u);
  queue.Consume(60);
  EXPECT_TRUE(queue.empty());
  // Emptied, it still keeps the newest of each name.
  queue.Push(Update("T", "x"), 2);
  queue.Push(Update("T", "y"), 2);
  EXPECT_EQ(Waiting(queue), (std::vector<std::string>{"T=y"}));
  EXPECT_EQ(queue.StopConflating(), 5u);
  EXPECT_FALSE(queue.conflating());
  // Afterwards every update waits again, in order.
  queue.Push(Update("T", "a"), 8);
  queue.Push(Update("T", "b"), 8);
  EXPECT_EQ(Waiting(queue), (std::vector<std::string>{"T=y", "T=a", "T=b"}));
}

TEST(Conflation, StartedWhenToldMergesWhatWaits) {
  OutboundQueue queue;
  for (const char* value : {"1", "2"}) {
    queue.Push(Update("T", value), 8);
    queue.Push(Update("H", value), 8);
  }
  queue.StartConflating();
  EXPECT_EQ(Waiting(queue), (std::vector<std::string>{"T=2", "H=2"}));
  EXPECT_EQ(queue.merged(), 2u);
}

std::string BytesOf(const RecordRef& record) {
  return std::string(reinterpret_cast<const char*>(record.get()), sizeof *record);
}

struct CopyCase {
  const char* name;
  std::size_t sentBefore;  // bytes of the first record already sent
  std::size_t capacity;
  std::size_t firstByte;   // of the three records laid end to end, where the copy starts
  std::size_t bytes;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyOut : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyOut, ContinuesWhereSendingStoppedAndCutsNoRecordButTheFirst) {
  OutboundQueue queue;
  const std::vector<RecordRef> records = {Update("T", "1"), Update("H", "2"), Update("P", "3")};
  for (const auto& record : records) queue.Push(record, 8);
  queue.Consume(GetParam().sentBefore);
  const std::string all = BytesOf(records[0]) + BytesOf(records[1]) + BytesOf(records[2]);
  std::string copied(GetParam().capacity, '\xAA');
  const std::size_t count = queue.CopyOut(copied.data(), copied.size());
  ASSERT_EQ(count, GetParam().bytes);
  EXPECT_EQ(copied.substr(0, count), all.substr(GetParam().firstByte, GetParam().bytes));
  EXPECT_EQ(copied.substr(count), std::string(GetParam().capacity - count, '\xAA')) << "wrote past what it reports";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyOut,
    ::testing::Values(CopyCase{"EverythingWhenItFits", 0, 400, 0, 360},
                      CopyCase{"FromInsideThePartlySentRecord", 10, 400, 10, 350},
                      CopyCase{"OnlyWholeRecordsAfterTheFirst", 0, 359, 0, 240},
                      CopyCase{"TheRestOfTheFirstWhenNoMoreFits", 130, 229, 130, 110},
                      CopyCase{"NothingWhenNotEvenTheFirstFits", 0, 119, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ens_server
