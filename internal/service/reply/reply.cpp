/*
 * Looks up the answer by the intent's name, falling back to the general name when there is no
 * result.
 */
#include "internal/service/reply/reply.h"

namespace tolvane::service::reply {

std::string_view Service::Generate(const domain::intent::Result* intent) const {
  return knowledge_.Answer(intent == nullptr ? domain::intent::kGeneral
                                             : std::string_view(intent->Intent));
}

}  // namespace tolvane::service::reply
