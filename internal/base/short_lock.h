// ShortLock: a mutual-exclusion lock for critical sections of well under a
// microsecond, such as a store shard's look-up and re-link.
//
// The C library's mutex puts a thread that finds it taken to sleep at once,
// and waking it again costs both threads a system call and a switch - far
// more than the few hundred nanoseconds the holder needed. A ShortLock first
// waits a little while spinning, which is nearly always enough, and sleeps
// in the kernel only when the holder takes longer (it was descheduled, say).
//
// It is an exclusive lock only (the standard Lockable requirements): it has
// no shared side, so a reader takes it as a writer does, and waits for every
// other holder, readers included.
//
// ShardLock is the lock of the stores' shards and of the rate limiter's key
// shards: a ShortLock, or std::mutex in a build without spin_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "internal/base/speedups.h"

namespace tolvane::base {

class ShortLock {
 public:
  ShortLock() = default;
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  bool try_lock() {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void lock() {
    if (try_lock()) return;
    lockSlow();
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) wake();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;     // taken, nobody asleep on it
  static constexpr uint32_t kContended = 2;  // taken, a waiter may be asleep
  // Pauses spent watching for the holder to let go before going to sleep:
  // a few microseconds at most.
  static constexpr int kSpins = 64;

  void lockSlow() {
    for (int i = 0; i < kSpins; ++i) {
      pause();
      // Only read while taken, so that spinning does not pull the line away
      // from the holder; try when it reads free.
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    // Marking the lock contended before each sleep makes its holder's unlock
    // wake a sleeper; the exchange that finds it free takes it (still marked
    // contended, which at worst costs one needless wake-up).
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) sleep();
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // Sleeps while the lock reads contended.
  void sleep() {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kContended,
            nullptr, nullptr, 0);
#else
    state_.wait(kContended, std::memory_order_relaxed);
#endif
  }

  void wake() {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
    state_.notify_one();
#endif
  }

  std::atomic<uint32_t> state_{kFree};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

using ShardLock = std::conditional_t<speedups::kSpinLock, ShortLock, std::mutex>;

}  // namespace tolvane::base
