// The monotonic clock and its timers, as one small interface that code with
// time limits holds instead of reading std::chrono::steady_clock itself: the
// real clock in the service, a simulated one in tests, which move time by
// hand instead of sleeping. (Stamped instants come from the wall clock, which
// is injected separately where records are dated.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvane::base {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A pending call of Clock::At. Cancel (or destroying the timer) makes sure the
// call does not happen: when Cancel returns, the call has either finished or
// will never start, unless Cancel is called from inside the call itself.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current monotonic time. Thread-safe.
  virtual TimePoint Now() const = 0;

  // Calls `fire` once, at `at` or soon after, unless the returned timer is
  // cancelled or destroyed first. The real clock calls it on its timer
  // thread, so `fire` must be short (post work elsewhere, notify a waiter);
  // the simulated clock calls it inside Advance. Thread-safe.
  [[nodiscard]] virtual std::unique_ptr<Timer> At(TimePoint at, std::function<void()> fire) = 0;

  [[nodiscard]] std::unique_ptr<Timer> After(Duration d, std::function<void()> fire) {
    return At(Now() + d, std::move(fire));
  }
};

// The process's real clock: std::chrono::steady_clock, with one timer thread
// started on the first At. Lives until the process ends.
Clock& SystemClock();

// A clock that stands still until the test moves it. Timers due at or before
// the new time fire inside Advance, in order of their time (then of their
// creation), on the thread that calls Advance.
class SimulatedClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point, far from the epoch so that
  // subtracting durations from it stays meaningful.
  SimulatedClock();
  explicit SimulatedClock(TimePoint start) : now_(start) {}

  // base::Clock
  TimePoint Now() const override;
  std::unique_ptr<Timer> At(TimePoint at, std::function<void()> fire) override;

  // Moves time forward by `d` (never back), firing what falls due on the way.
  void Advance(Duration d);
  // Timers not yet fired or cancelled.
  size_t PendingTimers() const;
  // The time of the earliest pending timer, or TimePoint::max() for none.
  TimePoint NextTimer() const;

 private:
  class SimTimer;
  struct Entry {
    std::function<void()> fire;
  };
  using Key = std::pair<TimePoint, uint64_t>;

  void cancel(const Key& key);

  mutable std::mutex mu_;
  TimePoint now_;
  uint64_t seq_ = 0;
  std::map<Key, Entry> timers_;
  // Set while Advance runs a timer's call, so that Cancel from another
  // thread waits for it.
  std::condition_variable_any idle_;
  Key firing_{};
  bool is_firing_ = false;
  std::thread::id advancing_;
};

}  // namespace tolvane::base
