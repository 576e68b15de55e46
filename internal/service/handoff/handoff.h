// The handoff policy: after every recognized message it decides, by the
// figures of the turn's knowledge table, whether a human agent must take the
// conversation over, why, and how urgently.
#pragma once

#include <string>

#include "internal/domain/context.h"
#include "internal/domain/intent/intent.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"
#include "internal/knowledge/table.h"

namespace tolvane::service::handoff {

struct Decision {
  bool ShouldHandoff = false;  // "should_handoff"
  std::string Reason;          // "reason": the intent name, "low_confidence" or empty
  std::string Priority;        // "priority": "P0" to "P3", or empty
};

void WriteJSON(domain::json::Writer& w, const Decision& d);

class HandoffDecider {
 public:
  virtual ~HandoffDecider() = default;
  // Decides on `intent` (may be null) at `turn_count` (counting the current
  // message) by the policy of `knowledge`, the table of the turn; returns a
  // decision whenever it returns no error. Thread-safe.
  virtual domain::Result<Decision> ShouldHandoff(const domain::Context& ctx,
                                                 const knowledge::Table& knowledge,
                                                 const domain::intent::Result* intent,
                                                 int64_t turn_count) = 0;
};

// The decision of `policy` on `intent` (may be null: the zero decision) at
// `turn_count`. In order: an intent that needs a human or is sensitive hands
// off with its name and the human priority; from the policy's turn on, a
// confidence below its threshold hands off as "low_confidence"; otherwise no
// handoff, with the no-handoff priority.
Decision Decide(const knowledge::Policy& policy, const domain::intent::Result* intent,
                int64_t turn_count);

// The policy of the table: stateless, never fails.
class Service final : public HandoffDecider {
 public:
  // service::handoff::HandoffDecider
  domain::Result<Decision> ShouldHandoff(const domain::Context& ctx,
                                         const knowledge::Table& knowledge,
                                         const domain::intent::Result* intent,
                                         int64_t turn_count) override;
};

}  // namespace tolvane::service::handoff
