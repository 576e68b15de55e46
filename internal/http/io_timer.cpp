/*
 * Waits until a time on the given clock and runs handlers on the executor: the system clock's
 * waits go straight to Asio, while any other clock's share a Pending between its timer and Cancel.
 */
#include "internal/http/io_timer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace tolvane::http {

IoTimer::IoTimer(const boost::asio::any_io_executor& ex, base::Clock& clock)
    : ex_(ex), clock_(clock) {
  if (&clock_ == &base::SystemClock()) asio_.emplace(ex_);
}

IoTimer::~IoTimer() = default;

void IoTimer::AsyncWaitUntil(base::TimePoint at, Handler handler) {
  if (asio_) {
    asio_->expires_at(at);
    asio_->async_wait(std::move(handler));
    return;
  }
  Cancel();
  auto pending = std::make_shared<Pending>();
  pending->handler = std::move(handler);
  pending_ = pending;
  if (at <= clock_.Now()) {
    post(ex_, pending, {});
    return;
  }
  // The timer holds the Pending weakly, so a call after Cancel finds it gone or already empty.
  timer_ = clock_.At(at, [ex = ex_, weak = std::weak_ptr<Pending>(pending)] {
    if (auto p = weak.lock()) post(ex, p, {});
  });
}

void IoTimer::Cancel() {
  if (asio_) {
    asio_->cancel();
    return;
  }
  if (pending_) post(ex_, pending_, boost::asio::error::operation_aborted);
  pending_.reset();
  timer_.reset();
}

void IoTimer::post(const boost::asio::any_io_executor& ex, const std::shared_ptr<Pending>& pending,
                   const boost::system::error_code& ec) {
  Handler h;
  {
    std::lock_guard lock(pending->mu);
    h = std::move(pending->handler);
    // A moved-from function need not test empty; the null marks it taken.
    pending->handler = nullptr;
  }
  if (!h) return;
  boost::asio::post(ex, [h = std::move(h), ec]() mutable { h(ec); });
}

}  // namespace tolvane::http
