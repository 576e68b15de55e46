/*
 * Serves two actions on a session: feedback becomes an audit event, and a manual handoff becomes a
 * ticket opened by the service. Both handlers take the session id from the path, decode the body
 * strictly, check its fields, act and answer in JSON. The first check that fails writes its error
 * and returns before the audit trail or the service is called. Feedback looks up no session, while
 * a handoff leaves the lookup to the service and translates its failures into answers.
 */
#include "internal/http/handlers/session_handler.h"

#include "internal/domain/audit/audit.h"
#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/text/text.h"
#include "internal/http/handlers/store_errors.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;
namespace httpx = platform::httpx;
namespace json = domain::json;

constexpr std::string_view kFeedbackSuffix = "/feedback";
constexpr std::string_view kHandoffSuffix = "/handoff";
constexpr std::string_view kSystemActor = "system";

// The actor of a request: the trimmed "actor_id" query value, or "system".
std::string actorOf(const httpx::Request& r) {
  // queryParam trims, so a value of blanks counts as missing too.
  std::string actor = queryParam(r, "actor_id");
  if (actor.empty()) actor = kSystemActor;
  return actor;
}

}  // namespace

const json::FieldTable<FeedbackRequest>& FeedbackRequestFields() {
  // Built by the first call and shared by later ones. The language makes the initialisation of a
  // local static safe under concurrent calls.
  static const json::FieldTable<FeedbackRequest> kFields = [] {
    json::FieldTable<FeedbackRequest> t;
    t.Int("score", &FeedbackRequest::Score).Text("comment", &FeedbackRequest::Comment);
    return t;
  }();
  return kFields;
}

const json::FieldTable<HandoffRequest>& HandoffRequestFields() {
  static const json::FieldTable<HandoffRequest> kFields = [] {
    json::FieldTable<HandoffRequest> t;
    t.Text("reason", &HandoffRequest::Reason).Text("priority", &HandoffRequest::Priority);
    return t;
  }();
  return kFields;
}

std::string_view sessionPathParam(std::string_view path) {
  // What is left below the prefix must end in an action ("feedback" right
  // after the prefix, with no "/" before it, names no session).
  const std::string_view below =
      path.starts_with(kSessionPathPrefix) ? path.substr(kSessionPathPrefix.size()) : path;
  if (!below.ends_with(kFeedbackSuffix) && !below.ends_with(kHandoffSuffix)) return {};
  // The prefix is already gone, hence the empty one. The order of the suffixes matters:
  // "S1/handoff/feedback" loses both and gives "S1", but "S1/feedback/handoff" loses only the last
  // and gives "S1/feedback".
  return pathParam(below, "", {kFeedbackSuffix, kHandoffSuffix});
}

SessionHandler::SessionHandler(service::handoff::ManualHandoff& handoff, AuditRecorder* audits)
    : handoff_(handoff), audits_(audits), now_(domain::SystemNow) {}

void SessionHandler::Feedback(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string session_id(sessionPathParam(r.path));
  if (session_id.empty()) {
    writeError(w, 400, cserrors::kReqTicketAgent);
    return;
  }
  FeedbackRequest req;
  // Unknown keys are refused: {"score":4,"rating":5} is answered with 400, not accepted with a
  // field dropped.
  if (auto decoded = decodeBody(r, FeedbackRequestFields(), req,
                                json::DecodeOptions{.DisallowUnknownFields = true});
      !decoded) {
    writeError(w, undecodableBody(decoded.error()));
    return;
  }
  // A body without "score" leaves the 0 of FeedbackRequest, so the lower bound also catches a
  // missing score.
  if (req.Score < 1 || req.Score > 5) {
    writeError(w, 400, cserrors::kReqFeedbackScore);
    return;
  }

  const std::string actor = actorOf(r);
  // Read once, so that the event's id and its CreatedAt start from the same instant.
  const domain::Instant now = now_();
  if (audits_ != nullptr) {
    domain::audit::Event e;
    e.ID = newAuditID("feedback", now);
    e.SessionID = session_id;
    e.Type = std::string(domain::audit::kTypeFeedback);
    e.Action = std::string(domain::audit::kActionSubmit);
    e.ActorID = actor;
    e.SourceIP = clientIP(r.remote_addr);
    e.Payload = json::JsonMap{{"score", req.Score}, {"comment", req.Comment}};
    e.CreatedAt = now;
    (void)audits_->Add(r.ctx, std::move(e));
  }
  writeJSON(w, 200, json::JsonMap{{"session_id", session_id}, {"submitted", true}});
}

void SessionHandler::Handoff(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string session_id(sessionPathParam(r.path));
  if (session_id.empty()) {
    writeError(w, 400, cserrors::kReqTicketAgent);
    return;
  }
  HandoffRequest req;
  if (auto decoded = decodeBody(r, HandoffRequestFields(), req,
                                json::DecodeOptions{.DisallowUnknownFields = true});
      !decoded) {
    writeError(w, undecodableBody(decoded.error()));
    return;
  }
  // The check and the ticket both use the trimmed text, so a reason of blanks is refused. The
  // priority is passed on as sent.
  std::string reason(domain::text::TrimSpace(req.Reason));
  if (reason.empty()) {
    writeError(w, 400, cserrors::kReqHandoffReason);
    return;
  }

  auto opened = handoff_.Open(r.ctx, service::handoff::ManualRequest{
                                         .SessionID = session_id,
                                         .Reason = std::move(reason),
                                         .Priority = std::move(req.Priority),
                                         .ActorID = actorOf(r),
                                         .SourceIP = clientIP(r.remote_addr),
                                     });
  if (!opened) {
    // Only a failed session lookup is answered as such; a failure at any other step gets the
    // answer for a ticket that could not be stored.
    const StoreCall call =
        opened.error().step == service::handoff::ManualFailure::Step::kSessionLookup
            ? StoreCall::kHandoffSession
            : StoreCall::kHandoffTicket;
    writeStoreError(w, call, opened.error().error);
    return;
  }
  // Refused and failed handoffs have returned by now, so only opened tickets are counted. Each
  // pointer is tested separately because either may be null.
  if (dialog_metrics_ != nullptr) {
    dialog_metrics_->HandedOff(platform::metrics::DialogMetrics::Handoff::kManual);
  }
  if (ticket_metrics_ != nullptr) ticket_metrics_->Created();
  // Ticket id and priority come from the service's result, not from the body: a "p1" that was sent
  // is answered as "P1".
  writeJSON(w, 200,
            json::JsonMap{{"session_id", session_id},
                          {"ticket_id", opened->TicketID},
                          {"priority", opened->Priority}});
}

}  // namespace tolvane::http::handlers
