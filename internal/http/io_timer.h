// IoTimer: a one-shot wait whose handler runs on an I/O thread, measured on
// a base::Clock. On the system clock it is an Asio timer of the thread's own
// io_context (its timer queue, no other thread involved); on any other clock
// (a simulated one in tests) it is a timer of that clock whose call posts the
// handler to the thread. Either way it behaves as steady_timer's
// expires_at and async_wait: a new wait, or Cancel, completes the pending one
// with operation_aborted, and a wait for a time already passed completes at
// once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"

namespace tolvane::http {

class IoTimer {
 public:
  using Handler = std::move_only_function<void(const boost::system::error_code&)>;

  // `clock` must outlive the timer.
  IoTimer(const boost::asio::any_io_executor& ex, base::Clock& clock);
  ~IoTimer();
  IoTimer(const IoTimer&) = delete;
  IoTimer& operator=(const IoTimer&) = delete;

  base::Clock& Clock() const { return clock_; }

  // Calls `handler` on the executor at `at`, or soon after; a wait still
  // pending completes with operation_aborted first. Call on the executor's
  // thread.
  void AsyncWaitUntil(base::TimePoint at, Handler handler);
  // Completes the pending wait, if any, with operation_aborted.
  void Cancel();

 private:
  // The handler of a wait on a simulated clock: whoever takes it first (the
  // clock's call, or Cancel) posts it.
  struct Pending {
    std::mutex mu;
    Handler handler;
  };
  // Posts the handler of `pending` with `ec` unless it was posted before.
  static void post(const boost::asio::any_io_executor& ex, const std::shared_ptr<Pending>& pending,
                   const boost::system::error_code& ec);

  const boost::asio::any_io_executor ex_;
  base::Clock& clock_;
  std::optional<boost::asio::steady_timer> asio_;  // on the system clock
  std::shared_ptr<Pending> pending_;
  std::unique_ptr<base::Timer> timer_;
};

}  // namespace tolvane::http
