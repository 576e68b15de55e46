// The router's outermost layer: it gives every request an id (the caller's
// X-Request-ID when printable and at most 128 bytes, else a new one),
// answers it as X-Request-ID and puts it in the request's context for the
// audit trail; it counts the request by route, method and status class and
// times it; it counts and logs the webhook calls its guards refused (an INFO
// line each, at most a few per second per kind, with a count of those left
// out) and every 5xx answer (an ERROR line, bounded the same way); and with
// the access log on it writes one JSON line per request.
//
// It sits in the router rather than in the server because the route that
// took the request, the guard that refused it and the status are known
// there, and because it then serves every handler the same way whether the
// request ran on an I/O thread or a worker.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/httpx/netaddr.h"
#include "internal/platform/logging/logger.h"
#include "internal/platform/metrics/service.h"

namespace tolvane::http {

// The longest caller's request id kept.
inline constexpr size_t kMaxRequestIDBytes = 128;

// Whether `id` is a request id to keep: 1 to 128 bytes, each printable
// ASCII (blank to tilde).
bool AcceptableRequestID(std::string_view id);

// A new request id: 15 characters of [0-9a-z] (a per-process prefix, the
// thread and its count), unique within the process and unlikely to repeat
// across processes.
std::string NewRequestID();

struct ObserveSettings {
  // The route table's patterns, by index (Request::route), and which of
  // them are webhook routes (their refusals are counted and logged).
  std::vector<std::string> Routes;
  std::vector<bool> Webhook;
  // Null: requests are not counted (the registry-less tests, or metrics
  // compiled out; refusals then still log).
  platform::metrics::HTTPMetrics* Metrics = nullptr;
  platform::metrics::DialogMetrics* Refusals = nullptr;
  // Null: no lines at all.
  platform::logging::Logger* Logger = nullptr;
  bool AccessLog = false;
  // Peers whose X-Forwarded-For names the client in the access log.
  platform::httpx::TrustedProxies TrustedProxies = platform::httpx::TrustedProxies::Default();
  // Times the requests and paces the lines; null: the system clock. Must
  // outlive the handler.
  const base::Clock* Clock = nullptr;
  // Lines per second per kind of refusal, and of 5xx answers.
  int64_t LinesPerSecond = 5;
};

// Wraps `inner` (the path multiplexer) in the layer described above.
platform::httpx::Handler WithObservation(platform::httpx::Handler inner, ObserveSettings settings);

}  // namespace tolvane::http
