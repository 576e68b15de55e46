// UnifiedMessage: one user message as a channel posts it to the webhook, and
// the de-duplication store interface that remembers which messages were seen.
#pragma once

#include <string>

#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/decoder.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::domain::message {

struct UnifiedMessage {
  std::string MessageID;    // "message_id"; empty: never de-duplicated
  std::string Channel;      // "channel"
  std::string OpenID;       // "open_id"
  std::string UserID;       // "user_id", omitted when empty
  std::string Content;      // "content"
  std::string ContentType;  // "content_type", omitted when empty
  Instant Timestamp;        // "timestamp"; zero means absent
  std::string ReplyTo;      // "reply_to", omitted when empty
};

void WriteJSON(json::Writer& w, const UnifiedMessage& m);
// The fields of UnifiedMessage as the webhook decodes them.
const json::FieldTable<UnifiedMessage>& UnifiedMessageFields();

// Remembers (channel, message id) pairs.
class DedupRepository {
 public:
  virtual ~DedupRepository() = default;
  // Records the pair with `session_id` beside it. Returns true when the pair
  // is new (and now recorded), false when it was recorded before; atomic, so
  // of two concurrent calls for one pair exactly one gets true. Thread-safe.
  virtual Result<bool> TryRecord(const Context& ctx, const std::string& channel,
                                 const std::string& message_id, const std::string& session_id) = 0;
};

}  // namespace tolvane::domain::message
