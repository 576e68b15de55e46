// The agent workflow over the table cs_tickets: assign, resolve and close are
// each one UPDATE guarded by the ticket's current status, so of two agents
// moving one ticket at once exactly one succeeds. Every successful move writes
// one "ticket_state_changed" audit row afterwards; a failed audit write is
// only logged and never fails or undoes the move. A move that has started
// runs its update and audit row to the end (within 5 seconds) even when the
// caller's context is cancelled meanwhile. Reads are the TicketStore's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/domain/ticketstats/stats.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/ticket_store.h"

namespace tolvane::store::postgres {

using LogAttr = std::pair<std::string_view, std::string_view>;

// Where the workflow store reports a failure that it does not return.
class ErrorLog {
 public:
  virtual ~ErrorLog() = default;
  // Writes one record at level ERROR with the attributes in the order given.
  // Thread-safe.
  virtual void Error(std::string_view msg, std::initializer_list<LogAttr> attrs) = 0;
};

// Plain-text lines "<time> ERROR <msg> key=value ...": the time in RFC 3339
// with nanoseconds; a value that is empty or holds a blank, '=', '"' or a
// control character is quoted with Go-style escapes. Thread-safe.
class TextLog final : public ErrorLog {
 public:
  // Writes to `out` (not owned) with `now`.
  TextLog(std::FILE* out, domain::Clock now) : out_(out), now_(std::move(now)) {}

  // ErrorLog
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs) override;

 private:
  std::FILE* out_;
  domain::Clock now_;
  std::mutex mu_;
};

// The process-wide default log: a TextLog on standard error with the system
// clock, apart from the service's JSON log on standard output.
ErrorLog& DefaultLog();

class TicketWorkflowStore final : public domain::ticket::TicketService,
                                  public domain::ticket::TicketRepository,
                                  public domain::ticketstats::TicketStatsService {
 public:
  // Keeps `db` (not owned; null makes every call fail with "db is nil") and
  // reads through a TicketStore of its own over it. Audit rows go to `audit`
  // (not owned; null: none are written), failed audit writes to `log` (not
  // owned; null: not reported).
  TicketWorkflowStore(DB* db, domain::audit::AuditRepository* audit, ErrorLog* log = &DefaultLog());

  // domain::ticket::TicketService
  // Each move fails with its refusal text ("ticket not assignable", "ticket
  // not resolvable", "ticket not closable", kind kConflict) when no ticket
  // with the id is in a status the move accepts, with the database's error when the update
  // fails, and with ctx's error when ctx has ended before the move starts;
  // either way nothing changed and no audit row is written. Once started, a
  // move is not cut short by ctx's cancellation or deadline.
  //
  // "open" to "assigned"; an empty agent id is stored as none.
  domain::Result<> Assign(const domain::Context& ctx, const std::string& ticket_id,
                          const std::string& agent_id, const std::string& actor_id,
                          const std::string& source_ip, domain::Instant now) override;
  // "resolved", "assigned" or "processing" to "closed"; a resolution time set
  // by an earlier resolve stays.
  domain::Result<> Close(const domain::Context& ctx, const std::string& ticket_id,
                         const std::string& resolution, const std::string& actor_id,
                         const std::string& source_ip, domain::Instant now) override;
  domain::Result<domain::ticket::Ticket> GetByID(const domain::Context& ctx,
                                                 const std::string& id) override;
  domain::Result<std::vector<domain::ticket::Ticket>> ListOpen(const domain::Context& ctx,
                                                               int64_t limit) override;
  // "open", "assigned" or "processing" to "resolved": a resolved or closed
  // ticket is not resolved again.
  domain::Result<> Resolve(const domain::Context& ctx, const std::string& ticket_id,
                           const std::string& resolution, const std::string& actor_id,
                           const std::string& source_ip, domain::Instant now) override;

  // domain::ticket::TicketRepository
  domain::Result<> Create(const domain::Context& ctx, domain::ticket::Ticket t) override;

  // domain::ticketstats::TicketStatsService
  domain::Result<domain::ticketstats::Stats> GetStats(const domain::Context& ctx) override;

 private:
  struct Move;

  // Runs `m` on the ticket and audits it when a row changed.
  domain::Result<> updateAndAudit(const domain::Context& ctx, const Move& m,
                                  const std::string& ticket_id, const std::string& value,
                                  const std::string& actor_id, const std::string& source_ip,
                                  domain::Instant now);
  // Adds the move's audit row, dated by the system clock; a failure is logged.
  void writeAudit(const domain::Context& ctx, const std::string& ticket_id, std::string_view action,
                  const std::string& actor_id, const std::string& source_ip,
                  domain::json::JsonMap after_state);

  DB* db_;
  TicketStore tickets_;
  domain::audit::AuditRepository* audit_;
  ErrorLog* log_;
  domain::Clock now_;
};

}  // namespace tolvane::store::postgres
