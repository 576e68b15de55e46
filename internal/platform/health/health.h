// The process's own health state (liveness and readiness flags) and the
// running of dependency checks over the checkers of the domain layer.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/health/checker.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::platform::health {

class Probe {
 public:
  // Liveness true, readiness false.
  Probe() = default;
  void SetLive(bool live) { live_.store(live); }
  void SetReady(bool ready) { ready_.store(ready); }
  bool IsLive() const { return live_.load(); }
  bool IsReady() const { return ready_.load(); }

 private:
  std::atomic<bool> live_{true};
  std::atomic<bool> ready_{false};
};

// The checker interface and its result, under the names the health
// endpoints use.
using Checker = domain::health::Checker;
using CheckResult = domain::health::CheckResult;
using domain::health::WriteJSON;

struct Evaluation {
  bool healthy = true;
  // No value (JSON null) when there are no checkers.
  std::optional<std::vector<CheckResult>> results;
};

// Runs every checker in order (null entries skipped) with `ctx`.
Evaluation Evaluate(const domain::Context& ctx, const std::vector<Checker*>& checkers);

}  // namespace tolvane::platform::health
