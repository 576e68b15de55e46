#include "internal/base/sharded_map.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace tolvane::base {
namespace {

using Map = ShardedMap<int>;

std::string key(int i) { return "k" + std::to_string(i); }

void add(Map& m, int i) {
  auto& shard = m.For(key(i));
  std::lock_guard lock(shard.mu);
  shard.TryEmplace(key(i), i);
}

bool has(Map& m, int i) {
  auto& shard = m.For(key(i));
  std::lock_guard lock(shard.mu);
  return shard.Find(key(i)) != nullptr;
}

// Filled far past its capacity, a map holds exactly its capacity: the shards'
// parts add up to it, whatever the split. Every key among the last
// kMinShardCapacity added is still there (fewer than a shard's part came
// after it), and the first ones are gone.
TEST(ShardedMap, BoundedMapHoldsExactlyItsCapacityAndKeepsTheNewest) {
  struct Case {
    size_t capacity;
    size_t shards;
  };
  constexpr Case kCases[] = {
      {1, 1}, {7, 1}, {511, 1}, {512, 2}, {1000, 3}, {16384, 64}, {20000, 64},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    Map m(c.capacity);
    EXPECT_EQ(m.ShardCount(), c.shards);
    const int n = static_cast<int>(c.capacity) * 3 + 5000;
    for (int i = 0; i < n; ++i) add(m, i);
    EXPECT_EQ(m.Size(), c.capacity);
    const int recent = static_cast<int>(std::min(c.capacity, Map::kMinShardCapacity));
    for (int i = n - recent; i < n; ++i) ASSERT_TRUE(has(m, i)) << key(i);
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(has(m, i)) << key(i);
  }
}

TEST(ShardedMap, UnboundedMapKeepsEverything) {
  Map m;
  EXPECT_EQ(m.ShardCount(), Map::kMaxShards);
  for (int i = 0; i < 50000; ++i) add(m, i);
  EXPECT_EQ(m.Size(), 50000u);
  EXPECT_TRUE(has(m, 0));
}

// The order links survive the table's rehashes and every kind of unlink
// (oldest, newest, middle): walking from the oldest by repeated erasure gives
// the expected order.
TEST(ShardedMap, OrderFollowsInsertTouchPutAndAssign) {
  Map m(10);  // one shard
  auto& shard = m.For("");
  std::lock_guard lock(shard.mu);
  for (int i = 0; i < 6; ++i) shard.TryEmplace(key(i), i);
  shard.Touch(shard.Find(key(0)));  // the oldest becomes newest
  shard.Touch(shard.Find(key(3)));  // a middle one becomes newest
  shard.Touch(shard.Find(key(3)));  // the newest stays newest
  shard.Put(key(1), 10);            // replaced and newest
  shard.Put(key(9), 9);             // added as newest
  auto [node, inserted] = shard.TryEmplace(key(2), 99);
  EXPECT_FALSE(inserted);  // an existing entry is neither replaced nor moved
  EXPECT_EQ(node->value, 2);
  shard.Erase(shard.Find(key(4)));  // a middle one leaves
  shard.Erase(shard.Find(key(9)));  // the newest leaves
  shard.TryEmplace(key(7), 7);
  const int copied = 11;
  shard.Assign(key(5), copied);      // overwritten and newest
  shard.Assign(key(8), copied + 1);  // added as newest

  const int want[] = {2, 0, 3, 10, 7, 11, 12};
  for (int w : want) {
    auto* oldest = shard.Oldest();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->value, w);
    shard.Erase(oldest);
  }
  EXPECT_EQ(shard.Oldest(), nullptr);
  EXPECT_EQ(shard.Size(), 0u);
}

// Adds and erases at random places of the order, against a reference: every
// key stays findable through the index's growth and shrinking and the gaps
// that erasing leaves in a probe run, and no erased key is found again.
TEST(ShardedMap, FindAgreesWithAReferenceThroughRandomAddsAndErases) {
  Map m;
  auto& shard = m.For("");
  std::lock_guard lock(shard.mu);
  std::map<std::string, int> want;
  std::mt19937 rng(7);
  for (int step = 0; step < 60000; ++step) {
    const int k = static_cast<int>(rng() % 3000);
    if (rng() % 3 != 0) {
      auto [node, inserted] = shard.TryEmplace(key(k), k);
      ASSERT_EQ(inserted, want.emplace(key(k), k).second) << key(k);
      ASSERT_EQ(node->value, k);
    } else if (auto* node = shard.Find(key(k))) {
      ASSERT_EQ(want.erase(key(k)), 1u) << key(k);
      shard.Erase(node);
    } else {
      ASSERT_EQ(want.count(key(k)), 0u) << key(k);
    }
  }
  auto agrees = [&] {
    ASSERT_EQ(shard.Size(), want.size());
    for (int k = 0; k < 3000; ++k) {
      ASSERT_EQ(shard.Find(key(k)) != nullptr, want.count(key(k)) == 1) << key(k);
    }
  };
  agrees();
  // Draining to a few entries shrinks the index on the way down, which must
  // keep the rest findable.
  while (want.size() > 10) {
    auto it = std::next(want.begin(), static_cast<long>(rng() % want.size()));
    shard.Erase(shard.Find(it->first));
    want.erase(it);
  }
  agrees();
}

}  // namespace
}  // namespace tolvane::base
