// SessionHandler: actions on a conversation session from outside the dialog.
// Feedback records a user's score of the conversation in the audit trail; a
// manual handoff, the service's work (service/handoff/manual.h), opens an
// "open" ticket for a human agent at once, whatever the dialog rules decided.
// Neither changes the session itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/instant.h"
#include "internal/domain/json/decoder.h"
#include "internal/http/handlers/common.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/metrics/service.h"
#include "internal/service/handoff/manual.h"

namespace tolvane::http::handlers {

// Path prefix of the session endpoints.
inline constexpr std::string_view kSessionPathPrefix = "/api/v1/customer-service/sessions/";

// The body of a feedback request.
struct FeedbackRequest {
  int64_t Score = 0;    // "score", 1 to 5
  std::string Comment;  // "comment", optional
};

// The body of a manual handoff request.
struct HandoffRequest {
  std::string Reason;    // "reason", required once trimmed
  std::string Priority;  // "priority", optional: upper-cased, "P2" when empty
};

const domain::json::FieldTable<FeedbackRequest>& FeedbackRequestFields();
const domain::json::FieldTable<HandoffRequest>& HandoffRequestFields();

// The session id of a path ".../sessions/{id}/feedback" or ".../{id}/handoff":
// the prefix removed, then a final "/feedback", then a final "/handoff", then
// every "/" at either end. Empty when the path ends in neither action.
std::string_view sessionPathParam(std::string_view path);

class SessionHandler {
 public:
  // Keeps the references; both must outlive the handler. `audits` may be null
  // (no feedback events). The clock is the system clock.
  SessionHandler(service::handoff::ManualHandoff& handoff, AuditRecorder* audits);

  // Replaces the clock that stamps feedback events (tests); the handoff's is
  // the service's.
  void SetClock(domain::Clock now) { now_ = std::move(now); }

  // Counts the manual handoffs and their tickets; either may be null; both
  // must outlive the handler.
  void SetMetrics(platform::metrics::DialogMetrics* dialog,
                  platform::metrics::TicketMetrics* tickets) {
    dialog_metrics_ = dialog;
    ticket_metrics_ = tickets;
  }

  // POST .../{id}/feedback: 200 {"session_id","submitted":true} and a
  // "feedback" event, for any session id; 400 "CS_REQ_4005" without an id,
  // "CS_REQ_4001" for a body that does not decode, "CS_REQ_4009" for a score
  // outside 1 to 5; 413 "CS_REQ_4131" when reading the body failed with
  // kTooLarge (the route's body limit).
  void Feedback(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // POST .../{id}/handoff: 200 {"priority","session_id","ticket_id"} once the
  // service has opened the ticket; 400 "CS_REQ_4005", "CS_REQ_4001" or
  // "CS_REQ_4010" (blank reason), the service not called; 413 "CS_REQ_4131"
  // for a body past the limit, as Feedback; the service's failures answered
  // from the table of store_errors.h: 404 "CS_SES_4001" when the session
  // cannot be read, 500 "CS_SYS_5002" when the ticket cannot be stored.
  void Handoff(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

 private:
  service::handoff::ManualHandoff& handoff_;
  AuditRecorder* audits_;
  domain::Clock now_;
  platform::metrics::DialogMetrics* dialog_metrics_ = nullptr;
  platform::metrics::TicketMetrics* ticket_metrics_ = nullptr;
};

}  // namespace tolvane::http::handlers
