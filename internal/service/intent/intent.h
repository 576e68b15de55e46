// The built-in intent recognizer: an ordered list of keyword rules over the
// trimmed, lower-cased message; the first rule with a hit decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/intent/intent.h"

namespace tolvane::service::intent {

class Service final : public domain::intent::IntentRecognizer {
 public:
  // domain::intent::IntentRecognizer
  // Ignores the context, the session id and the window; never fails.
  domain::Result<domain::intent::Result> Recognize(
      const domain::Context& ctx, const std::string& session_id, const std::string& message,
      const std::vector<domain::session::MessageContext>& window) override;
};

// True as soon as one keyword, lower-cased, occurs in `text` (already prepared:
// trimmed and lower-cased) as a byte-wise substring.
bool containsAny(std::string_view text, const std::vector<std::string_view>& keywords);

}  // namespace tolvane::service::intent
