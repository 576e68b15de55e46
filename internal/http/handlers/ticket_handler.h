// TicketHandler: the agents' ticket endpoints. It lists the tickets that still
// need work, reads one, and assigns, resolves and closes tickets, taking the
// ticket id from the path and every other input from the query string. The
// workflow rules are the store's; the handler validates, forwards and maps
// each failure to its answer through the table of store_errors.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/instant.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/http/handlers/common.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

// Path prefix of the single-ticket endpoints.
inline constexpr std::string_view kTicketPathPrefix = "/api/v1/customer-service/tickets/";
// Most tickets one listing returns.
inline constexpr int64_t kTicketListLimit = 50;

class TicketHandler {
 public:
  // Keeps the reference to `service`, which must outlive the handler. `audit`
  // is not kept: no ticket endpoint writes an event itself (a store that
  // audits its moves gets the actor and source address). The clock is the
  // system clock.
  TicketHandler(domain::ticket::TicketService& service, AuditRecorder* audit);

  // Replaces the clock that stamps the moves (tests).
  void SetClock(domain::Clock now) { now_ = std::move(now); }

  // GET .../tickets: 200 {"items":[...]} with at most 50 open tickets in the
  // store's order; 500 "CS_SYS_5002" when the store fails.
  void List(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // GET .../tickets/{id}: 200 {"ticket":...}; 400 "CS_REQ_4005" without an
  // id; 404 "CS_TICKET_4001" on any store error (none stored included).
  void Get(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // POST .../{id}/assign?agent_id=: 200 {"assigned":true}; 400 "CS_REQ_4005";
  // 409 "CS_TKT_4002" on any store error.
  void Assign(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // POST .../{id}/resolve?resolution=: 200 {"resolved":true}; 400
  // "CS_REQ_4006"; 409 "CS_TICKET_4092" on any store error.
  void Resolve(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);
  // POST .../{id}/close?resolution=: 200 {"closed":true}; 400 "CS_REQ_4007";
  // 409 "CS_TICKET_4093" on any store error.
  void Close(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

 private:
  domain::ticket::TicketService& service_;
  domain::Clock now_;
};

}  // namespace tolvane::http::handlers
