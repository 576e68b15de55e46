// The pool of connections behind DB: it opens connections up to its limit,
// keeps a few idle ones for reuse, retires those past their lifetime (on the
// pool's clock), and lines up callers when every connection is taken,
// handing each connection given back to the first caller in line. A caller
// in line sleeps until it is handed a connection, its context ends, or the
// pool's bound on that wait passes (the caller is then told the pool is busy,
// so that overload is refused rather than queued without end). At a
// shutdown that ran out of time, the pool cancels what is in flight on the
// connections in use. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/store/postgres/connection.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

class Pool {
 public:
  // Settings as in Config: a limit of 0 or below leaves the default (no limit
  // on open connections, 2 idle ones, no lifetime, no bound on the wait in
  // line); `named` as Connection::Open. Keeps `clock` (not owned), on which
  // lifetimes and the bound on the wait are measured.
  Pool(ConnInfo info, int64_t max_open, int64_t max_idle, std::chrono::nanoseconds lifetime,
       base::Clock& clock, bool named = true,
       std::chrono::nanoseconds acquire_timeout = std::chrono::nanoseconds(0));

  const ConnInfo& Info() const { return info_; }

  // A connection for the caller alone: an idle one, a new one while under
  // the limit, or the next one given back, waiting no longer than ctx allows.
  // Fails with "sql: database is closed" once closed or stopping, and with
  // kBusy ("sql: no connection free within the acquire bound") after
  // waiting in line for longer than the pool's bound.
  domain::Result<std::unique_ptr<Connection>> Acquire(const domain::Context& ctx);

  // Takes a connection back: handed to the first caller in line, or kept
  // idle, when reusable, young enough and within the idle limit; closed
  // otherwise.
  void Release(std::unique_ptr<Connection> c);

  // Refuses every statement from now on and cancels the statements in
  // flight on every connection in use, sending the cancel again while they
  // stay in flight, until every connection in use has come back or `wait`
  // has passed on the pool's clock.
  void CancelInFlight(base::Duration wait);

  // Closes every idle connection and refuses new work; connections in use
  // close when they are given back. Idempotent.
  void Close();
  bool Closed();

  // The pool's figures now, for the metrics.
  PoolFigures Snapshot();
  // Told how long each caller that had to wait in line waited (on the
  // pool's clock), whether it got a connection or not. Set before the pool
  // is used; may be empty.
  void SetWaitObserver(std::function<void(base::Duration)> observe) {
    wait_observer_ = std::move(observe);
  }
  // Callers refused for waiting in line past the bound, since the start.
  uint64_t AcquireTimeouts() const { return acquire_timeouts_.load(std::memory_order_relaxed); }

  // A connection borrowed for one call, given back when the lease ends.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (conn_) pool_->Release(std::move(conn_));
    }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

 private:
  // A caller in line for a connection; `woken` once it was handed one (or
  // told to look again, with none).
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;
    bool woken = false;
  };

  bool expired(const Connection& c) const;
  // Counts `c` among the connections in use.
  void leaseLocked(Connection& c);
  // Counts `c` no longer among them.
  void unleaseLocked(Connection& c);
  // Wakes the first caller in line, handing it `c` (in use from now on) when
  // given.
  void wakeNextLocked(std::unique_ptr<Connection> c = nullptr);

  const ConnInfo info_;
  int64_t max_open_ = 0;  // 0: no limit
  int64_t max_idle_;
  std::chrono::nanoseconds lifetime_{0};         // 0: connections never retire
  std::chrono::nanoseconds acquire_timeout_{0};  // 0: a caller waits as long as ctx allows
  base::Clock& clock_;
  const bool named_;
  std::atomic<uint64_t> acquire_timeouts_{0};
  // Set once for good by CancelInFlight; every connection looks at it before
  // it sends anything.
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::deque<Waiter*> waiters_;                    // first in line first
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  std::vector<Connection*> leased_;                // in use, each at its lease_slot_
  int64_t open_ = 0;                               // idle, in use and being opened
  bool closed_ = false;

  // CancelInFlight sleeps on these until a connection comes back or it is
  // time to cancel again.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::atomic<size_t> leased_count_{0};
  std::function<void(base::Duration)> wait_observer_;
};

}  // namespace tolvane::store::postgres
