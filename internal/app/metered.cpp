/*
 * Wraps an inner ticket service so that assigning, resolving and closing a ticket also report
 * metrics. Each public method passes its target status and a lambda holding the real call to
 * counted, which reads the ticket, runs the move and records the outcome. The caller gets the
 * inner service's result unchanged.
 */
#include "internal/app/metered.h"

#include <chrono>
#include <optional>

namespace tolvane::app {

// Runs `move` exactly once; it must return domain::Result<>. `action` labels refusals, `to` labels
// completed moves.
template <class Move>
domain::Result<> MeteredTicketService::counted(const domain::Context& ctx,
                                               const std::string& ticket_id,
                                               std::string_view action, std::string_view to,
                                               domain::Instant now, Move move) {
  std::optional<domain::ticket::Ticket> before;
  // Read before the move, because afterwards Status would no longer be the one the ticket left. A
  // failed read doesn't stop the move; it only means a successful move goes unmeasured.
  if (auto got = inner_.GetByID(ctx, ticket_id); got) before = std::move(*got);
  auto moved = move();
  if (!moved) {
    // Only conflicts count as refusals; other errors go back to the caller uncounted.
    if (moved.error().Kind() == domain::ErrorKind::kConflict) metrics_.Refused(action);
    return moved;
  }
  if (!before) return moved;
  metrics_.Moved(before->Status, to);
  // Age runs from the ticket's creation to `now`: created at 1,000,000,000 ns and moved at
  // 4,000,000,000 ns gives 3 s.
  const auto age = std::chrono::nanoseconds(now.UnixNano() - before->CreatedAt.UnixNano());
  if (to == domain::ticket::kStatusAssigned) metrics_.TimeToAssign(age);
  if (to == domain::ticket::kStatusResolved) metrics_.TimeToResolve(age);
  return moved;
}

domain::Result<> MeteredTicketService::Assign(const domain::Context& ctx,
                                              const std::string& ticket_id,
                                              const std::string& agent_id,
                                              const std::string& actor_id,
                                              const std::string& source_ip, domain::Instant now) {
  // The lambda can capture the arguments by reference because counted calls it before returning.
  return counted(ctx, ticket_id, "assign", domain::ticket::kStatusAssigned, now,
                 [&] { return inner_.Assign(ctx, ticket_id, agent_id, actor_id, source_ip, now); });
}

domain::Result<> MeteredTicketService::Resolve(const domain::Context& ctx,
                                               const std::string& ticket_id,
                                               const std::string& resolution,
                                               const std::string& actor_id,
                                               const std::string& source_ip, domain::Instant now) {
  return counted(ctx, ticket_id, "resolve", domain::ticket::kStatusResolved, now, [&] {
    return inner_.Resolve(ctx, ticket_id, resolution, actor_id, source_ip, now);
  });
}

domain::Result<> MeteredTicketService::Close(const domain::Context& ctx,
                                             const std::string& ticket_id,
                                             const std::string& resolution,
                                             const std::string& actor_id,
                                             const std::string& source_ip, domain::Instant now) {
  // The closed status matches neither duration check in counted, so a close records the move but
  // no time.
  return counted(ctx, ticket_id, "close", domain::ticket::kStatusClosed, now, [&] {
    return inner_.Close(ctx, ticket_id, resolution, actor_id, source_ip, now);
  });
}

}  // namespace tolvane::app
