// Event: one entry of the audit trail, the catalogue of event types, and the
// interface of the audit store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::domain::audit {

// Event types and actions.
inline constexpr std::string_view kTypeMessageProcessed = "message_processed";
inline constexpr std::string_view kActionProcess = "process";
inline constexpr std::string_view kTypeWebhookRejected = "webhook_rejected";
inline constexpr std::string_view kActionReject = "reject";
inline constexpr std::string_view kTypeWebhookSecurityRejected = "webhook_security_rejected";
inline constexpr std::string_view kActionSecurityReject = "security_reject";
inline constexpr std::string_view kTypeFeedback = "feedback";
inline constexpr std::string_view kActionSubmit = "submit";
inline constexpr std::string_view kTypeManualHandoff = "manual_handoff";
inline constexpr std::string_view kActionCreate = "create";
inline constexpr std::string_view kTypeTicketStatsAccessed = "ticket_stats_accessed";
inline constexpr std::string_view kTypeTicketStateChanged = "ticket_state_changed";

struct Event {
  std::string ID;                            // "id"
  std::string SessionID;                     // "session_id", omitted when empty
  std::string TicketID;                      // "ticket_id", omitted when empty
  std::string Type;                          // "type"
  std::string Action;                        // "action", omitted when empty
  std::string Channel;                       // "channel", omitted when empty
  std::string OpenID;                        // "open_id", omitted when empty
  std::string ActorID;                       // "actor_id", omitted when empty
  std::string SourceIP;                      // "source_ip", omitted when empty
  std::optional<json::JsonMap> Payload;      // "payload", omitted when empty
  std::optional<json::JsonMap> BeforeState;  // "before_state", omitted when empty
  std::optional<json::JsonMap> AfterState;   // "after_state", omitted when empty
  Instant CreatedAt;                         // "created_at"
  // The id of the request that wrote the event; the store takes it from the
  // context when it is empty.
  std::string RequestID;  // "request_id", omitted when empty
};

void WriteJSON(json::Writer& w, const Event& e);

// The audit trail. The HTTP handlers know it as AuditRecorder.
class AuditRepository {
 public:
  virtual ~AuditRepository() = default;
  // Appends `event` (callers move in what they no longer need). Thread-safe.
  virtual Result<> Add(const Context& ctx, Event event) = 0;
};

}  // namespace tolvane::domain::audit
