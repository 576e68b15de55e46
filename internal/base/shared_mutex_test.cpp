#include "internal/base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tolvane::base {
namespace {

TEST(SharedMutexConcurrency, ReadersShareAndAWriterHoldsAlone) {
  SharedMutex mu;
  std::shared_lock first(mu);
  std::thread([&mu] {
    // Another reader gets in beside the first; a writer does not.
    ASSERT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
    EXPECT_FALSE(mu.try_lock());
  }).join();
  first.unlock();

  std::unique_lock writer(mu);
  std::thread([&mu] {
    EXPECT_FALSE(mu.try_lock_shared());
    EXPECT_FALSE(mu.try_lock());
  }).join();
}

// Readers whose holds overlap must not keep a writer out: once the writer
// waits, a new reader waits behind it, and the writer gets the lock as soon
// as the readers already in have left.
TEST(SharedMutexConcurrency, AWaitingWriterHoldsOffNewReaders) {
  SharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });

  // Until the writer is waiting a new reader still gets in; after that none
  // does. A lock that lets readers in regardless never stops this loop
  // before its bound.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held_off = false;
  while (!held_off && std::chrono::steady_clock::now() < bound) {
    std::thread reader([&] {
      if (mu.try_lock_shared()) {
        mu.unlock_shared();
      } else {
        held_off = true;
      }
    });
    reader.join();
    if (!held_off) std::this_thread::yield();
  }
  EXPECT_TRUE(held_off) << "a new reader got in past a waiting writer";
  EXPECT_FALSE(wrote.load());

  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

}  // namespace
}  // namespace tolvane::base
