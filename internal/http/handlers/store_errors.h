// What a failed store or service call answers: one table, from the call and
// the kind of its failure (not found, conflict, unavailable, invalid, busy, any
// other) to the status and catalogue code of the answer, used by every
// handler. The store's own text never reaches the client.
#pragma once

#include "internal/domain/result.h"
#include "internal/http/handlers/common.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

// The calls whose failures the handlers answer, one row of the table each.
enum class StoreCall {
  kWebhookTurn,     // the dialog pipeline's turn of a webhook message
  kTicketList,      // GET .../tickets
  kTicketGet,       // GET .../tickets/{id}
  kTicketAssign,    // POST .../tickets/{id}/assign
  kTicketResolve,   // POST .../tickets/{id}/resolve
  kTicketClose,     // POST .../tickets/{id}/close
  kTicketStats,     // GET .../tickets/stats
  kHandoffSession,  // POST .../sessions/{id}/handoff: reading the session
  kHandoffTicket,   // POST .../sessions/{id}/handoff: storing the ticket
  kAgentTickets,    // GET /api/v1/agent/tickets
  kAgentHistory,    // GET /api/v1/agent/tickets/{id}/history
  kAgentSession,    // GET /api/v1/agent/sessions/{id}
};

// The answer of `call` failing with `err`.
ErrorAnswer storeErrorAnswer(StoreCall call, const domain::Error& err);

// Writes that answer: the error body of its code with the catalogue's message
// (a busy answer as writeBusy writes it).
void writeStoreError(platform::httpx::ResponseWriter& w, StoreCall call, const domain::Error& err);

// Writes the busy answer, 503 with the code of a service too busy to serve the
// request now and "Retry-After: 1".
void writeBusy(platform::httpx::ResponseWriter& w);

}  // namespace tolvane::http::handlers
