#include "internal/domain/idclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::domain {
namespace {

TEST(IDNanos, EqualReadingsGiveDistinctIncreasingValues) {
  const Instant t = Instant::FromUnix(4'000'000'000, 500);
  const int64_t a = IDNanos(t);
  const int64_t b = IDNanos(t);
  const int64_t c = IDNanos(t);
  EXPECT_GE(a, t.UnixNano());
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  // A later reading past the bumped values is taken as it is.
  const Instant later = Instant::FromUnix(4'000'000'001, 0);
  EXPECT_EQ(IDNanos(later), later.UnixNano());
  // An earlier reading (the wall clock stepped back) still moves forward.
  EXPECT_EQ(IDNanos(t), later.UnixNano() + 1);
}

TEST(NewID, PrefixHyphenUnixNanosNeverRepeated) {
  // Readings past any clock reading other tests used, so none was handed out.
  const auto t = Instant::FromUnix(6777606985, 123456789, 8 * 3600);
  EXPECT_EQ(NewID("audit", t), "audit-6777606985123456789");
  // The same reading again moves on by one nanosecond instead of colliding.
  EXPECT_EQ(NewID("web:u1", t), "web:u1-6777606985123456790");
  EXPECT_EQ(NewID("", t), "-6777606985123456791");
}

TEST(IDNanosConcurrency, ConcurrentCallersNeverShareAValue) {
  const Instant t = Instant::FromUnix(4'100'000'000, 0);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) got[i].push_back(IDNanos(t));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(IDNanos, InALaneEveryValueIsTheLaneModuloTheLanes) {
  // Readings past any other test's, each taken in three lanes as three
  // processes would, moved on in time between them as a process is.
  constexpr int64_t kLanes = 1000;
  const int64_t base = Instant::FromUnix(4'900'000'000, 0).UnixNano();
  struct Case {
    int64_t lane;
    int64_t reading_offset;  // from base
  };
  const Case cases[] = {{0, 0}, {7, 0}, {999, 0}, {7, 5}, {7, 5}, {999, 123'456}, {0, 999}};
  int64_t last = 0;
  int64_t offset_floor = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lane) + " at +" + std::to_string(c.reading_offset));
    SetIDLane(c.lane, kLanes);
    // Each case reads later than the last value, as a fresh reading would.
    offset_floor = std::max(offset_floor, last - base + 1);
    const Instant t = Instant::FromUnixNano(base + offset_floor + c.reading_offset);
    const int64_t got = IDNanos(t);
    EXPECT_EQ(got % kLanes, c.lane);
    EXPECT_GT(got, last);
    // The reading with its low digits replaced: never more than a lane's
    // width away from it.
    EXPECT_LT(std::abs(got - t.UnixNano()), kLanes);
    last = got;
    // Equal readings stay in the lane and apart.
    const int64_t again = IDNanos(t);
    EXPECT_EQ(again, got + kLanes);
    last = again;
  }
  SetIDLane(0, 0);
  // Without a lane, one more than the last value again.
  EXPECT_EQ(IDNanos(Instant::FromUnix(0, 0)), last + 1);
}

TEST(IDNanos, AFixedReadingStandsForTheClock) {
  const int64_t fixed = Instant::FromUnix(5'000'000'000, 0).UnixNano();
  SetIDReading(fixed);
  const int64_t a = IDNanos(Instant::FromUnix(1, 0));
  const int64_t b = IDNanos(Instant::FromUnix(5'100'000'000, 0));
  SetIDReading(std::nullopt);
  EXPECT_EQ(a, fixed);
  EXPECT_EQ(b, fixed + 1);
  const Instant later = Instant::FromUnix(5'200'000'000, 0);
  EXPECT_EQ(IDNanos(later), later.UnixNano());
}

}  // namespace
}  // namespace tolvane::domain
