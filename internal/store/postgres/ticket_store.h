// Tickets in the table cs_tickets: creation, lookup by id, the listing of the
// tickets that still need work (by priority group, then age) and the ticket
// statistics, aggregated in the database, and the console's paged list and
// ticket histories (from the workflow's audit rows). The workflow moves are
// the TicketWorkflowStore's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/domain/ticket/ticket.h"
#include "internal/domain/ticketstats/stats.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

// The statement of one page of the console's list: its text and its
// parameters in order.
struct PageStatement {
  std::string SQL;
  std::vector<std::string> Params;
};

// The statement TicketStore::ListTickets runs for `q`: a filter for each
// condition q sets, the page start, the order, and q.Limit + 1 rows.
PageStatement TicketPageStatement(const domain::ticket::TicketQuery& q);

class TicketStore final : public domain::ticket::TicketRepository,
                          public domain::ticketstats::TicketStatsService,
                          public domain::ticket::TicketBrowser {
 public:
  // Keeps `db` (not owned; may be null, then every call fails with "db is nil").
  explicit TicketStore(DB* db) : db_(db) {}

  // domain::ticket::TicketRepository
  // A ticket whose CreatedAt is zero is stored with one system clock reading
  // as its creation and update time. The session id must be a UUID; an id
  // that is already stored is refused by the database.
  domain::Result<> Create(const domain::Context& ctx, domain::ticket::Ticket t) override;
  // Fails with "sql: no rows in result set" (kNotFound) when no ticket has
  // this id. A stored snapshot that is not a JSON object reads back as none.
  domain::Result<domain::ticket::Ticket> GetByID(const domain::Context& ctx,
                                                 const std::string& id) override;

  // domain::ticketstats::TicketStatsService
  // Five aggregate queries, one after another; under concurrent changes the
  // figures may each see the table at a different moment. Tickets count by
  // channel through their session's row.
  domain::Result<domain::ticketstats::Stats> GetStats(const domain::Context& ctx) override;

  // domain::ticket::TicketBrowser
  // One query, served by an index of 002_console for each filter; ids
  // compare byte by byte. A page reads at most q.Limit + 1 rows.
  domain::Result<domain::ticket::TicketPage> ListTickets(
      const domain::Context& ctx, const domain::ticket::TicketQuery& q) override;
  // One query: the ticket's creation from its row and its latest moves from
  // the "ticket_state_changed" audit rows, each dated by its row; the agent
  // and the resolution after a move carry over from the moves before it.
  // Fails with "sql: no rows in result set" (kNotFound) when no ticket has
  // this id.
  domain::Result<std::vector<domain::ticket::TicketMove>> History(const domain::Context& ctx,
                                                                  const std::string& id) override;

  // The "open", "assigned" and "processing" tickets, "P0", "P1", "P2" first in
  // that order and every other priority after them, oldest first within each
  // group; at most `limit` of them, 20 when `limit` is 0 or below.
  domain::Result<std::vector<domain::ticket::Ticket>> ListOpen(const domain::Context& ctx,
                                                               int64_t limit);

  // How many tickets are in each status now: one grouped count over the
  // status index (the metrics cache it).
  domain::Result<std::map<std::string, int64_t>> CountByStatus(const domain::Context& ctx);

 private:
  DB* db_;
};

}  // namespace tolvane::store::postgres
