// The bearer-token gate of the agents' routes (tickets, statistics, sessions).
// With a token configured, a request passes only when it carries
// "Authorization: Bearer <token>"; without one the routes are open.
#pragma once

#include <string>

#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

// Returns `next` itself when `token`, trimmed of white space, is empty.
// Otherwise returns a handler that calls `next` only for requests whose first
// Authorization header is the scheme "Bearer" (any letter case), blanks, and
// exactly the trimmed token; any other request gets 401 with the error body of
// "CS_AUTH_4001" and "WWW-Authenticate: Bearer". The token is compared in time
// that does not depend on where it differs, and is never logged or echoed.
platform::httpx::Handler RequireAgentToken(std::string token, platform::httpx::Handler next);

}  // namespace tolvane::http::handlers
