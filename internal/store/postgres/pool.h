// The pool of connections behind DB: it opens connections up to its limit,
// keeps a few idle ones for reuse, retires those past their lifetime, and
// lines up callers when every connection is taken, handing each connection
// given back to the first caller in line. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/store/postgres/connection.h"

namespace tolvane::store::postgres {

inline constexpr char kClosedText[] = "sql: database is closed";

class Pool {
 public:
  // Settings as in Config: a limit of 0 or below leaves the default (no limit
  // on open connections, 2 idle ones, no lifetime).
  Pool(std::string dsn, int64_t max_open, int64_t max_idle, std::chrono::nanoseconds lifetime);

  const std::string& DSN() const { return dsn_; }

  // A connection for the caller alone: an idle one, a new one while under
  // the limit, or the next one given back, waiting no longer than ctx allows.
  // Fails with "sql: database is closed" once closed.
  domain::Result<std::unique_ptr<Connection>> Acquire(const domain::Context& ctx);

  // Takes a connection back: handed to the first caller in line, or kept
  // idle, when reusable, young enough and within the idle limit; closed
  // otherwise.
  void Release(std::unique_ptr<Connection> c);

  // Closes every idle connection and refuses new work; connections in use
  // close when they are given back. Idempotent.
  void Close();
  bool Closed();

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
  // A caller waiting for a connection; `woken` once it was handed one (or
  // told to look again, with none).
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;
    bool woken = false;
  };

  bool expired(const Connection& c) const;
  // Wakes the first caller in line, handing it `c` when given.
  void wakeNextLocked(std::unique_ptr<Connection> c = nullptr);

  const std::string dsn_;
  int64_t max_open_ = 0;  // 0: no limit
  int64_t max_idle_;
  std::chrono::nanoseconds lifetime_{0};  // 0: connections never retire

  std::mutex mu_;
  std::deque<Waiter*> waiters_;                    // first in line first
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  int64_t open_ = 0;                               // idle, in use and being opened
  bool closed_ = false;
};

}  // namespace tolvane::store::postgres
