#include "internal/service/handoff/handoff.h"

#include <string>
#include <string_view>

#include "internal/domain/ticket/ticket.h"

namespace tolvane::service::handoff {
namespace {

// From this turn on a conversation the recognizer is unsure about goes to a
// human.
constexpr int64_t kLowConfidenceMinTurns = 5;
// Confidences strictly below this count as unsure.
constexpr double kLowConfidenceThreshold = 0.6;
constexpr std::string_view kReasonLowConfidence = "low_confidence";

}  // namespace

void WriteJSON(domain::json::Writer& w, const Decision& d) {
  w.BeginObject();
  w.Key("should_handoff");
  w.Bool(d.ShouldHandoff);
  w.Key("reason");
  w.String(d.Reason);
  w.Key("priority");
  w.String(d.Priority);
  w.EndObject();
}

domain::Result<Decision> Service::ShouldHandoff(const domain::Context& /*ctx*/,
                                                const domain::intent::Result* intent,
                                                int64_t turn_count) {
  if (intent == nullptr) return Decision{};
  if (intent->NeedsHuman || intent->Sensitive) {
    return Decision{true, intent->Intent, std::string(domain::ticket::kPriorityP1)};
  }
  // A NaN confidence fails the comparison and so never counts as low.
  if (turn_count >= kLowConfidenceMinTurns && intent->Confidence < kLowConfidenceThreshold) {
    return Decision{true, std::string(kReasonLowConfidence),
                    std::string(domain::ticket::kPriorityP2)};
  }
  return Decision{false, "", std::string(domain::ticket::kPriorityP3)};
}

}  // namespace tolvane::service::handoff
