/*
 * Runs jobs from one queue on threads started on demand, with the shared state under mu_. Post
 * queues a job and wakes or starts a worker, and run is each worker's loop. Stop and Join set a
 * flag and wake the sleepers, and the loop tests stopped_ before the queue but finishing_ after
 * it, so only Join drains the queue.
 */
#include "internal/http/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace tolvane::http {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
}

void WorkerPool::Post(Job job) {
  std::unique_lock lock(mu_);
  if (stopped_ || finishing_) return;
  queue_.push_back(std::move(job));
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->claimed = true;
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
    // Joined outside mu_, which the workers need to finish; a second Join finds an empty list.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::wakeAllLocked() {
  for (Worker* w : idle_) {
    w->claimed = true;
    w->cv.notify_one();
  }
  idle_.clear();
}

void WorkerPool::run() {
  Worker me;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return;
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      // Destroys what the job captured while unlocked, so a destructor that calls Post cannot
      // deadlock.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (finishing_) return;
    me.claimed = false;
    idle_.push_back(&me);
    me.cv.wait(lock, [&] { return me.claimed; });
  }
}

}  // namespace tolvane::http
