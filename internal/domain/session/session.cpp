/*
 * Writes a session and its context window as one JSON object. The Session overload calls the
 * MessageContext overload for each entry, between BeginArray and EndArray, so the entries keep the
 * order of the vector.
 */
#include "internal/domain/session/session.h"

namespace tolvane::domain::session {

void WriteJSON(json::Writer& w, const MessageContext& c) {
  w.BeginObject();
  w.Key("direction");
  w.String(c.Direction);
  w.Key("content");
  w.String(c.Content);
  w.Key("timestamp");
  w.Time(c.Timestamp);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("id");
  w.String(s.ID);
  w.Key("channel");
  w.String(s.Channel);
  w.Key("open_id");
  w.String(s.OpenID);
  if (!s.UserID.empty()) {
    w.Key("user_id");
    w.String(s.UserID);
  }
  w.Key("status");
  w.String(s.Status);
  w.Key("turn_count");
  w.Int(s.TurnCount);
  w.Key("last_message_at");
  w.Time(s.LastMessageAt);
  w.Key("context");
  w.BeginArray();
  // An empty window writes nothing here, which leaves the key with [].
  for (const auto& c : s.Context) WriteJSON(w, c);
  w.EndArray();
  w.EndObject();
}

}  // namespace tolvane::domain::session
