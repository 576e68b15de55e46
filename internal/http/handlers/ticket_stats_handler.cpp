/*
 * Answers a statistics request in three steps: fetch the figures, record the access, write the
 * answer. A failed fetch ends the request before the second step, and the outcome of the recording
 * is dropped, so it can't alter the answer.
 */
#include "internal/http/handlers/ticket_stats_handler.h"

#include <string>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "internal/http/handlers/store_errors.h"

namespace tolvane::http::handlers {

TicketStatsHandler::TicketStatsHandler(domain::ticketstats::TicketStatsService& stats,
                                       AuditRecorder* audit)
    : stats_(stats), audit_(audit), now_(domain::SystemNow) {}

void TicketStatsHandler::Get(platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
  auto stats = stats_.GetStats(r.ctx);
  if (!stats) {
    writeStoreError(w, StoreCall::kTicketStats, stats.error());
    return;
  }
  recordStatsAccess(r.ctx, r.remote_addr);
  writeJSON(w, 200, *stats);
}

void TicketStatsHandler::recordStatsAccess(const domain::Context& ctx,
                                           std::string_view remote_addr) {
  if (audit_ == nullptr) return;
  // One reading feeds the id, the creation time and the text, so the three agree. For 08:00:00.25
  // at +08:00 the text ends in 08:00:00+08:00, while CreatedAt keeps the quarter second.
  const domain::Instant now = now_();
  std::string accessed_at;
  now.AppendRFC3339(accessed_at, /*whole_seconds=*/true);

  domain::audit::Event e;
  e.ID = newAuditID("audit", now);
  e.Type = std::string(domain::audit::kTypeTicketStatsAccessed);
  e.Action = std::string(domain::audit::kTypeTicketStatsAccessed);
  e.ActorID = "system";
  e.SourceIP = clientIP(remote_addr);
  e.AfterState = domain::json::JsonMap{{"stats_accessed_at", accessed_at}};
  e.CreatedAt = now;
  (void)audit_->Add(ctx, std::move(e));
}

}  // namespace tolvane::http::handlers
