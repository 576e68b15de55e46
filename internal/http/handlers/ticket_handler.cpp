/*
 * Turns ticket requests into service calls and their results into JSON answers. The handlers that
 * take an id or text check them first and answer 400 without touching the service; then one
 * service call is made, and its error goes through the store-error table while success gets a 200
 * body. Each error branch returns at once, so a request gets exactly one answer. Requests share
 * only the service and the clock.
 */
#include "internal/http/handlers/ticket_handler.h"

#include <string>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/json/writer.h"
#include "internal/http/handlers/store_errors.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;
namespace httpx = platform::httpx;

// {"<key>":true}, the answer of a successful move.
void writeDone(httpx::ResponseWriter& w, std::string_view key) {
  writeJSON(w, 200, domain::json::JsonMap{{key, true}});
}

}  // namespace

TicketHandler::TicketHandler(domain::ticket::TicketService& service, AuditRecorder* /*audit*/)
    : service_(service), now_(domain::SystemNow) {}

void TicketHandler::List(httpx::ResponseWriter& w, httpx::Request& r) {
  // The query is not read here: a request with limit=10 still asks the service for 50.
  auto tickets = service_.ListOpen(r.ctx, kTicketListLimit);
  if (!tickets) {
    writeStoreError(w, StoreCall::kTicketList, tickets.error());
    return;
  }
  writeItems(w, *tickets);
}

void TicketHandler::Get(httpx::ResponseWriter& w, httpx::Request& r) {
  // No suffix is passed, so a GET of .../tickets/T1/assign looks up the id "T1/assign" and does
  // not read ticket T1.
  const std::string id(pathParam(r.path, kTicketPathPrefix));
  if (id.empty()) {
    // Assign answers with this same code, so its message names agent_id although a read needs only
    // the id.
    writeError(w, 400, cserrors::kReqTicketAgent);
    return;
  }
  auto ticket = service_.GetByID(r.ctx, id);
  if (!ticket) {
    writeStoreError(w, StoreCall::kTicketGet, ticket.error());
    return;
  }
  // The whole body is built in memory before the 200 is written.
  std::string out;
  domain::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("ticket");
  WriteJSON(jw, *ticket);
  jw.EndObject();
  writeJSONBytes(w, 200, out);
}

void TicketHandler::Assign(httpx::ResponseWriter& w, httpx::Request& r) {
  // The suffix comes off only at the very end of the path: .../T1/assign gives "T1", while
  // .../T1/assign/ gives "T1/assign".
  const std::string id(pathParam(r.path, kTicketPathPrefix, {"/assign"}));
  const std::string agent = queryParam(r, "agent_id");
  if (id.empty() || agent.empty()) {
    writeError(w, 400, cserrors::kReqTicketAgent);
    return;
  }
  // The actor is optional: an empty one is forwarded as it is, unlike the agent.
  const std::string actor = queryParam(r, "actor_id");
  const std::string source_ip = clientIP(r.remote_addr);
  if (auto moved = service_.Assign(r.ctx, id, agent, actor, source_ip, now_()); !moved) {
    writeStoreError(w, StoreCall::kTicketAssign, moved.error());
    return;
  }
  writeDone(w, "assigned");
}

void TicketHandler::Resolve(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id(pathParam(r.path, kTicketPathPrefix, {"/resolve"}));
  const std::string resolution = queryParam(r, "resolution");
  if (id.empty() || resolution.empty()) {
    writeError(w, 400, cserrors::kReqResolveFields);
    return;
  }
  const std::string actor = queryParam(r, "actor_id");
  const std::string source_ip = clientIP(r.remote_addr);
  // The clock is read only once the input has passed, and that one reading stamps the move.
  if (auto moved = service_.Resolve(r.ctx, id, resolution, actor, source_ip, now_()); !moved) {
    writeStoreError(w, StoreCall::kTicketResolve, moved.error());
    return;
  }
  writeDone(w, "resolved");
}

void TicketHandler::Close(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id(pathParam(r.path, kTicketPathPrefix, {"/close"}));
  const std::string resolution = queryParam(r, "resolution");
  if (id.empty() || resolution.empty()) {
    writeError(w, 400, cserrors::kReqCloseFields);
    return;
  }
  const std::string actor = queryParam(r, "actor_id");
  const std::string source_ip = clientIP(r.remote_addr);
  if (auto moved = service_.Close(r.ctx, id, resolution, actor, source_ip, now_()); !moved) {
    writeStoreError(w, StoreCall::kTicketClose, moved.error());
    return;
  }
  writeDone(w, "closed");
}

}  // namespace tolvane::http::handlers
