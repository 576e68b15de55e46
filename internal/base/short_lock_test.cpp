#include "internal/base/short_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tolvane::base {
namespace {

// An exclusive lock has no shared side to take it through: std::shared_lock
// over it does not compile, so no reader believes it shares the lock.
template <class Lock>
constexpr bool kHasSharedSide = requires(Lock& l) {
  l.lock_shared();
  l.try_lock_shared();
  l.unlock_shared();
};
static_assert(kHasSharedSide<std::shared_mutex>);
static_assert(!kHasSharedSide<ShortLock>);

// Threads taking the lock over and over, by lock() and by try_lock(), never
// overlap inside it, and none of their updates is lost.
TEST(ShortLockTest, ExcludesEveryOtherHolder) {
  ShortLock lock;
  long counter = 0;  // guarded by `lock`, deliberately not atomic
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 50'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto body = [&] {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++counter;
          inside.fetch_sub(1);
        };
        if ((i + t) % 5 == 0) {
          std::unique_lock held(lock, std::defer_lock);
          while (!held.try_lock()) std::this_thread::yield();
          body();
        } else {
          std::lock_guard held(lock);
          body();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(ShortLockTest, TryLockFailsWhileHeld) {
  ShortLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other);
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Waiters held far past their spinning go to sleep; every one of them must be
// woken in turn once the holder lets go (a lost wake-up hangs this test).
TEST(ShortLockTest, SleepingWaitersAllGetTheLock) {
  ShortLock lock;
  lock.lock();
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::lock_guard held(lock);
      got.fetch_add(1);
      // Held a while, so that the others sleep again behind this one.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(got.load(), 0);
  lock.unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(got.load(), 3);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace tolvane::base
