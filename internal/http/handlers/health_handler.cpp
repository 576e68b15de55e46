/*
 * Answers the three health routes. Ready and Health share evaluate, which either reports a
 * stopping process without running a checker or runs the checkers under one deadline; each then
 * turns the outcome into a status code and a StatusBody. Live asks the probe directly. Ready also
 * stores its outcome in the probe, while Health only reports it.
 */
#include "internal/http/handlers/health_handler.h"

#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/json/writer.h"
#include "internal/http/handlers/common.h"

namespace tolvane::http::handlers {
namespace {

namespace health = platform::health;

// The body of the readiness and aggregate answers, a map written with its
// keys in ascending order; `time` is left out when absent.
struct StatusBody {
  // A reference, so the Evaluation must outlive this body; Ready and Health build it as a
  // temporary while their local result is alive.
  const std::optional<std::vector<health::CheckResult>>& checks;
  std::string_view status;
  std::optional<domain::Instant> time;
};

void WriteJSON(domain::json::Writer& w, const StatusBody& b) {
  w.BeginObject();
  w.Key("checks");
  // An absent list is written as null, whereas a present one becomes an array even when it is
  // empty.
  if (b.checks) {
    w.BeginArray();
    for (const auto& c : *b.checks) health::WriteJSON(w, c);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("status");
  w.String(b.status);
  if (b.time) {
    std::string stamp;
    b.time->UTC().AppendRFC3339(stamp, /*whole_seconds=*/true);
    w.Key("time");
    w.String(stamp);
  }
  w.EndObject();
}

}  // namespace

HealthHandler::HealthHandler(health::Probe* probe, std::vector<health::Checker*> checkers)
    : probe_(probe), checkers_(std::move(checkers)), now_(domain::SystemNow) {}

health::Evaluation HealthHandler::evaluate(const domain::Context& ctx) const {
  if (probe_ != nullptr && !probe_->IsLive()) {
    health::Evaluation stopping;
    stopping.healthy = false;
    // One made-up result takes the place of the checkers' own, so the answer still names a reason.
    stopping.results.emplace({health::CheckResult{"liveness", "DOWN", "server stopping"}});
    return stopping;
  }
  // One deadline for the whole run, never later than the request's own.
  return health::Evaluate(ctx.WithTimeout(kHealthCheckTimeout), checkers_);
}

void HealthHandler::Live(platform::httpx::ResponseWriter& w, platform::httpx::Request&) {
  const bool live = probe_ == nullptr || probe_->IsLive();
  writeJSON(w, live ? 200 : 503, domain::json::JsonMap{{"status", live ? "UP" : "DOWN"}});
}

void HealthHandler::Ready(platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
  const auto e = evaluate(r.ctx);
  // Each readiness request overwrites the stored value, so with concurrent requests the last one
  // to store its outcome wins.
  if (probe_ != nullptr) probe_->SetReady(e.healthy);
  writeJSON(w, e.healthy ? 200 : 503,
            StatusBody{e.results, e.healthy ? "UP" : "DOWN", std::nullopt});
}

void HealthHandler::Health(platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
  const auto e = evaluate(r.ctx);
  writeJSON(w, 200, StatusBody{e.results, e.healthy ? "UP" : "DEGRADED", now_()});
}

}  // namespace tolvane::http::handlers
