// The router: the one handler the HTTP server dispatches every request to. It
// maps paths to the health, webhook, ticket, statistics and session handlers,
// puts the webhook routes behind the signature check, the rate limit and the
// body size limit, puts the agents' routes behind the token gate when a token
// is configured (with a count of each client's failed attempts) and the
// session routes behind a body limit of their own, and answers a missing
// channel and a refused method itself with fixed JSON bodies.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/clock.h"
#include "internal/http/handlers/health_handler.h"
#include "internal/http/handlers/session_handler.h"
#include "internal/http/handlers/ticket_handler.h"
#include "internal/http/handlers/ticket_stats_handler.h"
#include "internal/http/handlers/webhook_handler.h"
#include "internal/http/handlers/webhook_security.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/limits.h"
#include "internal/platform/httpx/netaddr.h"

namespace tolvane::http {

// What the router serves. The handlers and the limiter are shared, not
// copied, and must outlive the router. A null handler leaves its routes out;
// a null limiter leaves the webhook routes without a rate limit; a blank
// secret in `WebhookAuth` leaves them without a signature check; an empty
// `AgentAPIToken` leaves the agents' routes open.
struct RouterDeps {
  handlers::HealthHandler* Health = nullptr;            // required
  handlers::WebhookHandler* Webhook = nullptr;          // required
  handlers::TicketHandler* Tickets = nullptr;           // ticket routes
  handlers::TicketStatsHandler* TicketStats = nullptr;  // GET .../tickets/stats
  handlers::SessionHandler* Sessions = nullptr;         // session routes
  handlers::WebhookSecurity WebhookAuth{};              // signature check settings
  // The body limit of the webhook routes, the signature check's included;
  // the agents' routes take AgentMaxBodyBytes of it.
  int64_t MaxBodyBytes = 0;
  // Shared by both webhook routes: the in-process limiter or one shared
  // across instances.
  const platform::httpx::RateLimitLayer* RateLimiter = nullptr;
  // Whether the webhook limit counts per sender (channel and open_id of the
  // message, its body read before the limit within MaxBodyBytes; the client
  // key when it does not decode) instead of per client key.
  bool RateLimitByUser = false;
  std::string AgentAPIToken{};  // bearer token of the ticket, statistics and session routes
  // Peers whose X-Forwarded-For names the client whose failed token attempts
  // are counted (the webhook limiter has its own copy of the list).
  platform::httpx::TrustedProxies TrustedProxies = platform::httpx::TrustedProxies::Default();
  // The monotonic clock of that count; null: the system clock. Must outlive
  // the router.
  const base::Clock* Clock = nullptr;
};

// The body limit of the agents' routes for a webhook limit of
// `webhook_max_body_bytes`: 1 MiB, or the webhook limit when that is larger.
// It is thus the most any route reads of a body, and the bound the server
// should read ahead of the handlers.
int64_t AgentMaxBodyBytes(int64_t webhook_max_body_bytes);

// Builds the router over a copy of `deps`. Read-only afterwards: serves any
// number of requests at once.
platform::httpx::Handler NewRouter(RouterDeps deps);

// 405 with the catalogue's error body of "CS_HTTP_405",
// {"error":{"code":"CS_HTTP_405","message":"method not allowed"}} (no line
// feed), and Content-Type "application/json".
void writeMethodNotAllowed(platform::httpx::ResponseWriter& w);

}  // namespace tolvane::http
