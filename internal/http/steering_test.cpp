#include "internal/http/steering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

namespace tolvane::http {
namespace {

using std::chrono::seconds;
using Ticket = ThreadSteering::Ticket;

const ThreadSteering::Clock::time_point t0{};

std::vector<size_t> liveCounts(const ThreadSteering& s, size_t threads) {
  std::vector<size_t> out;
  for (size_t i = 0; i < threads; ++i) out.push_back(s.Live(i));
  return out;
}

// Connections from too few CPUs, or from unknown ones, are spread evenly.
TEST(ThreadSteeringTest, BalancesWhenSourcesAreFewerThanThreads) {
  struct Case {
    const char* name;
    std::vector<int> cpus;  // taken in turn by the connections
  };
  const Case cases[] = {
      {"unknown", {-1}},
      {"one CPU", {3}},
      {"three CPUs for four threads", {3, 5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadSteering s(4);
    for (int i = 0; i < 24; ++i) s.Assign(c.cpus[i % c.cpus.size()], t0);
    EXPECT_EQ(liveCounts(s, 4), (std::vector<size_t>{6, 6, 6, 6}));
  }
}

TEST(ThreadSteeringTest, KeepsEachCpuOnOneThreadOnceEnoughCpusSend) {
  ThreadSteering s(4);
  const int cpus[] = {4, 6, 9, 11};
  std::vector<std::set<size_t>> threads_of(4);
  // Every CPU sends once first; then 15 more each, interleaved.
  for (int round = 0; round < 16; ++round) {
    for (int k = 0; k < 4; ++k) threads_of[k].insert(s.Assign(cpus[k], t0).thread);
  }
  std::set<size_t> all;
  for (const auto& t : threads_of) {
    ASSERT_EQ(t.size(), 1u);
    all.insert(*t.begin());
  }
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(liveCounts(s, 4), (std::vector<size_t>{16, 16, 16, 16}));
}

TEST(ThreadSteeringTest, AGroupTakesAtMostAboutOneAndAHalfShares) {
  ThreadSteering s(4);
  for (int cpu = 0; cpu < 4; ++cpu) s.Assign(cpu, t0);
  const size_t home = s.Assign(0, t0).thread;
  for (int i = 0; i < 39; ++i) s.Assign(0, t0);
  auto live = liveCounts(s, 4);
  // 44 connections: a share is 11; the group's thread stops at 17 + 2.
  EXPECT_EQ(live[home], 19u);
  live.erase(live.begin() + static_cast<long>(home));
  EXPECT_LE(
      *std::max_element(live.begin(), live.end()) - *std::min_element(live.begin(), live.end()),
      1u);
}

TEST(ThreadSteeringTest, ReleasedAndForgottenGroupsArePlacedAfresh) {
  ThreadSteering s(2);
  Ticket a = s.Assign(0, t0);
  Ticket b = s.Assign(1, t0);
  ASSERT_NE(a.thread, b.thread);
  // Thread of CPU 0 now busier: a group coming back with nothing live goes to
  // the least busy thread, not to its old one.
  Ticket extra = s.Assign(-1, t0);
  Ticket extra2 = s.Assign(-1, t0);
  s.Release(a, t0);
  s.Release(b, t0);
  s.Release(extra2, t0);
  const size_t busy = extra.thread;
  EXPECT_NE(s.Assign(0, t0 + seconds(1)).thread, busy);
  EXPECT_EQ(liveCounts(s, 2), (std::vector<size_t>{1, 1}));

  // CPU 1 has had nothing live for longer than the memory: one CPU is left,
  // too few to group by, so CPU 0's next connections are balanced.
  const auto later = t0 + seconds(1) + ThreadSteering::kMemory + seconds(1);
  std::vector<size_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(s.Assign(0, later).thread);
  EXPECT_EQ(liveCounts(s, 2), (std::vector<size_t>{3, 3}));
  EXPECT_EQ(std::set<size_t>(got.begin(), got.end()).size(), 2u);
}

TEST(ThreadSteeringTest, ReleaseReturnsEveryCount) {
  ThreadSteering s(3);
  std::vector<Ticket> held;
  for (int i = 0; i < 30; ++i) held.push_back(s.Assign(i % 5 - 1, t0));
  for (const auto& t : held) s.Release(t, t0 + seconds(1));
  EXPECT_EQ(liveCounts(s, 3), (std::vector<size_t>{0, 0, 0}));
  // Nothing live is left over in any group: a single CPU now balances.
  for (int i = 0; i < 3; ++i) s.Assign(7, t0 + seconds(60));
  EXPECT_EQ(liveCounts(s, 3), (std::vector<size_t>{1, 1, 1}));
}

}  // namespace
}  // namespace tolvane::http
