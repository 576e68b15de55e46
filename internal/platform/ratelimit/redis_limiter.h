// RedisLimiter: the webhook rate limit shared by every instance of the
// service, kept in a Redis server that they all reach. Each request costs one
// round trip: a script that prunes the key's sorted set of admissions to the
// window, counts it, and records the request when it passes, all at once and
// on the server's own clock (the instances' clocks differ). The rule is the
// in-process limiter's: a request passes when fewer than `limit` requests of
// its key passed within the window before it; refusals are not recorded; a
// key's set expires one window after its last admission.
//
// A request never waits on the store with a thread: the layer suspends it
// (httpx::Suspender) while the store answers, and resumes it with the
// verdict. The connection to the store lives on an event loop of the
// limiter's own (one thread; Asio driving the asynchronous client). While
// the store is unreachable, not yet connected, or slower than the bound, the
// in-process limiter decides in its place, so that the webhook is never
// refused for that reason: each such request counts as a fallback, the
// first of an outage logs one line and the recovery another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/limits.h"
#include "internal/platform/logging/logger.h"
#include "internal/platform/ratelimit/redis_url.h"

namespace tolvane::platform::ratelimit {

struct RedisLimiterSettings {
  RedisAddress Address;
  // The most a request waits for the store's answer, from the moment the
  // layer sees it; past it the in-process limiter decides.
  std::chrono::milliseconds Timeout{50};
  std::chrono::nanoseconds Window{std::chrono::seconds(1)};
  int64_t Limit = 10;  // at least 1
  // Prefix of the store's keys; the instances that share a limit share it.
  std::string KeyPrefix = "tolvane:ratelimit:";
  // How long after a failed connection or an outage the next connection is
  // tried.
  std::chrono::milliseconds RetryEvery{250};
};

class RedisLimiter final : public httpx::RateLimitLayer {
 public:
  // Starts the loop and the first connection; until it is up, the fallback
  // decides. `fallback` (the in-process limiter, whose client key this layer
  // uses too) and `logger` (may be null) must outlive the limiter.
  RedisLimiter(RedisLimiterSettings settings, httpx::RateLimiter& fallback,
               logging::Logger* logger);
  // Stop.
  ~RedisLimiter() override;
  RedisLimiter(const RedisLimiter&) = delete;
  RedisLimiter& operator=(const RedisLimiter&) = delete;

  // platform::httpx::RateLimitLayer
  // Requests without a suspender (answered before their handler returns)
  // are decided in process.
  httpx::Handler Wrap(httpx::Handler next, httpx::KeyFunc key) const override;

  // Requests the in-process limiter decided because the store could not.
  // Thread-safe.
  uint64_t Fallbacks() const;
  // Whether the store is connected and answering now. Thread-safe.
  bool Connected() const;

  // Closes the connection and ends the loop; checks still waiting are
  // decided in process first, and later requests are too. Idempotent; call
  // from any thread but the loop's.
  void Stop();

 private:
  class Loop;

  const std::chrono::milliseconds timeout_;
  std::unique_ptr<Loop> loop_;
  httpx::RateLimiter& fallback_;
  // What Fallbacks() reads.
  mutable std::atomic<uint64_t> fallbacks_{0};
};

}  // namespace tolvane::platform::ratelimit
