// The reply service: turns a recognized intent into the canned answer of the
// turn's knowledge table.
#pragma once

#include <string_view>

#include "internal/domain/intent/intent.h"
#include "internal/domain/knowledge/knowledge.h"

namespace tolvane::service::reply {

class Service {
 public:
  // The answer `answers` give `intent` (null: their answer for an unknown
  // intent, the fallback). The view lives as long as `answers`.
  std::string_view Generate(const domain::knowledge::AnswerSource& answers,
                            const domain::intent::Result* intent) const;
};

}  // namespace tolvane::service::reply
