/*
 * Turns a recognized intent and a turn count into a decision, and writes that decision as JSON.
 * ShouldHandoff only picks the policy out of the table it is given; the choice is made in Decide,
 * a chain of early returns in which the first rule that holds wins.
 */
#include "internal/service/handoff/handoff.h"

#include <string>
#include <string_view>

namespace tolvane::service::handoff {
namespace {

constexpr std::string_view kReasonLowConfidence = "low_confidence";

}  // namespace

// The order of the calls is the order of the keys, which the tests compare as exact text.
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

Decision Decide(const knowledge::Policy& policy, const domain::intent::Result* intent,
                int64_t turn_count) {
  if (intent == nullptr) return Decision{};
  // Tested before the confidence, so a refund that needs a human at confidence 0.2 keeps the
  // reason "refund".
  if (intent->NeedsHuman || intent->Sensitive) {
    return Decision{true, intent->Intent, policy.HumanPriority};
  }
  // A NaN confidence fails the comparison and so never counts as low.
  if (turn_count >= policy.LowConfidenceMinTurns &&
      intent->Confidence < policy.LowConfidenceThreshold) {
    return Decision{true, std::string(kReasonLowConfidence), policy.LowConfidencePriority};
  }
  return Decision{false, "", policy.NoHandoffPriority};
}

domain::Result<Decision> Service::ShouldHandoff(const domain::Context& /*ctx*/,
                                                const knowledge::Table& knowledge,
                                                const domain::intent::Result* intent,
                                                int64_t turn_count) {
  return Decide(knowledge.Handoff(), intent, turn_count);
}

}  // namespace tolvane::service::handoff
