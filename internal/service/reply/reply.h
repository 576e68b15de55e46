// The reply service: turns a recognized intent into the canned answer of the
// knowledge table.
#pragma once

#include <string_view>

#include "internal/domain/intent/intent.h"
#include "internal/domain/knowledge/knowledge.h"

namespace tolvane::service::reply {

class Service {
 public:
  // Keeps a reference to `knowledge`, which must outlive the service.
  explicit Service(const domain::knowledge::AnswerSource& knowledge) : knowledge_(knowledge) {}

  // The reply for `intent` (null: the "general" answer). The view lives as
  // long as the knowledge source.
  std::string_view Generate(const domain::intent::Result* intent) const;

 private:
  const domain::knowledge::AnswerSource& knowledge_;
};

}  // namespace tolvane::service::reply
