// The handoff policy: after every recognized message it decides whether a
// human agent must take the conversation over, why, and how urgently.
#pragma once

#include <string>

#include "internal/domain/context.h"
#include "internal/domain/intent/intent.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::service::handoff {

struct Decision {
  bool ShouldHandoff = false;  // "should_handoff"
  std::string Reason;          // "reason": the intent name, "low_confidence" or empty
  std::string Priority;        // "priority": "P1", "P2", "P3" or empty
};

void WriteJSON(domain::json::Writer& w, const Decision& d);

class HandoffDecider {
 public:
  virtual ~HandoffDecider() = default;
  // Decides on `intent` (may be null) at `turn_count` (counting the current
  // message); returns a decision whenever it returns no error. Thread-safe.
  virtual domain::Result<Decision> ShouldHandoff(const domain::Context& ctx,
                                                 const domain::intent::Result* intent,
                                                 int64_t turn_count) = 0;
};

// The built-in policy: stateless, never fails.
class Service final : public HandoffDecider {
 public:
  // service::handoff::HandoffDecider
  domain::Result<Decision> ShouldHandoff(const domain::Context& ctx,
                                         const domain::intent::Result* intent,
                                         int64_t turn_count) override;
};

}  // namespace tolvane::service::handoff
