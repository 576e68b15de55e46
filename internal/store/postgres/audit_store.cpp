/*
 * Turns an audit event into the eleven parameters of one insert and hands them to the database's
 * Defer. Add settles the time, the two states and the object first, then the action, actor and
 * request id with their fallbacks. Several of these values are views into the event, which Add
 * takes by value and so keeps alive until Defer returns.
 */
#include "internal/store/postgres/audit_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/text/text.h"
#include "internal/store/postgres/text_params.h"

namespace tolvane::store::postgres {
namespace {

namespace da = domain::audit;
using domain::json::JsonMap;
using domain::text::TrimSpace;

constexpr std::string_view kTenant = "default";
constexpr std::string_view kTicketObject = "ticket";
constexpr std::string_view kSystem = "system";
constexpr std::string_view kDefaultAction = "update";

// The parameter list in Add must keep this column order. NULLIF stores an empty source ip or
// request id as NULL.
constexpr std::string_view kInsert =
    "INSERT INTO cs_audit_logs(id, tenant_id, object_type, object_id, action, before_state, "
    "after_state, actor_id, source_ip, created_at, request_id) "
    "VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8, NULLIF($9,''), $10, NULLIF($11,''))";

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// An absent or empty map is the empty object.
std::string marshalJSON(const std::optional<JsonMap>& m) {
  if (!m || m->empty()) return "{}";
  return ValidJSON(*m);
}

struct AuditObject {
  std::string_view type;
  std::string_view id;
};

// The ticket the event concerns, else its session, else the system. The id
// chosen is stored as given, untrimmed.
AuditObject resolveAuditObject(const da::Event& e) {
  if (!isBlank(e.TicketID)) return {kTicketObject, e.TicketID};
  if (!isBlank(e.SessionID)) return {e.Type, e.SessionID};
  return {e.Type, kSystem};
}

// The after-state, or the payload when the event has no after-state.
const std::optional<JsonMap>& resolveAfterState(const da::Event& e) {
  // A present but empty map counts as no after-state. The result refers into the event, so nothing
  // is copied.
  if (e.AfterState && !e.AfterState->empty()) return e.AfterState;
  return e.Payload;
}

std::string_view coalesceActor(std::string_view actor) { return actor.empty() ? kSystem : actor; }

}  // namespace

domain::Result<> AuditStore::Add(const domain::Context& ctx, da::Event event) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  const domain::Instant at = event.CreatedAt.IsZero() ? domain::SystemNow() : event.CreatedAt;
  const std::string before = marshalJSON(event.BeforeState);
  const std::string after = marshalJSON(resolveAfterState(event));
  const AuditObject object = resolveAuditObject(event);

  std::string_view action = TrimSpace(event.Action);
  if (action.empty()) action = kDefaultAction;
  // Only the ActorID is trimmed: "   " with the OpenID " u2" stores " u2".
  std::string_view actor = TrimSpace(event.ActorID);
  if (actor.empty()) actor = event.OpenID;
  actor = coalesceActor(actor);

  const std::string_view request_id =
      event.RequestID.empty() ? ctx.RequestID() : std::string_view(event.RequestID);
  // The two states go in without ValidText because marshalJSON has already passed them through
  // ValidJSON or made them "{}".
  return db_->Defer(ctx, kInsert,
                    {ValidText(event.ID), kTenant, ValidText(object.type), ValidText(object.id),
                     ValidText(action), before, after, ValidText(actor), ValidText(event.SourceIP),
                     TimeParam(at), ValidText(request_id)});
}

}  // namespace tolvane::store::postgres
