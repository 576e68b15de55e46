// Context: the request context handed to every store and collaborator call. It
// carries an optional deadline, measured on the monotonic clock it was made
// with (the system clock unless a test brings a simulated one), and a
// cancellation that the HTTP server triggers when the client goes away.
// Copies share the cancellation state; a derived context adds an earlier
// deadline or a cancellation of its own, and ends when the context it derives
// from ends. A ContextWatch is told when a context ends, so a waiter can sleep
// until then instead of looking at the context now and again; cancelling a
// context nobody watches sets a flag and takes one uncontended lock. A
// context may also carry the unit of work (a database transaction) that store
// calls made with it run in. Cheap to copy.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/domain/result.h"

namespace tolvane::domain {

// A unit of work opened by a store (a database transaction). Opaque outside the
// store that made it: a store recognises its own scopes and runs its statements
// in them.
class Scope {
 public:
  virtual ~Scope() = default;
};

class ContextWatch;

class Context {
 public:
  // The time base of deadlines: the monotonic clock, read through the
  // context's base::Clock.
  using Clock = std::chrono::steady_clock;

  // A context that never ends, on the system clock.
  Context() = default;
  // A context that never ends, whose deadlines are measured on `clock` (not
  // owned; it must outlive every context derived from this one).
  explicit Context(base::Clock& clock) : clock_(&clock) {}

  // A context that ends when `this` ends or at `deadline`, whichever is first.
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }
  // A deadline `d` from now on the context's clock.
  Context WithTimeout(Clock::duration d) const { return WithDeadline(clock().Now() + d); }

  // A context whose Cancel() also ends it (and its copies), besides `this`.
  Context WithCancel() const;

  // The same context (clock and unit of work) without its deadline and
  // without its cancellation: for work that must finish once it has started
  // although the caller may give up on it. Bound it with WithTimeout.
  Context WithoutCancel() const {
    Context c = *this;
    c.deadline_.reset();
    c.cancel_.reset();
    return c;
  }

  // Ends this context, its copies and every context derived from them, and
  // tells their watches. Does nothing for a context without a cancellation
  // of its own (made without WithCancel).
  void Cancel() const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The time left until the deadline on the context's clock (zero once it
  // has passed), or no value without a deadline.
  std::optional<Clock::duration> Remaining() const {
    if (!deadline_) return std::nullopt;
    const Clock::duration left = *deadline_ - clock().Now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  // The same context, carrying `scope` as its unit of work.
  Context WithScope(std::shared_ptr<Scope> scope) const {
    Context c = *this;
    c.scope_ = std::move(scope);
    return c;
  }
  // The unit of work this context carries, or null.
  Scope* CurrentScope() const { return scope_.get(); }

  // The same context, carrying the id of the request it serves (a view: the
  // text must outlive every context made from this one, as the request's
  // own field does). Audit stores stamp it on the events they add.
  Context WithRequestID(std::string_view id) const {
    Context c = *this;
    c.request_id_ = id;
    return c;
  }
  // The request's id, or "" outside a request.
  std::string_view RequestID() const { return request_id_; }

  // The same context, noting when its request arrived (on the context's
  // clock): a wait that must stay within a bound counts from then, the time
  // the request spent queued for a thread included.
  Context WithArrival(Clock::time_point at) const {
    Context c = *this;
    c.arrival_ = at;
    return c;
  }
  // When the request arrived, or no value outside a request.
  std::optional<Clock::time_point> Arrival() const { return arrival_; }

  // Why the context ended, or no value while it is still live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

 private:
  friend class ContextWatch;
  struct CancelState;

  base::Clock& clock() const { return clock_ != nullptr ? *clock_ : base::SystemClock(); }

  base::Clock* clock_ = nullptr;  // null: the system clock
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> arrival_;
  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<Scope> scope_;
  std::string_view request_id_;
};

// The cancellation that a context and its copies share.
struct Context::CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards the lists below
  ContextWatch* watches = nullptr;
  // The cancellations of contexts derived from this one, ended with it, and
  // the one this derives from, kept while this lives so that the chain from
  // an ancestor to this holds when the contexts in between are dropped.
  std::vector<std::weak_ptr<CancelState>> children;
  std::shared_ptr<CancelState> parent;

  // Sets the flag, calls the watches and ends the children, once.
  void Cancel();
};

inline std::optional<Error> Context::Err() const {
  if (cancel_ && cancel_->cancelled.load(std::memory_order_acquire)) {
    return Error("context canceled", ErrorCode::kCanceled);
  }
  if (deadline_ && clock().Now() >= *deadline_) {
    return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  }
  return std::nullopt;
}

// Calls `fire` once when the context ends while the watch lives: on its
// cancellation (Cancel on it, or on a context it derives from), on the thread
// that cancels, or when its deadline passes, as a timer of its clock. For a
// context that had ended before the watch was made, `fire` may or may not
// run: look at Err() after making the watch. `fire` must be short (notify a
// waiter), must not make or end watches of the same context, and may run on
// another thread. The destructor waits for a call of `fire` in progress on
// another thread, so the watch must not be destroyed under a lock that
// `fire` takes.
class ContextWatch {
 public:
  ContextWatch(const Context& ctx, std::function<void()> fire);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

 private:
  friend struct Context::CancelState;

  // Calls fire_ unless it was called before.
  void fireOnce();

  std::function<void()> fire_;
  std::atomic<bool> fired_{false};
  // The cancellation watched (null: none) and this watch's place among its
  // watches.
  std::shared_ptr<Context::CancelState> state_;
  ContextWatch* prev_ = nullptr;
  ContextWatch* next_ = nullptr;
  std::unique_ptr<base::Timer> deadline_;
};

}  // namespace tolvane::domain
