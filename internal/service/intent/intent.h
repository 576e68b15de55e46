// The built-in intent recognizer: an ordered list of keyword rules over the
// trimmed, lower-cased message; the first rule with a hit decides.
#pragma once

#include <cstddef>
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

// `text` lower-cased code point by code point (the simple mappings); bytes
// that are not well-formed UTF-8 are kept as they are. With `trim`, white
// space at both ends is dropped. Messages and keywords are searched in this
// form.
std::string prepare(std::string_view text, bool trim);

// True as soon as one keyword, lower-cased, occurs in `text` (already prepared:
// trimmed and lower-cased) as a byte-wise substring.
bool containsAny(std::string_view text, const std::vector<std::string_view>& keywords);

// Ordered sets of keywords, searched set by set, one keyword at a time.
class KeywordSets {
 public:
  // Keywords are matched byte for byte as given; empty ones never match.
  explicit KeywordSets(const std::vector<std::vector<std::string>>& sets);

  // The index of the first set, in order, one of whose keywords occurs in
  // `text` as a byte-wise substring; npos when none does.
  size_t FirstMatch(std::string_view text) const;

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  // The non-empty keywords of each set.
  std::vector<std::vector<std::string>> sets_;
};

}  // namespace tolvane::service::intent
