#include "internal/store/memory/dedup_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::store::memory {
namespace {

using domain::Instant;
using std::chrono::hours;
using std::chrono::nanoseconds;

const Instant kT0 = Instant::FromUnix(1767225600, 250'000'000, 8 * 3600);

// A wall clock that a test sets; safe to read from many threads.
class FakeClock {
 public:
  explicit FakeClock(Instant t) : nanos_(t.UnixNano()) {}
  domain::Clock Func() {
    return [this] { return Instant::FromUnixNano(nanos_.load()); };
  }
  void Advance(nanoseconds d) { nanos_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> nanos_;
};

TEST(DedupStore, RecordsEachChannelMessageOnce) {
  DedupStore store;
  struct Step {
    const char* channel;
    const char* message_id;
    const char* session_id;
    bool want;
  };
  const Step steps[] = {
      {"c1", "m1", "c1:u1", true},
      {"c1", "m1", "c1:u1", false},
      {"c1", "m1", "c1:u2", false},  // another session id does not make it new
      {"c2", "m1", "c2:u1", true},   // the same id on another channel is new
      {"c1", "m2", "c1:u1", true},
      // Both form the key "c1:m:1": channel and id are joined without escaping.
      {"c1:m", "1", "x", true},
      {"c1", "m:1", "x", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.channel << " " << s.message_id << " " << s.session_id);
    auto got = store.TryRecord({}, s.channel, s.message_id, s.session_id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, s.want);
  }
}

// The cap holds inside the retention too: the oldest record goes first even
// though it is young, so memory stays bounded whatever the traffic.
TEST(DedupStoreLimits, PastTheCapTheOldestRecordGoesFirst) {
  struct Step {
    const char* message_id;
    bool want;
  };
  const Step steps[] = {
      {"m1", true},  {"m2", true},  {"m3", true},
      {"m1", false},                // a duplicate neither adds nor refreshes
      {"m4", true},                 // m1 goes
      {"m2", false}, {"m1", true},  // m1 is new again; m2 goes
      {"m3", false}, {"m4", false}, {"m2", true},
  };
  Limits limits;
  limits.MaxDedupRecords = 3;
  limits.DedupRetention = hours(72);
  FakeClock clock(kT0);
  DedupStore store(limits, clock.Func());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.message_id);
    clock.Advance(std::chrono::seconds(1));
    auto got = store.TryRecord({}, "c1", s.message_id, "c1:u1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, s.want);
    EXPECT_LE(store.Size(), 3u);
  }
}

TEST(DedupStoreLimits, ARecordCountsUntilItReachesTheRetention) {
  Limits limits;
  limits.DedupRetention = hours(72);
  FakeClock clock(kT0);
  DedupStore store(limits, clock.Func());
  ASSERT_TRUE(*store.TryRecord({}, "c1", "m1", "s"));

  clock.Advance(hours(72) - nanoseconds(1));
  EXPECT_FALSE(*store.TryRecord({}, "c1", "m1", "s"));  // a repeat does not restart the age
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(*store.TryRecord({}, "c1", "m1", "s"));
  clock.Advance(hours(71));
  EXPECT_FALSE(*store.TryRecord({}, "c1", "m1", "s"));  // recorded anew at 72 h
}

TEST(DedupStoreLimits, AgedRecordsAreDroppedAsTrafficGoesOn) {
  Limits limits;
  limits.MaxDedupRecords = 100;  // one shard, so every call sees the aged records
  limits.DedupRetention = hours(1);
  FakeClock clock(kT0);
  DedupStore store(limits, clock.Func());
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(*store.TryRecord({}, "c", "old" + std::to_string(i), "s"));
  ASSERT_EQ(store.Size(), 50u);

  clock.Advance(hours(1));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(*store.TryRecord({}, "c", "new" + std::to_string(i), "s"));
  EXPECT_EQ(store.Size(), 10u);
  EXPECT_TRUE(*store.TryRecord({}, "c", "old0", "s"));
}

// A wall clock stepped back can put a record made later behind one made
// earlier; the later one still stops counting once it reaches the retention.
TEST(DedupStoreLimits, AnAgedRecordLeftBehindAYoungerOneNoLongerCounts) {
  Limits limits;
  limits.MaxDedupRecords = 10;  // one shard, so both records share one order
  limits.DedupRetention = hours(2);
  FakeClock clock(kT0.Add(hours(1)));
  DedupStore store(limits, clock.Func());
  ASSERT_TRUE(*store.TryRecord({}, "c", "m1", "s"));
  clock.Advance(-hours(1));
  ASSERT_TRUE(*store.TryRecord({}, "c", "m2", "s"));
  clock.Advance(hours(2));  // m2 is 2 h old, m1 only 1 h
  EXPECT_TRUE(*store.TryRecord({}, "c", "m2", "s"));
  EXPECT_FALSE(*store.TryRecord({}, "c", "m1", "s"));
}

TEST(DedupStoreConcurrency, ExactlyOneConcurrentTryRecordWins) {
  DedupStore store;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto got = store.TryRecord({}, "c1", "m1", "s" + std::to_string(i));
      if (got && *got) wins.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

// Rounds of concurrent deliveries of one message while records age out and the
// cap drops others: ids come back every 7 rounds, by when their records are
// past the retention (or dropped for the cap), so each round has exactly one
// winner again.
TEST(DedupStoreConcurrency, ExactlyOneWinsWhileRecordsAgeAndDrop) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 210;
  Limits limits;
  limits.MaxDedupRecords = 4;
  limits.DedupRetention = hours(1);
  FakeClock clock(kT0);
  DedupStore store(limits, clock.Func());
  std::vector<std::atomic<int>> wins(kRounds);
  std::barrier sync(kThreads, [&]() noexcept { clock.Advance(std::chrono::minutes(20)); });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        auto got = store.TryRecord({}, "c", "m" + std::to_string(r % 7), "s" + std::to_string(i));
        if (got && *got) wins[r].fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(wins[r].load(), 1) << "round " << r;
  EXPECT_LE(store.Size(), 4u);
}

}  // namespace
}  // namespace tolvane::store::memory
