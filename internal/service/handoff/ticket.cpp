#include "internal/service/handoff/ticket.h"

#include <utility>

#include "internal/domain/idclock.h"

namespace tolvane::service::handoff {

std::string TicketID(std::string_view session_id, const domain::Instant& now) {
  return domain::NewID(session_id, now);
}

domain::ticket::Ticket OpenTicket(std::string id, TicketSpec spec, const domain::Instant& now) {
  domain::ticket::Ticket t;
  t.ID = std::move(id);
  t.SessionID = std::move(spec.SessionID);
  t.UserID = std::move(spec.UserID);
  t.Priority = spec.Priority.empty() ? std::string(kDefaultPriority) : std::move(spec.Priority);
  t.Status = std::string(domain::ticket::kStatusOpen);
  t.HandoffReason = std::move(spec.Reason);
  t.ContextSnapshot = std::move(spec.Snapshot);
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return t;
}

}  // namespace tolvane::service::handoff
