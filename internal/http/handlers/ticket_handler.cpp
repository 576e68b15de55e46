#include "internal/http/handlers/ticket_handler.h"

#include <string>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/json/writer.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;
namespace httpx = platform::httpx;

// The first value of `key` in the query, without surrounding white space.
std::string queryParam(const httpx::Request& r, std::string_view key) {
  return std::string(trimSpace(httpx::QueryValue(r.raw_query, key)));
}

// {"<key>":true}, the answer of a successful move.
void writeDone(httpx::ResponseWriter& w, std::string_view key) {
  writeJSON(w, 200, domain::json::JsonMap{{key, true}});
}

}  // namespace

std::string_view pathParam(std::string_view path, std::string_view prefix,
                           std::string_view suffix) {
  std::string_view rest = path;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  if (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest;
}

TicketHandler::TicketHandler(domain::ticket::TicketService& service, AuditRecorder* /*audit*/)
    : service_(service), now_(domain::SystemNow) {}

void TicketHandler::List(httpx::ResponseWriter& w, httpx::Request& r) {
  auto tickets = service_.ListOpen(r.ctx, kTicketListLimit);
  if (!tickets) {
    writeError(w, 500, cserrors::kSysListTickets);
    return;
  }
  std::string out;
  domain::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("items");
  jw.BeginArray();
  for (const auto& t : *tickets) WriteJSON(jw, t);
  jw.EndArray();
  jw.EndObject();
  writeJSONBytes(w, 200, out);
}

void TicketHandler::Get(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id(pathParam(r.path, kTicketPathPrefix, ""));
  if (id.empty()) {
    writeError(w, 400, cserrors::kReqTicketAgent);
    return;
  }
  auto ticket = service_.GetByID(r.ctx, id);
  if (!ticket) {
    writeError(w, 404, cserrors::kTicketNotFound);
    return;
  }
  std::string out;
  domain::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("ticket");
  WriteJSON(jw, *ticket);
  jw.EndObject();
  writeJSONBytes(w, 200, out);
}

void TicketHandler::Assign(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id(pathParam(r.path, kTicketPathPrefix, "/assign"));
  const std::string agent = queryParam(r, "agent_id");
  if (id.empty() || agent.empty()) {
    writeError(w, 400, cserrors::kReqTicketAgent);
    return;
  }
  const std::string actor = queryParam(r, "actor_id");
  const std::string source_ip = clientIP(r.remote_addr);
  if (!service_.Assign(r.ctx, id, agent, actor, source_ip, now_())) {
    writeError(w, 409, cserrors::kTktAlreadyAssigned);
    return;
  }
  writeDone(w, "assigned");
}

void TicketHandler::Resolve(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id(pathParam(r.path, kTicketPathPrefix, "/resolve"));
  const std::string resolution = queryParam(r, "resolution");
  if (id.empty() || resolution.empty()) {
    writeError(w, 400, cserrors::kReqResolveFields);
    return;
  }
  const std::string actor = queryParam(r, "actor_id");
  const std::string source_ip = clientIP(r.remote_addr);
  if (!service_.Resolve(r.ctx, id, resolution, actor, source_ip, now_())) {
    writeError(w, 409, cserrors::kTicketResolveConflict);
    return;
  }
  writeDone(w, "resolved");
}

void TicketHandler::Close(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id(pathParam(r.path, kTicketPathPrefix, "/close"));
  const std::string resolution = queryParam(r, "resolution");
  if (id.empty() || resolution.empty()) {
    writeError(w, 400, cserrors::kReqCloseFields);
    return;
  }
  const std::string actor = queryParam(r, "actor_id");
  const std::string source_ip = clientIP(r.remote_addr);
  if (!service_.Close(r.ctx, id, resolution, actor, source_ip, now_())) {
    writeError(w, 409, cserrors::kTicketCloseConflict);
    return;
  }
  writeDone(w, "closed");
}

}  // namespace tolvane::http::handlers
