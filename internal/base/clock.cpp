#include "internal/base/clock.h"

#include <thread>
#include <utility>

namespace tolvane::base {
namespace {

using Key = std::pair<TimePoint, uint64_t>;

// The real clock's timers: one thread sleeps until the earliest is due and
// runs it; a timer's Cancel takes it out of the queue, or waits for its call
// when that is running on the thread now.
class TimerThread {
 public:
  TimerThread() : thread_([this] { run(); }) { thread_.detach(); }

  Key Add(TimePoint at, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    const Key key{at, ++seq_};
    const bool earliest = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, std::move(fire));
    if (earliest) cv_.notify_one();
    return key;
  }

  void Cancel(const Key& key) {
    std::unique_lock lock(mu_);
    if (queue_.erase(key) > 0) return;
    if (std::this_thread::get_id() == thread_id_) return;
    cv_done_.wait(lock, [&] { return !(firing_ && running_ == key); });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    thread_id_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the wait reads its time again after waking, when a Cancel
      // may have erased the entry.
      const TimePoint due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      running_ = first->first;
      std::function<void()> fire = std::move(first->second);
      queue_.erase(first);
      firing_ = true;
      lock.unlock();
      fire();
      lock.lock();
      firing_ = false;
      cv_done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable cv_done_;
  std::map<Key, std::function<void()>> queue_;
  uint64_t seq_ = 0;
  bool firing_ = false;
  Key running_{};
  std::thread::id thread_id_;
  std::thread thread_;
};

class RealTimer final : public Timer {
 public:
  RealTimer(TimerThread& thread, Key key) : thread_(thread), key_(key) {}
  ~RealTimer() override { Cancel(); }

  // base::Timer
  void Cancel() override {
    if (done_) return;
    done_ = true;
    thread_.Cancel(key_);
  }

 private:
  TimerThread& thread_;
  Key key_;
  bool done_ = false;
};

class RealClock final : public Clock {
 public:
  // base::Clock
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> At(TimePoint at, std::function<void()> fire) override {
    // Started on first use and never stopped: it outlives every timer.
    static TimerThread* thread = new TimerThread();
    return std::make_unique<RealTimer>(*thread, thread->Add(at, std::move(fire)));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

class SimulatedClock::SimTimer final : public Timer {
 public:
  SimTimer(SimulatedClock& clock, Key key) : clock_(clock), key_(key) {}
  ~SimTimer() override { Cancel(); }

  // base::Timer
  void Cancel() override {
    if (done_) return;
    done_ = true;
    clock_.cancel(key_);
  }

 private:
  SimulatedClock& clock_;
  Key key_;
  bool done_ = false;
};

SimulatedClock::SimulatedClock() : now_(TimePoint(std::chrono::hours(24 * 365))) {}

TimePoint SimulatedClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Timer> SimulatedClock::At(TimePoint at, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  const Key key{at, ++seq_};
  timers_.emplace(key, Entry{std::move(fire)});
  return std::make_unique<SimTimer>(*this, key);
}

void SimulatedClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  advancing_ = std::this_thread::get_id();
  const TimePoint until = now_ + (d > Duration::zero() ? d : Duration::zero());
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first.first > until) break;
    // Time stands at each timer's moment while it fires.
    if (first->first.first > now_) now_ = first->first.first;
    firing_ = first->first;
    is_firing_ = true;
    std::function<void()> fire = std::move(first->second.fire);
    timers_.erase(first);
    lock.unlock();
    fire();
    lock.lock();
    is_firing_ = false;
    idle_.notify_all();
  }
  now_ = until;
}

size_t SimulatedClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

TimePoint SimulatedClock::NextTimer() const {
  std::lock_guard lock(mu_);
  return timers_.empty() ? TimePoint::max() : timers_.begin()->first.first;
}

void SimulatedClock::cancel(const Key& key) {
  std::unique_lock lock(mu_);
  if (timers_.erase(key) > 0) return;
  // Fired already, or firing now on the thread that advances the clock: a
  // call from inside the firing function itself must not wait for itself.
  if (is_firing_ && firing_ == key) {
    if (advancing_ == std::this_thread::get_id()) return;
    idle_.wait(lock, [&] { return !(is_firing_ && firing_ == key); });
  }
}

}  // namespace tolvane::base
