// Request limits: the body size limit and the per-client sliding-window rate
// limiter with its client key (the webhook rate limit; the agents' routes
// count failed token attempts with one too).
#pragma once

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sharded_map.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/netaddr.h"

namespace tolvane::platform::httpx {

// Returns a handler that replaces the request body with one that passes on at
// most `limit` bytes, then calls `next`. A body of exactly `limit` bytes reads
// normally; the read that would pass the limit fails with an error of code
// kTooLarge ("http: request body too large"), and the response then carries
// "Connection: close".
Handler WithBodyLimit(Handler next, int64_t limit);

// `body` read to its end when it holds at most `limit` bytes; a longer body
// fails with the same too-large error, having read at most one byte past the
// limit. No bound when `limit` is zero or less.
domain::Result<std::string> ReadAllLimited(BodyReader& body, int64_t limit);

// Writes the rate limiter's refusal: Content-Type "application/json"
// (replacing any earlier value), status 429, and the catalogue's error body of
// "CS_SES_4002" without a line feed.
void WriteRateLimited(ResponseWriter& w);

// The client key of a request, for the webhook rate limit and for whatever
// else counts per client. When the connection's peer is not one of the
// `trusted` proxies, the key is the peer's host: the peer address cut before
// its last ":" when that colon stands after the first character, else the
// whole peer address ("10.0.0.7:80" gives "10.0.0.7", "[::1]:8080" gives
// "[::1]"). When it is, the entries of every X-Forwarded-For field, in order,
// split at "," and trimmed of blanks, empty ones skipped, are read from the
// right: the first that is not a trusted proxy is the key, whatever its text;
// when all of them are, the leftmost; when there is none, the peer's host.
std::string rateLimitKey(const Request& r, const TrustedProxies& trusted);

// The key a request counts against, when it is not the client key (see
// RateLimitLayer::Wrap). May read the request's body, provided it leaves the
// body as it was for the handlers after it.
using KeyFunc = std::function<std::string(Request&)>;

// A rate limit as a layer in front of a handler: the in-process limiter
// below, or a limit shared across instances.
class RateLimitLayer {
 public:
  virtual ~RateLimitLayer() = default;
  // Returns a handler that derives the request's key (with `key`, or the
  // client key when `key` is empty) and calls `next` when the limit admits
  // it; otherwise it answers with WriteRateLimited, neither calling `next`
  // nor reading the body any further. The layer must outlive the handler.
  virtual Handler Wrap(Handler next, KeyFunc key) const = 0;
};

// Admits at most `limit` requests per client key within any sliding window of
// length `window`: a request at t passes when fewer than `limit` requests of
// its key passed in (t - window, t]. Refused requests are not recorded, so a
// burst of refusals does not put off the key's next admission.
//
// Keys live in a table split into shards by hash, each behind its own lock;
// the check and the record of one key are one step under its shard's lock.
// Within a shard keys are kept in order of their last admission, so a key
// whose every admission has left the window is found at the front: each
// request drops a few such keys from its own shard and from one other shard
// in turn. The table thus shrinks back once a flood of distinct keys is over
// and later requests come, with bounded work per request. A key is never
// dropped while an admission of it lies within the window.
class RateLimiter final : public RateLimitLayer {
 public:
  // `limit` should be at least 1 (with less every request is refused).
  // `trusted` names the proxies whose X-Forwarded-For header counts (see
  // rateLimitKey). Keeps a reference to `clock`, which must outlive the
  // limiter.
  RateLimiter(std::chrono::nanoseconds window, int64_t limit,
              TrustedProxies trusted = TrustedProxies::Default(),
              const base::Clock& clock = base::SystemClock());

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether a request of `key` may pass now; an admission is recorded.
  // Thread-safe; cannot fail.
  bool Allow(std::string_view key);

  // The client key of `r` under this limiter's trusted proxies
  // (rateLimitKey).
  std::string ClientKey(const Request& r) const { return rateLimitKey(r, trusted_); }

  // Returns a handler that derives the request's key with ClientKey and calls
  // `next` when Allow grants it; otherwise it answers with WriteRateLimited,
  // neither calling `next` nor reading the body. The limiter must outlive the
  // handler.
  Handler WithRateLimit(Handler next) const;

  // platform::httpx::RateLimitLayer
  Handler Wrap(Handler next, KeyFunc key) const override;

  // How many keys the table holds now, expired ones not yet dropped included.
  size_t KeyCount() const;

 private:
  using TimePoint = base::TimePoint;

  // A key's admissions within the window, oldest first, at most limit_; the
  // usual limits fit inside without an allocation of their own.
  struct Window {
    boost::container::small_vector<TimePoint, 10> admissions;
  };
  // Key to window, each shard in order of last admission: oldest first.
  using Keys = base::ShardedMap<Window>;

  // Most expired keys one request drops from its own shard.
  static constexpr size_t kDropsPerShard = 2;
  // One request in this many of a thread also tidies one other shard, of up
  // to kDropsPerShard keys for each of those requests.
  static constexpr size_t kSweepEvery = 8;

  // Allow's work; const so that the handler of WithRateLimit can call it.
  bool admit(std::string_view key) const;
  // Drops up to `most` keys of `shard` whose last admission is at or before
  // `cutoff`. The shard's lock must be held.
  static void dropExpired(Keys::Shard& shard, TimePoint cutoff, size_t most);

  std::chrono::nanoseconds window_;
  int64_t limit_;
  TrustedProxies trusted_;
  const base::Clock& clock_;
  // Owned through a pointer, so that the const handler of WithRateLimit
  // records admissions too.
  std::unique_ptr<Keys> keys_;
};

// A limiter with an empty key table.
std::unique_ptr<RateLimiter> NewRateLimiter(std::chrono::nanoseconds window, int64_t limit,
                                            TrustedProxies trusted = TrustedProxies::Default(),
                                            const base::Clock& clock = base::SystemClock());

}  // namespace tolvane::platform::httpx
