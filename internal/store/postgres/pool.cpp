#include "internal/store/postgres/pool.h"

#include <utility>

namespace tolvane::store::postgres {

using domain::Context;
using domain::Fail;
using domain::Result;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest single wait for a free connection: cancellation of a context is a
// flag without a wake-up, so waiters look at it this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr int64_t kDefaultMaxIdle = 2;

}  // namespace

Pool::Pool(std::string dsn, int64_t max_open, int64_t max_idle, std::chrono::nanoseconds lifetime)
    : dsn_(std::move(dsn)), max_idle_(kDefaultMaxIdle) {
  if (max_open > 0) max_open_ = max_open;
  if (max_idle > 0) max_idle_ = max_idle;
  if (lifetime.count() > 0) lifetime_ = lifetime;
}

bool Pool::expired(const Connection& c) const {
  return lifetime_.count() > 0 && SteadyClock::now() - c.Opened() >= lifetime_;
}

Result<std::unique_ptr<Connection>> Pool::Acquire(const Context& ctx) {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return Fail(kClosedText);
        if (auto err = ctx.Err()) return Fail(*err);
        if (!idle_.empty()) {
          c = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        if (max_open_ <= 0 || open_ < max_open_) {
          ++open_;
          lock.unlock();
          auto opened = Connection::Open(dsn_, ctx);
          if (!opened) {
            lock.lock();
            --open_;
            wakeNextLocked();
          }
          return opened;
        }
        // In line for the next connection given back. It is handed to the
        // first caller in line directly, so a wake-up is never for nothing
        // and nobody is overtaken by callers that came later.
        Waiter me;
        waiters_.push_back(&me);
        while (!me.woken) {
          if (closed_ || ctx.Err()) break;
          auto until = SteadyClock::now() + kWaitSlice;
          if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
          me.cv.wait_until(lock, until);
        }
        if (!me.woken) std::erase(waiters_, &me);
        if (me.conn) return std::move(me.conn);
        // Woken without a connection (one was closed, making room to open
        // another, or the pool closed), or out of time: look again.
      }
    }
    // Checked outside the lock: the check reads the socket, and every other
    // caller would wait on it.
    if (!expired(*c) && c->IdleStillUsable()) return c;
    c.reset();
    std::lock_guard lock(mu_);
    --open_;
    wakeNextLocked();
  }
}

void Pool::wakeNextLocked(std::unique_ptr<Connection> c) {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->conn = std::move(c);
  w->woken = true;
  w->cv.notify_one();
}

void Pool::Release(std::unique_ptr<Connection> c) {
  std::unique_ptr<Connection> doomed;
  std::lock_guard lock(mu_);
  const bool healthy = !closed_ && c->Reusable() && !expired(*c);
  if (healthy && !waiters_.empty()) {
    wakeNextLocked(std::move(c));
    return;
  }
  if (healthy && static_cast<int64_t>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(c));
    return;
  }
  --open_;
  doomed = std::move(c);
  wakeNextLocked();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> doomed;
  std::lock_guard lock(mu_);
  closed_ = true;
  doomed.swap(idle_);
  open_ -= static_cast<int64_t>(doomed.size());
  while (!waiters_.empty()) wakeNextLocked();
}

bool Pool::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tolvane::store::postgres
