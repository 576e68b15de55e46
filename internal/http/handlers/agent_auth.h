// The bearer-token gate of the agents' routes (tickets, statistics, sessions).
// With a token configured, a request passes only when it carries
// "Authorization: Bearer <token>"; without one the routes are open. A client
// that keeps sending wrong tokens is answered with the rate limit's 429 for a
// while, which bounds the refusals (and their work) one client can cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/limits.h"
#include "internal/platform/httpx/netaddr.h"

namespace tolvane::http::handlers {

// A client key may fail the token this many times within any window of
// kTokenFailureWindow; further failures in the window are answered 429.
inline constexpr int64_t kTokenFailureLimit = 10;
inline constexpr std::chrono::seconds kTokenFailureWindow{60};

// Whether `r` carries "Authorization: Bearer <token>" (the scheme in any
// case, blanks around the credentials ignored), compared in constant time.
bool BearerMatches(const platform::httpx::Request& r, std::string_view token);

// The counter of failed token attempts: a sliding-window limiter of
// kTokenFailureLimit per kTokenFailureWindow, keyed by the client key under
// `trusted` (the same rule as the webhook rate limit). Keeps a reference to
// `clock`, which must outlive it.
std::unique_ptr<platform::httpx::RateLimiter> NewTokenFailureLimiter(
    platform::httpx::TrustedProxies trusted, const base::Clock& clock);

// Returns `next` itself when `token`, trimmed of white space, is empty.
// Otherwise returns a handler that calls `next` only for requests whose first
// Authorization header is the scheme "Bearer" (any letter case), blanks, and
// exactly the trimmed token; any other request gets 401 with the error body of
// "CS_AUTH_4001" and "WWW-Authenticate: Bearer". The token is compared in time
// that does not depend on where it differs, and is never logged or echoed.
//
// With `failures` (which may be shared by several routes, and may be null for
// none), each refused request is counted under its client key; one that finds
// its key at the limit is not counted and gets the rate limit's 429 answer
// (platform::httpx::WriteRateLimited) in place of the 401. A request with the
// right token is never counted and never refused.
platform::httpx::Handler RequireAgentToken(std::string token,
                                           std::shared_ptr<platform::httpx::RateLimiter> failures,
                                           platform::httpx::Handler next);

}  // namespace tolvane::http::handlers
