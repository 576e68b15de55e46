// TicketStatsHandler: the agents' ticket statistics endpoint. It passes the
// ticket store's figures through unchanged and leaves one audit event per
// successful read.
#pragma once

#include <string_view>
#include <utility>

#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/ticketstats/stats.h"
#include "internal/http/handlers/common.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

class TicketStatsHandler {
 public:
  // Keeps the references; both must outlive the handler. `audit` may be null
  // (no events). The clock is the system clock.
  TicketStatsHandler(domain::ticketstats::TicketStatsService& stats, AuditRecorder* audit);

  // Replaces the clock of the access events (tests).
  void SetClock(domain::Clock now) { now_ = std::move(now); }

  // GET .../tickets/stats: 200 with the Stats record, after writing the access
  // event; 500 "CS_SYS_5002" (and no event) when the store fails. Neither the
  // query nor the body is read.
  void Get(platform::httpx::ResponseWriter& w, platform::httpx::Request& r);

  // Writes one "ticket_stats_accessed" event: actor "system", the client
  // address of `remote_addr`, and the access time both as the creation time
  // and, to the whole second, under "stats_accessed_at". The trail's error is
  // ignored.
  void recordStatsAccess(const domain::Context& ctx, std::string_view remote_addr);

 private:
  domain::ticketstats::TicketStatsService& stats_;
  AuditRecorder* audit_;
  domain::Clock now_;
};

}  // namespace tolvane::http::handlers
