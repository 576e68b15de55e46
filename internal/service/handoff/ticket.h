// The ticket a handoff opens, the same for the dialog pipeline's handoffs and
// for the manual handoff: its id, its default priority and its fields.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/instant.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/ticket/ticket.h"

namespace tolvane::service::handoff {

// The priority of a handoff that names none.
inline constexpr std::string_view kDefaultPriority = "P2";

// The id of a ticket opened for session `session_id` at `now`: the session id,
// "-", and the Unix nanoseconds of `now` (never the same twice in a process).
std::string TicketID(std::string_view session_id, const domain::Instant& now);

// What a handoff puts in its ticket.
struct TicketFields {
  std::string SessionID;
  std::string UserID;
  std::string Priority;  // kDefaultPriority when empty
  std::string Reason;
  domain::json::JsonMap Snapshot;
};

// The "open" ticket `id` of `fields`, created and updated at `now`, with no
// agent, resolution or resolution time.
domain::ticket::Ticket OpenTicket(std::string id, TicketFields fields, const domain::Instant& now);

}  // namespace tolvane::service::handoff
