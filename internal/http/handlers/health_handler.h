// HealthHandler: the liveness, readiness and aggregate health endpoints.
// Liveness looks at the probe alone; readiness and the aggregate status run
// the dependency checks within 2 seconds, unless the process is stopping.
// None of them looks at the method, the query or the body.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/platform/health/health.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

// Time allowed for one run of all dependency checks.
inline constexpr std::chrono::seconds kHealthCheckTimeout{2};

class HealthHandler {
 public:
  // `probe` may be null (always live); it and the checkers must outlive the
  // handler, and the checkers must allow concurrent calls. The clock is the
  // system clock.
  HealthHandler(platform::health::Probe* probe, std::vector<platform::health::Checker*> checkers);

  // Replaces the clock of the aggregate status's time stamp (tests).
  void SetClock(domain::Clock now) { now_ = std::move(now); }

  // 200 {"status":"UP"}, or 503 {"status":"DOWN"} while stopping.
  void Live(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // 200 {"checks":...,"status":"UP"} or 503 with "DOWN"; stores the outcome
  // as the probe's readiness.
  void Ready(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // Always 200 {"checks":...,"status":"UP"|"DEGRADED","time":...}, the time
  // in UTC with whole seconds.
  void Health(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

 private:
  platform::health::Evaluation evaluate(const domain::Context& ctx) const;

  platform::health::Probe* probe_;
  std::vector<platform::health::Checker*> checkers_;
  domain::Clock now_;
};

}  // namespace tolvane::http::handlers
