// The router: the one handler the HTTP server dispatches every request to. It
// maps paths to the health and webhook handlers, puts the webhook routes
// behind the body size limit, and answers a missing channel and a refused
// method itself with fixed JSON bodies.
#pragma once

#include <cstdint>

#include "internal/http/handlers/health_handler.h"
#include "internal/http/handlers/webhook_handler.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http {

// What the router serves. The handlers are shared, not copied, and must
// outlive the router. The ticket, statistics and session handlers, the
// signature settings and the rate limiter join this record with their routes.
struct RouterDeps {
  handlers::HealthHandler* Health = nullptr;    // required
  handlers::WebhookHandler* Webhook = nullptr;  // required
  int64_t MaxBodyBytes = 0;                     // body limit of the webhook routes
};

// Builds the router over a copy of `deps`. Read-only afterwards: serves any
// number of requests at once.
platform::httpx::Handler NewRouter(RouterDeps deps);

// 405 with {"error":{"code":"CS_HTTP_405","message":"method not allowed"}}
// (no line feed) and Content-Type "application/json".
void writeMethodNotAllowed(platform::httpx::ResponseWriter& w);

}  // namespace tolvane::http
