// The knowledge base interface: canned answers keyed by intent name. The reply
// service reads it; the knowledge table in force implements it.
#pragma once

#include <string_view>

namespace tolvane::domain::knowledge {

class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  // The answer for `intent` (compared exactly), or the fallback's answer when
  // there is none. The view stays valid for the life of the source, whose
  // table never changes. Thread-safe.
  virtual std::string_view Answer(std::string_view intent) const = 0;
};

}  // namespace tolvane::domain::knowledge
