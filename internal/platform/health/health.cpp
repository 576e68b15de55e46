/*
 * Runs dependency checks one after another and records each as UP or DOWN; a failure makes the
 * evaluation unhealthy but does not stop the rest.
 */
#include "internal/platform/health/health.h"

namespace tolvane::platform::health {

Evaluation Evaluate(const domain::Context& ctx, const std::vector<Checker*>& checkers) {
  Evaluation e;
  if (checkers.empty()) return e;
  // With only null checkers the list is empty, not absent.
  auto& results = e.results.emplace();
  results.reserve(checkers.size());
  for (Checker* c : checkers) {
    if (c == nullptr) continue;
    auto checked = c->Check(ctx);
    if (!checked) {
      results.push_back(CheckResult{c->Name(), "DOWN", checked.error().Text()});
      e.healthy = false;
    } else {
      results.push_back(CheckResult{c->Name(), "UP", ""});
    }
  }
  return e;
}

}  // namespace tolvane::platform::health
