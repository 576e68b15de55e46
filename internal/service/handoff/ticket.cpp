/*
 * Makes the id and the contents of a handoff ticket without storing either; the caller gets the id
 * first and passes it to OpenTicket with the same instant.
 */
#include "internal/service/handoff/ticket.h"

#include <utility>

#include "internal/domain/idclock.h"

namespace tolvane::service::handoff {

std::string TicketID(std::string_view session_id, const domain::Instant& now) {
  return domain::NewID(session_id, now);
}

domain::ticket::Ticket OpenTicket(std::string id, TicketFields fields, const domain::Instant& now) {
  domain::ticket::Ticket t;
  t.ID = std::move(id);
  t.SessionID = std::move(fields.SessionID);
  t.UserID = std::move(fields.UserID);
  // Only an empty priority is replaced; "P0" stays "P0", and no other value is checked or changed.
  t.Priority = fields.Priority.empty() ? std::string(kDefaultPriority) : std::move(fields.Priority);
  t.Status = std::string(domain::ticket::kStatusOpen);
  t.HandoffReason = std::move(fields.Reason);
  t.ContextSnapshot = std::move(fields.Snapshot);
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return t;
}

}  // namespace tolvane::service::handoff
