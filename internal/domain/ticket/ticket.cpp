/*
 * Writes a ticket as one JSON object in a fixed key order. Empty optional texts and an unset
 * ResolvedAt lose their key, while an unset snapshot keeps its key with null.
 */
#include "internal/domain/ticket/ticket.h"

namespace tolvane::domain::ticket {

void WriteJSON(json::Writer& w, const Ticket& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.ID);
  w.Key("session_id");
  w.String(t.SessionID);
  if (!t.UserID.empty()) {
    w.Key("user_id");
    w.String(t.UserID);
  }
  w.Key("priority");
  w.String(t.Priority);
  w.Key("status");
  w.String(t.Status);
  w.Key("handoff_reason");
  w.String(t.HandoffReason);
  if (!t.AssignedTo.empty()) {
    w.Key("assigned_to");
    w.String(t.AssignedTo);
  }
  w.Key("context_snapshot");
  // Tests whether a map is present, not whether it has entries, so an empty one still goes to
  // Object.
  if (t.ContextSnapshot) {
    w.Object(*t.ContextSnapshot);
  } else {
    w.Null();
  }
  if (!t.Resolution.empty()) {
    w.Key("resolution");
    w.String(t.Resolution);
  }
  w.Key("created_at");
  w.Time(t.CreatedAt);
  if (t.ResolvedAt) {
    w.Key("resolved_at");
    w.Time(*t.ResolvedAt);
  }
  w.Key("updated_at");
  w.Time(t.UpdatedAt);
  w.EndObject();
}

}  // namespace tolvane::domain::ticket
