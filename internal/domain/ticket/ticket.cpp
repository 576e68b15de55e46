/*
 * Turns tickets and their recorded moves into JSON, rebuilds a ticket's first move from the ticket
 * itself, and orders tickets by creation time and id. CreationMove gets its actor through
 * MoveActor, so a blank name in the snapshot ends up as the system actor.
 */
#include "internal/domain/ticket/ticket.h"

#include "internal/domain/text/text.h"

namespace tolvane::domain::ticket {
namespace {

constexpr std::string_view kSystemActor = "system";

}  // namespace

// Empty fields are written as empty strings here, whereas the ticket writer leaves out its empty
// optional ones.
void WriteJSON(json::Writer& w, const TicketMove& m) {
  w.BeginObject();
  w.Key("action");
  w.String(m.Action);
  w.Key("actor_id");
  w.String(m.ActorID);
  w.Key("at");
  w.Time(m.At);
  w.Key("status");
  w.String(m.Status);
  w.Key("assigned_to");
  w.String(m.AssignedTo);
  w.Key("resolution");
  w.String(m.Resolution);
  w.EndObject();
}

// Trimming comes before the emptiness test, so "  " gives "system" and " u1 " gives "u1".
std::string MoveActor(std::string_view actor_id) {
  const std::string_view trimmed = text::TrimSpace(actor_id);
  return std::string(trimmed.empty() ? kSystemActor : trimmed);
}

TicketMove CreationMove(const Ticket& t) {
  std::string actor(kSystemActor);
  if (t.ContextSnapshot) {
    if (auto it = t.ContextSnapshot->find("actor_id");
        it != t.ContextSnapshot->end() && it->value().is_string()) {
      actor = MoveActor(it->value().get_string());
    }
  }
  // The status is open whatever t.Status says now, because the move describes the ticket at
  // creation.
  return TicketMove{
      std::string(kMoveCreate), std::move(actor), t.CreatedAt, std::string(kStatusOpen), "", ""};
}

int CompareKey(const Instant& created, std::string_view id, const TicketKey& key) {
  if (created < key.CreatedAt) return -1;
  if (key.CreatedAt < created) return 1;
  // Equal times fall through to a bytewise id comparison, so "10" sorts before "9".
  const int c = id.compare(key.ID);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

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
  // The key stays even without a snapshot, with null as its value.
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
