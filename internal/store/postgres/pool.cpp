#include "internal/store/postgres/pool.h"

#include <algorithm>
#include <utility>

namespace tolvane::store::postgres {

using domain::Context;
using domain::Error;
using domain::Fail;
using domain::Result;

namespace {

constexpr int64_t kDefaultMaxIdle = 2;
// A cancel that reaches the server just before the statement does is lost
// (the server ignores a cancel while it waits for a command): sent again this
// often while the statements stay in flight.
constexpr auto kCancelAgain = std::chrono::milliseconds(100);
constexpr char kBusyText[] = "sql: no connection free within the acquire bound";

}  // namespace

Pool::Pool(ConnInfo info, int64_t max_open, int64_t max_idle, std::chrono::nanoseconds lifetime,
           base::Clock& clock, bool named, std::chrono::nanoseconds acquire_timeout)
    : info_(std::move(info)), max_idle_(kDefaultMaxIdle), clock_(clock), named_(named) {
  if (max_open > 0) max_open_ = max_open;
  if (max_idle > 0) max_idle_ = max_idle;
  if (lifetime.count() > 0) lifetime_ = lifetime;
  if (acquire_timeout.count() > 0) acquire_timeout_ = acquire_timeout;
}

bool Pool::expired(const Connection& c) const {
  return lifetime_.count() > 0 && clock_.Now() - c.Opened() >= lifetime_;
}

void Pool::leaseLocked(Connection& c) {
  c.lease_slot_ = leased_.size();
  leased_.push_back(&c);
  leased_count_.store(leased_.size());
}

void Pool::unleaseLocked(Connection& c) {
  Connection* last = leased_.back();
  leased_[c.lease_slot_] = last;
  last->lease_slot_ = c.lease_slot_;
  leased_.pop_back();
  leased_count_.store(leased_.size());
  if (stopping_.load()) {
    std::lock_guard lock(stop_mu_);
    stop_cv_.notify_all();
  }
}

PoolFigures Pool::Snapshot() {
  std::lock_guard lock(mu_);
  PoolFigures f;
  f.Open = open_;
  f.InUse = static_cast<int64_t>(leased_.size());
  f.Idle = static_cast<int64_t>(idle_.size());
  f.Waiters = static_cast<int64_t>(waiters_.size());
  return f;
}

Result<std::unique_ptr<Connection>> Pool::Acquire(const Context& ctx) {
  // The bound holds for the whole wait, however often the caller is woken.
  std::optional<base::TimePoint> until;
  bool out_of_time = false;
  for (;;) {
    std::unique_ptr<Connection> c;
    std::optional<Waiter> me;
    {
      std::lock_guard lock(mu_);
      if (closed_ || stopping_.load()) return Fail(domain::UnavailableError(kClosedText));
      if (auto err = ctx.Err()) return Fail(*err);
      if (out_of_time) {
        acquire_timeouts_.fetch_add(1, std::memory_order_relaxed);
        return Fail(Error(kBusyText, domain::ErrorCode::kBusy));
      }
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      } else if (max_open_ <= 0 || open_ < max_open_) {
        ++open_;
      } else {
        // In line for the next connection given back. It is handed to the
        // first caller in line directly, so a wake-up is never for nothing
        // and nobody is overtaken by callers that came later.
        waiters_.push_back(&me.emplace());
      }
    }
    if (me) {
      const base::TimePoint waited_from = clock_.Now();
      {
        // Woken by a hand-back, by the pool closing, by ctx ending, or by
        // the bound passing. The watch and the timer take the pool's lock,
        // so they go outside it.
        const domain::ContextWatch watch(ctx, [this, &me] {
          std::lock_guard lock(mu_);
          me->cv.notify_one();
        });
        std::unique_ptr<base::Timer> bound;
        bool due = false;
        // On the system clock the wait itself is bounded; another clock (a
        // test's) ends it through a timer of its own.
        const bool system_clock = &clock_ == &base::SystemClock();
        if (acquire_timeout_.count() > 0) {
          // From the request's arrival where it has one, so that the time
          // it spent queued for a worker counts against the bound too.
          if (!until) until = ctx.Arrival().value_or(clock_.Now()) + acquire_timeout_;
          due = clock_.Now() >= *until;
          if (!system_clock) {
            bound = clock_.At(*until, [this, &me, &due] {
              std::lock_guard lock(mu_);
              due = true;
              me->cv.notify_one();
            });
          }
        }
        {
          std::unique_lock lock(mu_);
          while (!me->woken && !closed_ && !due && !ctx.Err()) {
            if (system_clock && until) {
              due = me->cv.wait_until(lock, *until) == std::cv_status::timeout &&
                    clock_.Now() >= *until;
            } else {
              me->cv.wait(lock);
            }
          }
          if (!me->woken) {
            std::erase(waiters_, &*me);
            out_of_time = due;
          }
        }
        bound.reset();
      }
      if (wait_observer_) wait_observer_(clock_.Now() - waited_from);
      if (me->conn) return std::move(me->conn);
      // Woken without a connection (one was closed, making room to open
      // another, or the pool closed), or out of time: look again.
      continue;
    }
    if (!c) {
      auto opened = Connection::Open(info_, ctx, clock_, &stopping_, named_);
      std::lock_guard lock(mu_);
      if (!opened) {
        --open_;
        wakeNextLocked();
        return opened;
      }
      leaseLocked(**opened);
      return opened;
    }
    // Checked outside the lock: the check reads the socket, and every other
    // caller would wait on it.
    if (!expired(*c) && c->IdleStillUsable()) {
      std::lock_guard lock(mu_);
      leaseLocked(*c);
      return c;
    }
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
  const bool healthy = !closed_ && !stopping_.load() && c->Reusable() && !expired(*c);
  if (healthy && !waiters_.empty()) {
    // Still in use, by the caller first in line.
    wakeNextLocked(std::move(c));
    return;
  }
  unleaseLocked(*c);
  if (healthy && static_cast<int64_t>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(c));
    return;
  }
  --open_;
  doomed = std::move(c);
  wakeNextLocked();
}

void Pool::CancelInFlight(base::Duration wait) {
  stopping_.store(true);
  const base::TimePoint until = clock_.Now() + wait;
  for (;;) {
    std::vector<std::shared_ptr<PGcancel>> cancels;
    {
      std::lock_guard lock(mu_);
      if (leased_.empty()) return;
      // The connections are alive while they are counted in use, and
      // counting them out takes this lock.
      for (const Connection* c : leased_) {
        if (auto cancel = c->InFlightCancel()) cancels.push_back(std::move(cancel));
      }
    }
    for (auto& cancel : cancels) Connection::SendCancel(std::move(cancel));
    const base::TimePoint now = clock_.Now();
    if (now >= until) return;
    bool due = false;
    auto timer = clock_.At(std::min(until, now + kCancelAgain), [this, &due] {
      std::lock_guard lock(stop_mu_);
      due = true;
      stop_cv_.notify_all();
    });
    {
      std::unique_lock lock(stop_mu_);
      stop_cv_.wait(lock, [&] { return due || leased_count_.load() == 0; });
    }
    // Ended outside stop_mu_, which its call takes.
    timer.reset();
  }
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
