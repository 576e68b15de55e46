#include "internal/domain/idclock.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  const auto t = Instant::FromUnix(4777606985, 123456789, 8 * 3600);
  EXPECT_EQ(NewID("audit", t), "audit-4777606985123456789");
  // The same reading again moves on by one nanosecond instead of colliding.
  EXPECT_EQ(NewID("web:u1", t), "web:u1-4777606985123456790");
  EXPECT_EQ(NewID("", t), "-4777606985123456791");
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

}  // namespace
}  // namespace tolvane::domain
