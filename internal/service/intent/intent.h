// The intent recognizer: the ordered keyword rules of the turn's knowledge
// table over the trimmed, lower-cased message; the first rule with a hit
// decides, and without one the table's fallback intent stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/intent/intent.h"
#include "internal/domain/result.h"
#include "internal/domain/session/session.h"
#include "internal/knowledge/table.h"

namespace tolvane::service::intent {

// What the dialog pipeline holds to name a message's intent.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Names the intent of `message` by the rules of `knowledge`, the table of
  // the turn; returns a result whenever it returns no error. Thread-safe.
  virtual domain::Result<domain::intent::Result> Recognize(
      const domain::Context& ctx, const knowledge::Table& knowledge, const std::string& session_id,
      const std::string& message, const std::vector<domain::session::MessageContext>& window) = 0;
};

class Service final : public Recognizer {
 public:
  // service::intent::Recognizer
  // Ignores the context, the session id and the window; never fails.
  domain::Result<domain::intent::Result> Recognize(
      const domain::Context& ctx, const knowledge::Table& knowledge, const std::string& session_id,
      const std::string& message,
      const std::vector<domain::session::MessageContext>& window) override;
};

// The intent `knowledge` gives `message`; `match`, when given, learns which
// rule and keyword decided (not found: the fallback).
domain::intent::Result Classify(const knowledge::Table& knowledge, std::string_view message,
                                knowledge::Match* match = nullptr);

// True as soon as one keyword, lower-cased, occurs in `text` (already prepared:
// trimmed and lower-cased) as a byte-wise substring.
bool containsAny(std::string_view text, const std::vector<std::string_view>& keywords);

}  // namespace tolvane::service::intent
