// The bearer-token gate of the agents' routes (tickets, statistics, sessions,
// the console's reads). With a token configured, a request passes only when
// it carries "Authorization: Bearer <token>"; without one the routes are open.
// With a file of per-agent tokens, each agent has a token of its own and every
// request acts as the agent its token names. A client that keeps sending wrong
// tokens is answered with the rate limit's 429 for a while, which bounds the
// refusals (and their work) one client can cause.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Most bytes of an agent id in a tokens file.
inline constexpr size_t kMaxAgentIDBytes = 128;

// The agents' own tokens, each known only by its SHA-256.
class AgentTokens {
 public:
  // Parses the text of a tokens file: one agent a line, its id and the
  // SHA-256 of its token in hex (64 digits, either case), separated by
  // blanks; empty lines and lines whose first non-blank character is "#" are
  // skipped. Fails with "agent tokens file line <n>: ..." for a line that is
  // not of that form, an id longer than kMaxAgentIDBytes or not valid UTF-8,
  // an id or a hash given twice; with "agent tokens file lists no agent" when
  // no line names one. No error text holds a hash.
  static domain::Result<AgentTokens> Parse(std::string_view text);

  // The id of the agent whose token is `token`, or null. Every entry is
  // compared, in time that does not depend on which one matches. The view is
  // into this object.
  const std::string* Find(std::string_view token) const;

  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string agent_id;
    std::array<unsigned char, 32> hash;
  };
  std::vector<Entry> entries_;
};

// The gate with per-agent tokens: a request passes when its bearer token is
// one of `tokens` (which must not be null), and then acts as that agent. Its
// query parameters "agent_id" and "actor_id" (the first value of each,
// trimmed, as the handlers read them) must then be empty or that agent's id:
// another id answers 403 "CS_AUTH_4035", and an empty or missing one is set
// to the agent's id, so the moves, the feedback and the manual handoffs the
// request makes are the agent's. Refusals of a wrong or missing token are
// those of RequireAgentToken, counted the same way in `failures`.
platform::httpx::Handler RequireAgentTokens(std::shared_ptr<const AgentTokens> tokens,
                                            std::shared_ptr<platform::httpx::RateLimiter> failures,
                                            platform::httpx::Handler next);

}  // namespace tolvane::http::handlers
