// Request limits for the webhook routes: the body size limit (and, later, the
// per-client rate limiter).
#pragma once

#include <cstdint>

#include "internal/platform/httpx/http.h"

namespace tolvane::platform::httpx {

// Returns a handler that replaces the request body with one that passes on at
// most `limit` bytes, then calls `next`. A body of exactly `limit` bytes reads
// normally; the read that would pass the limit fails with an error of code
// kTooLarge ("http: request body too large"), and the response then carries
// "Connection: close".
Handler WithBodyLimit(Handler next, int64_t limit);

}  // namespace tolvane::platform::httpx
