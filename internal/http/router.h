// The router: the one handler the HTTP server dispatches every request to. It
// maps paths to the health, webhook, ticket, statistics and session handlers,
// puts the webhook routes behind the signature check, the rate limit and the
// body size limit, puts the agents' routes behind the token gate when a token
// is configured (with a count of each client's failed attempts) and the
// session routes behind a body limit of their own, serves the console's read
// routes under /api/v1/agent/ behind the same gate, and answers a missing
// channel and a refused method itself with fixed JSON bodies. It also serves
// the agents' console, the page's files compiled in, below "/console/". Around it all,
// the observation layer (observe.h) gives each request its id, counts it and
// logs what must be logged. With a registry it also serves /metrics; with a
// document, /openapi.json.
//
// Every route is registered through one table, which also lists the routes
// with their methods (Router::Routes): a new route adds its row with
// routes.Handle(pattern, methods, handler), or, inside a dispatcher,
// routes.Describe(template, methods) for the rule that serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
#include "internal/platform/logging/logger.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/metrics/service.h"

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
  // Shared by both webhook routes: the in-process limiter or one shared
  // across instances.
  const platform::httpx::RateLimitLayer* RateLimiter = nullptr;
  // Whether the webhook limit counts per sender (channel and open_id of the
  // message, its body read before the limit within MaxBodyBytes; the client
  // key when it does not decode) instead of per client key.
  bool RateLimitByUser = false;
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
  // Database mode: an /api/ request that has waited this long since it
  // arrived (queued for a worker of the pool's size) when its handler would
  // start is answered 503 "CS_SYS_5031" with Retry-After: 1 at once, nothing
  // of it done, so that a backlog drains instead of growing; zero: never.
  base::Duration QueueBound{0};

  // The registry /metrics serves; null: no /metrics route and no request
  // counts. `Dialog` receives the webhook guard's refusal counts.
  platform::metrics::Registry* Metrics = nullptr;
  platform::metrics::DialogMetrics* Dialog = nullptr;
  // The bearer token /metrics asks for; empty: open like the health routes.
  std::string MetricsToken{};
  // The API description served at /openapi.json; empty: no such route. Must
  // outlive the router.
  std::string_view OpenAPI{};
  // Lines about refused webhook calls, 5xx answers and, with AccessLog,
  // every request; null: none.
  platform::logging::Logger* Logger = nullptr;
  bool AccessLog = false;
};

// One row of the route table: a path template ("{id}" stands for a path
// segment the handler reads, "{channel}" for the rest of the path) and the
// methods served there. `AnyMethod`: every method is served alike (the
// health routes), listed as GET.
struct RouteInfo {
  std::string Pattern;
  std::vector<std::string> Methods;
  bool AnyMethod = false;
};

// The router's handler and its table.
struct Router {
  platform::httpx::Handler Handler;
  std::vector<RouteInfo> Routes;
};

// The body limit of the agents' routes for a webhook limit of
// `webhook_max_body_bytes`: 1 MiB, or the webhook limit when that is larger.
// It is thus the most any route reads of a body, and the bound the server
// should read ahead of the handlers.
int64_t AgentMaxBodyBytes(int64_t webhook_max_body_bytes);

// Builds the router over a copy of `deps`. Read-only afterwards: serves any
// number of requests at once.
Router BuildRouter(RouterDeps deps);
// The handler of BuildRouter.
platform::httpx::Handler NewRouter(RouterDeps deps);

// 405 with the catalogue's error body of "CS_HTTP_405",
// {"error":{"code":"CS_HTTP_405","message":"method not allowed"}} (no line
// feed), and Content-Type "application/json".
void writeMethodNotAllowed(platform::httpx::ResponseWriter& w);

}  // namespace tolvane::http
