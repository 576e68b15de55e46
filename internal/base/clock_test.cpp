/*
 * Checks that timers fire when due, in order, and not once cancelled. The simulated clock's tests
 * use one thread: Advance runs the due calls before it returns, so results can be read straight
 * after it. The system clock fires on its timer thread, so that test guards its flag with a mutex
 * and waits on a condition variable.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolvane::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SimulatedClock, FiresDueTimersInOrderOfTimeAsTimeMoves) {
  SimulatedClock clock;
  const TimePoint start = clock.Now();
  std::vector<int> fired;
  std::vector<TimePoint> seen;
  auto late = clock.After(seconds(3), [&] {
    fired.push_back(3);
    seen.push_back(clock.Now());
  });
  auto early = clock.After(seconds(1), [&] {
    fired.push_back(1);
    seen.push_back(clock.Now());
  });
  // Due at the same moment as `early`, so creation order decides and 11 follows 1.
  auto same = clock.After(seconds(1), [&] { fired.push_back(11); });

  clock.Advance(milliseconds(999));
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(clock.NextTimer(), start + seconds(1));
  clock.Advance(milliseconds(1));
  EXPECT_EQ(fired, (std::vector<int>{1, 11}));
  clock.Advance(seconds(5));
  EXPECT_EQ(fired, (std::vector<int>{1, 11, 3}));
  // Each call saw the time of its own moment, not the end of the move.
  EXPECT_EQ(seen, (std::vector<TimePoint>{start + seconds(1), start + seconds(3)}));
  EXPECT_EQ(clock.Now(), start + seconds(6));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SimulatedClock, CancelledOrDestroyedTimersNeverFire) {
  SimulatedClock clock;
  // Each timer adds a different amount, so a total of 1 shows that only `kept` ran.
  int fired = 0;
  auto kept = clock.After(seconds(1), [&] { ++fired; });
  auto cancelled = clock.After(seconds(1), [&] { fired += 10; });
  cancelled->Cancel();
  {
    auto dropped = clock.After(seconds(1), [&] { fired += 100; });
  }
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(2));
  EXPECT_EQ(fired, 1);
}

TEST(SimulatedClock, ATimerMayScheduleAndCancelFromItsOwnCall) {
  SimulatedClock clock;
  std::unique_ptr<Timer> self;
  std::unique_ptr<Timer> next;
  int fired = 0;
  self = clock.After(seconds(1), [&] {
    ++fired;
    self->Cancel();  // from inside its own call: must not wait for itself
    // Due at 2 s, past the end of the first Advance, so it waits for the second.
    next = clock.After(seconds(1), [&] { ++fired; });
  });
  clock.Advance(seconds(1));
  EXPECT_EQ(fired, 1);
  clock.Advance(seconds(1));
  EXPECT_EQ(fired, 2);
}

TEST(SystemClock, FiresATimerAndHonoursCancel) {
  Clock& clock = SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::atomic<int> cancelled_calls{0};
  auto never = clock.After(std::chrono::hours(1), [&] { ++cancelled_calls; });
  never->Cancel();
  auto soon = clock.After(milliseconds(1), [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  // If the timer has already fired, the predicate ends the wait at once. On leaving, this lock is
  // released before `soon` is destroyed, so a call still waiting for `mu` can finish while `mu`
  // and `cv` exist.
  std::unique_lock lock(mu);
  // A generous bound: the machine may be busy; the timer is due at once.
  EXPECT_TRUE(cv.wait_for(lock, seconds(30), [&] { return fired; }));
  EXPECT_EQ(cancelled_calls.load(), 0);
}

}  // namespace
}  // namespace tolvane::base
