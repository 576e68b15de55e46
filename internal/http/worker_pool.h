// WorkerPool: the threads that run the server's handlers, apart from the I/O
// threads, so that a handler may block without holding up other connections.
// Threads start as jobs need them, up to a maximum. A job goes to the worker
// that went idle last, which is the one most likely still hot: a light load
// keeps a few threads busy and lets the rest sleep, and only one worker is
// woken per job. A worker that finished a job takes the next queued one, or
// sleeps.
#pragma once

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

  // Queues `job` and claims a worker for it: the idle one that slept last,
  // else a new thread. Each queued job has a worker of its own on the way,
  // so no job waits behind a blocking one until every thread is busy.
  // Thread-safe; does nothing once the pool is stopping.
  void Post(Job job);

  // Ends the workers once they finish the job they run; jobs still queued are
  // dropped with the pool.
  void Stop();

  // Ends the workers once the queue is empty and waits for them.
  void Join();

 private:
  struct Worker {
    std::condition_variable cv;
    bool claimed = false;  // guarded by mu_
  };

  void wakeAllLocked();
  void run();

  const size_t max_threads_;
  std::mutex mu_;
  std::deque<Job> queue_;
  // Sleeping workers, the latest last.
  std::vector<Worker*> idle_;
  bool stopped_ = false;
  bool finishing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolvane::http
