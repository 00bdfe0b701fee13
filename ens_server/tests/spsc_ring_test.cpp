// The ring between two event-loop threads: every item arrives once, in
// order, and a full ring refuses rather than overwrites. Two real threads;
// under ThreadSanitizer this also checks the ring's memory ordering.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ens_server/spsc_ring.h"

namespace ens_server {
namespace {

TEST(SpscRingTest, AFullRingRefusesAndKeepsTheItem) {
  SpscRing<std::unique_ptr<int>> ring(3);  // rounded up to 4
  ASSERT_EQ(ring.capacity(), 4u);
  for (int i = 0; i < 4; ++i) {
    auto item = std::make_unique<int>(i);
    ASSERT_TRUE(ring.TryPush(item));
    EXPECT_EQ(item, nullptr);
  }
  auto extra = std::make_unique<int>(4);
  EXPECT_FALSE(ring.TryPush(extra));
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(*extra, 4);

  std::vector<int> seen;
  EXPECT_EQ(ring.Drain([&](std::unique_ptr<int>&& item) { seen.push_back(*item); }), 4u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(ring.TryPush(extra));
  EXPECT_EQ(ring.Drain([&](std::unique_ptr<int>&& item) { seen.push_back(*item); }), 1u);
  EXPECT_EQ(seen.back(), 4);
}

TEST(SpscRingTest, EveryItemCrossesOnceInOrderBetweenTwoThreads) {
  constexpr std::uint64_t kItems = 200000;
  SpscRing<std::shared_ptr<const std::uint64_t>> ring(64);  // small, so it fills often
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kItems; ++i) {
      auto item = std::make_shared<const std::uint64_t>(i);
      while (!ring.TryPush(item)) std::this_thread::yield();
    }
  });
  std::uint64_t next = 0;
  bool inOrder = true;
  while (next < kItems) {
    if (ring.Drain([&](std::shared_ptr<const std::uint64_t>&& item) {
          inOrder = inOrder && *item == next;
          ++next;
        }) == 0) {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, kItems);
  EXPECT_EQ(ring.Drain([](std::shared_ptr<const std::uint64_t>&&) {}), 0u);
}

}  // namespace
}  // namespace ens_server
