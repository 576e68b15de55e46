// The router: the one handler the HTTP server dispatches every request to. It
// maps paths to the health, webhook, ticket, statistics and session handlers,
// puts the webhook routes behind the signature check, the rate limit and the
// body size limit, puts the agents' routes behind the token gate when a token
// is configured (with a count of each client's failed attempts) and the
// session routes behind a body limit of their own, serves the console's read
// routes under /api/v1/agent/ behind the same gate, and answers a missing
// channel and a refused method itself with fixed JSON bodies. It also serves
// the agents' console, the page's files compiled in, below "/console/".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/http/handlers/agent_auth.h"
#include "internal/http/handlers/agent_read_handler.h"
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
  handlers::AgentReadHandler* AgentReads = nullptr;     // GET /api/v1/agent/...
  handlers::WebhookSecurity WebhookAuth{};              // signature check settings
  // The body limit of the webhook routes, the signature check's included;
  // the agents' routes take AgentMaxBodyBytes of it.
  int64_t MaxBodyBytes = 0;
  platform::httpx::RateLimiter* RateLimiter = nullptr;  // shared by both webhook routes
  std::string AgentAPIToken{};  // bearer token of the ticket, statistics and session routes
  // Per-agent tokens of those routes and the console's; when set they
  // replace AgentAPIToken.
  std::shared_ptr<const handlers::AgentTokens> AgentTokens{};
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
