#include "internal/service/reply/reply.h"

namespace tolvane::service::reply {

std::string_view Service::Generate(const domain::knowledge::AnswerSource& answers,
                                   const domain::intent::Result* intent) const {
  // No intent name is empty, so the empty name always gets the fallback.
  return answers.Answer(intent == nullptr ? std::string_view() : std::string_view(intent->Intent));
}

}  // namespace tolvane::service::reply
