/*
 * Finds the intent of a message by the rules of a knowledge table. The message is prepared, the
 * first rule that matches supplies the name, confidence and flags, and without a match the table's
 * fallback supplies name and confidence. Recognize uses neither the session id nor the window, so
 * earlier messages have no influence.
 */
#include "internal/service/intent/intent.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/fold.h"

namespace tolvane::service::intent {

namespace di = domain::intent;

di::Result Classify(const knowledge::Table& knowledge, std::string_view message,
                    knowledge::Match* match) {
  const std::string text = knowledge::Prepare(message, true);
  const knowledge::Match hit = knowledge.FirstMatch(text);
  // Filled before the branch, so a caller that asks for the match gets it even when no rule was
  // found.
  if (match != nullptr) *match = hit;
  di::Result result;
  if (!hit.Found()) {
    result.Intent = knowledge.FallbackIntent();
    result.Confidence = knowledge.FallbackConfidence();
    return result;
  }
  // The index is used only after Found() has held.
  const knowledge::Rule& rule = knowledge.Rules()[hit.Rule];
  result.Intent = rule.Intent;
  result.Confidence = rule.Confidence;
  result.NeedsHuman = rule.NeedsHuman;
  result.Sensitive = rule.Sensitive;
  return result;
}

bool containsAny(std::string_view text, const std::vector<std::string_view>& keywords) {
  for (std::string_view keyword : keywords) {
    // Only the keyword is prepared here; `text` is searched as it stands.
    if (text.find(knowledge::Prepare(keyword, false)) != std::string_view::npos) return true;
  }
  return false;
}

domain::Result<di::Result> Service::Recognize(const domain::Context& /*ctx*/,
                                              const knowledge::Table& knowledge,
                                              const std::string& /*session_id*/,
                                              const std::string& message,
                                              const std::vector<domain::session::MessageContext>&
                                              /*window*/) {
  return Classify(knowledge, message);
}

}  // namespace tolvane::service::intent
