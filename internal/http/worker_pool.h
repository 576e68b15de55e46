// WorkerPool: the threads that run the server's handlers, apart from the I/O
// threads, so that a handler may block without holding up other connections.
// Threads start as jobs need them, up to a maximum. A job goes to the worker
// that went idle last, which is the one most likely still hot: a light load
// keeps a few threads busy and lets the rest sleep, and only one worker is
// woken per job. A worker that finished a job watches for the next one for a
// moment before it sleeps (the worker_spin speed-up), which under load saves
// the wake-up of a sleeping thread for most jobs. Workers ask for short
// scheduler slices (short_slices, see base/sched.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::http {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(size_t max_threads);
  // Stops and joins the workers; jobs still queued are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` and claims a worker for it: one watching for work, else
  // the idle one that slept last, else a new thread. Each queued job has a
  // worker of its own on the way, so no job waits behind a blocking one
  // until every thread is busy. Thread-safe; does nothing once the pool is
  // stopping.
  void Post(Job job);

  // Ends the workers once they finish the job they run; jobs still queued are
  // dropped with the pool.
  void Stop();

  // Ends the workers once the queue is empty and waits for them.
  void Join();

 private:
  struct Worker {
    std::condition_variable cv;
    std::atomic<bool> claimed{false};
  };

  void wakeAllLocked();
  void run();
  // Waits for `me` to be claimed, up to the watch time.
  static void watch(const Worker& me);

  const size_t max_threads_;
  std::mutex mu_;
  std::deque<Job> queue_;
  // Workers watching for a job, and sleeping ones, the latest last.
  std::vector<Worker*> spinning_;
  std::vector<Worker*> idle_;
  bool stopped_ = false;
  bool finishing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolvane::http
