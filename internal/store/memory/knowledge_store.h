// KnowledgeStore: the fixed table of canned answers, keyed by intent name.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/domain/knowledge/knowledge.h"

namespace tolvane::store::memory {

class KnowledgeStore final : public domain::knowledge::AnswerSource {
 public:
  // A table with exactly the four built-in answers (quota, token, error,
  // general).
  KnowledgeStore();

  // domain::knowledge::AnswerSource
  std::string_view Answer(std::string_view intent) const override;

 private:
  std::unordered_map<std::string, std::string> answers_;
};

}  // namespace tolvane::store::memory
