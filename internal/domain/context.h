// Context: the request context handed to every store and collaborator call. It
// carries an optional deadline and a cancellation flag that the HTTP server
// sets when the client goes away. Copies share the cancellation state; a
// derived context adds an earlier deadline of its own. A context may also carry
// the unit of work (a database transaction) that store calls made with it run
// in. Cheap to copy.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/domain/result.h"

namespace tolvane::domain {

// A unit of work opened by a store (a database transaction). Opaque outside the
// store that made it: a store recognises its own scopes and runs its statements
// in them.
class Scope {
 public:
  virtual ~Scope() = default;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  Context() = default;

  // A context that ends when `this` ends or at `deadline`, whichever is first.
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // A context whose Cancel() also ends it (and its copies), besides `this`.
  Context WithCancel() const {
    Context c = *this;
    c.parent_cancel_ = cancel_;
    c.cancel_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  // Ends this context and every copy sharing its cancellation state.
  void Cancel() const {
    if (cancel_) cancel_->store(true, std::memory_order_release);
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The same context, carrying `scope` as its unit of work.
  Context WithScope(std::shared_ptr<Scope> scope) const {
    Context c = *this;
    c.scope_ = std::move(scope);
    return c;
  }
  // The unit of work this context carries, or null.
  Scope* CurrentScope() const { return scope_.get(); }

  // Why the context ended, or no value while it is still live.
  std::optional<Error> Err() const {
    if ((cancel_ && cancel_->load(std::memory_order_acquire)) ||
        (parent_cancel_ && parent_cancel_->load(std::memory_order_acquire))) {
      return Error("context canceled", ErrorCode::kCanceled);
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
    }
    return std::nullopt;
  }
  bool Done() const { return Err().has_value(); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<std::atomic<bool>> parent_cancel_;
  std::shared_ptr<Scope> scope_;
};

}  // namespace tolvane::domain
