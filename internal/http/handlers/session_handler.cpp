#include "internal/http/handlers/session_handler.h"

#include <locale.h>
#include <wctype.h>

#include "internal/domain/audit/audit.h"
#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/idclock.h"
#include "internal/domain/text/text.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;
namespace httpx = platform::httpx;
namespace json = domain::json;

constexpr std::string_view kFeedbackSuffix = "/feedback";
constexpr std::string_view kHandoffSuffix = "/handoff";
constexpr std::string_view kDefaultPriority = "P2";
constexpr std::string_view kSystemActor = "system";

// The actor of a request: the trimmed "actor_id" query value, or "system".
std::string actorOf(const httpx::Request& r) {
  std::string actor(trimSpace(httpx::QueryValue(r.raw_query, "actor_id")));
  if (actor.empty()) actor = kSystemActor;
  return actor;
}

// A locale with Unicode case mappings, or null where the C library has none
// (non-ASCII letters then keep their case).
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// `s` with every letter in upper case, one code point at a time.
std::string upperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A')
                                               : static_cast<char>(byte));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = domain::text::DecodeRune(s, i, cp);
    if (n == 0) {  // ill-formed: kept as it is
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (locale_t loc = unicodeLocale(); loc != static_cast<locale_t>(0)) {
      const auto upper = towupper_l(static_cast<wint_t>(cp), loc);
      if (upper > 0 && static_cast<char32_t>(upper) <= 0x10FFFF) cp = static_cast<char32_t>(upper);
    }
    domain::text::AppendRune(out, cp);
    i += n;
  }
  return out;
}

// Answers a body that did not decode: 413 "CS_REQ_4131" when it passed the
// route's body limit, else 400 "CS_REQ_4001".
void writeUndecodable(httpx::ResponseWriter& w, const json::DecodeError& err) {
  if (err.kind == json::DecodeFailure::kSource && err.error.Is(domain::ErrorCode::kTooLarge)) {
    writeError(w, 413, cserrors::kReqBodyTooLarge);
    return;
  }
  writeError(w, 400, cserrors::kReqInvalidJSON);
}

}  // namespace

const json::FieldTable<FeedbackRequest>& FeedbackRequestFields() {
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
  std::string_view rest = path;
  if (rest.starts_with(kSessionPathPrefix)) rest.remove_prefix(kSessionPathPrefix.size());
  if (!rest.ends_with(kFeedbackSuffix) && !rest.ends_with(kHandoffSuffix)) return {};
  if (rest.ends_with(kFeedbackSuffix)) rest.remove_suffix(kFeedbackSuffix.size());
  if (rest.ends_with(kHandoffSuffix)) rest.remove_suffix(kHandoffSuffix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest;
}

SessionHandler::SessionHandler(domain::session::SessionGetter& sessions,
                               domain::ticket::TicketCreator& tickets, AuditRecorder* audits)
    : sessions_(sessions), tickets_(tickets), audits_(audits), now_(domain::SystemNow) {}

void SessionHandler::Feedback(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string session_id(sessionPathParam(r.path));
  if (session_id.empty()) {
    writeError(w, 400, cserrors::kReqTicketAgent);
    return;
  }
  FeedbackRequest req;
  if (auto decoded = decodeBody(r, FeedbackRequestFields(), req,
                                json::DecodeOptions{.DisallowUnknownFields = true});
      !decoded) {
    writeUndecodable(w, decoded.error());
    return;
  }
  if (req.Score < 1 || req.Score > 5) {
    writeError(w, 400, cserrors::kReqFeedbackScore);
    return;
  }

  const std::string actor = actorOf(r);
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
    writeUndecodable(w, decoded.error());
    return;
  }
  const std::string reason(trimSpace(req.Reason));
  if (reason.empty()) {
    writeError(w, 400, cserrors::kReqHandoffReason);
    return;
  }
  auto session = sessions_.GetByID(r.ctx, session_id);
  if (!session) {
    writeError(w, 404, cserrors::kSesNotFound);
    return;
  }
  const std::string priority =
      req.Priority.empty() ? std::string(kDefaultPriority) : upperCase(req.Priority);

  const std::string actor = actorOf(r);
  const std::string source_ip = clientIP(r.remote_addr);
  const domain::Instant now = now_();
  const std::string ticket_id = session_id + "-" + std::to_string(domain::IDNanos(now));

  domain::ticket::Ticket t;
  t.ID = ticket_id;
  t.SessionID = session_id;
  t.UserID = session->UserID;
  t.Priority = priority;
  t.Status = std::string(domain::ticket::kStatusOpen);
  t.HandoffReason = reason;
  t.ContextSnapshot = json::JsonMap{{"channel", session->Channel},
                                    {"open_id", session->OpenID},
                                    {"manual", true},
                                    {"actor_id", actor},
                                    {"source", "customer_service_api"}};
  t.CreatedAt = now;
  t.UpdatedAt = now;
  if (!tickets_.Create(r.ctx, std::move(t))) {
    writeError(w, 500, cserrors::kSysListTickets);
    return;
  }

  if (audits_ != nullptr) {
    domain::audit::Event e;
    e.ID = newAuditID("handoff", now);
    e.SessionID = session_id;
    e.TicketID = ticket_id;
    e.Type = std::string(domain::audit::kTypeManualHandoff);
    e.Action = std::string(domain::audit::kActionCreate);
    e.ActorID = actor;
    e.SourceIP = source_ip;
    e.AfterState =
        json::JsonMap{{"ticket_id", ticket_id}, {"priority", priority}, {"reason", reason}};
    e.CreatedAt = now;
    (void)audits_->Add(r.ctx, std::move(e));
  }
  writeJSON(
      w, 200,
      json::JsonMap{{"session_id", session_id}, {"ticket_id", ticket_id}, {"priority", priority}});
}

}  // namespace tolvane::http::handlers
