/*
 * Turns one audit event into a JSON object, leaving out the keys of empty optional fields instead
 * of writing empty values.
 */
#include "internal/domain/audit/audit.h"

namespace tolvane::domain::audit {
namespace {

void optionalText(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

// An absent map and a present but empty one both write nothing, so a reader of the JSON cannot
// tell them apart.
void optionalMap(json::Writer& w, std::string_view key, const std::optional<json::JsonMap>& m) {
  if (!m || m->empty()) return;
  w.Key(key);
  w.Object(*m);
}

}  // namespace

void WriteJSON(json::Writer& w, const Event& e) {
  w.BeginObject();
  // Like type and created_at, written unconditionally, so an empty id still gives a key.
  w.Key("id");
  w.String(e.ID);
  optionalText(w, "session_id", e.SessionID);
  optionalText(w, "ticket_id", e.TicketID);
  w.Key("type");
  w.String(e.Type);
  optionalText(w, "action", e.Action);
  optionalText(w, "channel", e.Channel);
  optionalText(w, "open_id", e.OpenID);
  optionalText(w, "actor_id", e.ActorID);
  optionalText(w, "source_ip", e.SourceIP);
  optionalMap(w, "payload", e.Payload);
  optionalMap(w, "before_state", e.BeforeState);
  optionalMap(w, "after_state", e.AfterState);
  w.Key("created_at");
  w.Time(e.CreatedAt);
  optionalText(w, "request_id", e.RequestID);
  w.EndObject();
}

}  // namespace tolvane::domain::audit
