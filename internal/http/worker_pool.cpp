#include "internal/http/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "internal/base/sched.h"
#include "internal/base/speedups.h"

namespace tolvane::http {
namespace {

// How long a worker that finished a job watches for the next one.
constexpr auto kWatchTime = std::chrono::microseconds(30);

}  // namespace

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
}

void WorkerPool::Post(Job job) {
  std::unique_lock lock(mu_);
  if (stopped_ || finishing_) return;
  queue_.push_back(std::move(job));
  if (!spinning_.empty()) {
    spinning_.back()->claimed.store(true, std::memory_order_release);
    spinning_.pop_back();
    return;
  }
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->claimed.store(true, std::memory_order_relaxed);
    // Under the lock: once it sees the claim, the worker may end and take
    // its condition variable with it.
    w->cv.notify_one();
    return;
  }
  if (threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::exception& e) {
      // Out of threads: the job waits for a busy worker.
      std::fprintf(stderr, "http: cannot start a worker: %s\n", e.what());
    }
  }
}

void WorkerPool::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  wakeAllLocked();
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
    wakeAllLocked();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::wakeAllLocked() {
  for (Worker* w : spinning_) w->claimed.store(true, std::memory_order_release);
  spinning_.clear();
  for (Worker* w : idle_) {
    w->claimed.store(true, std::memory_order_relaxed);
    w->cv.notify_one();
  }
  idle_.clear();
}

void WorkerPool::run() {
  if constexpr (base::speedups::kShortSlices) base::RequestShortSlice(base::kServingSlice);
  Worker me;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return;
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (!queue_.empty() || stopped_ || finishing_) continue;
      // Watch for the next job a moment before sleeping; without the spin,
      // sleep at once.
      if constexpr (base::speedups::kWorkerSpin) {
        me.claimed.store(false, std::memory_order_relaxed);
        spinning_.push_back(&me);
        lock.unlock();
        watch(me);
        lock.lock();
        if (me.claimed.load(std::memory_order_relaxed)) continue;
        std::erase(spinning_, &me);
        if (!queue_.empty()) continue;
      }
    }
    if (finishing_) return;
    me.claimed.store(false, std::memory_order_relaxed);
    idle_.push_back(&me);
    me.cv.wait(lock, [&] { return me.claimed.load(std::memory_order_relaxed); });
  }
}

// The clock is read only now and then: the loop should cost little beside
// the wait. It bounds a spin on this processor, not a time limit of the
// service, so it reads the processor's own monotonic time.
void WorkerPool::watch(const Worker& me) {
  const auto until = std::chrono::steady_clock::now() + kWatchTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (me.claimed.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace tolvane::http
