#include "internal/service/reply/reply.h"

namespace tolvane::service::reply {

std::string_view Generate(const knowledge::Table& knowledge, const domain::intent::Result* intent) {
  // No intent name is empty, so the empty name always gets the fallback.
  return knowledge.Answer(intent == nullptr ? std::string_view()
                                            : std::string_view(intent->Intent));
}

}  // namespace tolvane::service::reply
