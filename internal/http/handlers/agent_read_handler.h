// AgentReadHandler: the read routes of the agents' console under
// /api/v1/agent/: who the caller is, the tickets page by page with filters
// and a cursor, one ticket's history, and one session with its conversation.
// Inputs come from the path and the query string; bodies are not read. The
// stores do the reading; the handler validates, forwards and maps each
// failure to its answer through the table of store_errors.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/session/session.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

// The prefix of the console's read routes, which no other route reaches.
inline constexpr std::string_view kAgentAPIPrefix = "/api/v1/agent/";
inline constexpr std::string_view kAgentWhoAmIPath = "/api/v1/agent/whoami";
inline constexpr std::string_view kAgentTicketsPath = "/api/v1/agent/tickets";
inline constexpr std::string_view kAgentTicketsPrefix = "/api/v1/agent/tickets/";
inline constexpr std::string_view kAgentHistorySuffix = "/history";
inline constexpr std::string_view kAgentSessionsPrefix = "/api/v1/agent/sessions/";

// The ticket list's page size: kDefaultPageSize without "limit", at most
// kMaxPageSize.
inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kMaxPageSize = 100;
// Most bytes of the "channel" and "assignee" filters.
inline constexpr size_t kMaxFilterBytes = 256;

class AgentReadHandler {
 public:
  // Keeps the references, which must outlive the handler. `per_agent_tokens`
  // tells that the token gate sets "actor_id" to the caller's own agent id
  // (RequireAgentTokens), which whoami then reports.
  AgentReadHandler(domain::ticket::TicketBrowser& tickets,
                   domain::session::ConversationReader& sessions, bool per_agent_tokens);

  // GET .../whoami: 200 {"agent_id":"<id>"}, the id of the caller's token,
  // or "" without per-agent tokens.
  void WhoAmI(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

  // GET .../tickets?status=&channel=&assignee=&order=&limit=&cursor=: 200
  // {"items":[<ticket>...],"next_cursor":"<cursor>"}, the cursor empty on the
  // last page. "order" is "newest" (the default) or "oldest"; "limit" 1 to
  // kMaxPageSize; "status" one of the ticket statuses; "cursor" the
  // next_cursor of a page before in the same order. Any other value: 400
  // "CS_REQ_4012". A store failure: 500 "CS_SYS_5002".
  void ListTickets(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

  // GET .../tickets/{id}/history: 200 {"items":[<move>...]}, oldest first,
  // the creation first. 404 "CS_TICKET_4001" for an unknown ticket (or no
  // id); 500 "CS_SYS_5001" when the store cannot look.
  void TicketHistory(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

  // GET .../sessions/{id}: 200 {"messages":[{"direction","content","at"}...],
  // "session":{"id","channel","open_id","status","turn_count",
  // "last_message_at"}}, the messages oldest first. 404 "CS_SES_4001" for an
  // unknown session (or no id); 500 "CS_SYS_5001" when the store cannot look.
  void GetSession(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

 private:
  domain::ticket::TicketBrowser& tickets_;
  domain::session::ConversationReader& sessions_;
  bool per_agent_tokens_;
};

// The opaque cursor of the page after `last` in the order `newest` (or
// oldest first): base64url, no padding.
std::string encodeTicketCursor(bool newest, const domain::ticket::Ticket& last);
// The key a cursor of order `newest` names; none for a text that is not
// such a cursor (another order's included).
std::optional<domain::ticket::TicketKey> decodeTicketCursor(bool newest, std::string_view cursor);

}  // namespace tolvane::http::handlers
