// In-memory ticket store: every ticket in one list in creation order, found by
// id through an index, the agent workflow (assign, resolve, close) with a
// short history of each ticket's moves, the ticket statistics, kept up to
// date as tickets come and move, and the console's paged list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/sharded_map.h"
#include "internal/base/shared_mutex.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/domain/ticketstats/stats.h"

namespace tolvane::store::memory {

class TicketStore final : public domain::ticket::TicketRepository,
                          public domain::ticket::TicketService,
                          public domain::ticketstats::TicketStatsService,
                          public domain::ticket::TicketBrowser {
 public:
  TicketStore() = default;

  // domain::ticket::TicketRepository
  domain::Result<> Create(const domain::Context& ctx, domain::ticket::Ticket t) override;
  // Fails with "ticket not found: <id>" (kNotFound) for an id that is not
  // stored.
  domain::Result<domain::ticket::Ticket> GetByID(const domain::Context& ctx,
                                                 const std::string& id) override;

  // domain::ticket::TicketService
  // Each refusal below is of kind kConflict.
  // Fails with "ticket not assignable" unless an "open" ticket has this id.
  domain::Result<> Assign(const domain::Context& ctx, const std::string& ticket_id,
                          const std::string& agent_id, const std::string& actor_id,
                          const std::string& source_ip, domain::Instant now) override;
  // Fails with "ticket not closable" unless a "resolved", "assigned" or
  // "processing" ticket has this id.
  domain::Result<> Close(const domain::Context& ctx, const std::string& ticket_id,
                         const std::string& resolution, const std::string& actor_id,
                         const std::string& source_ip, domain::Instant now) override;
  // Limit 0 or below means no limit; creation order.
  domain::Result<std::vector<domain::ticket::Ticket>> ListOpen(const domain::Context& ctx,
                                                               int64_t limit) override;
  // Fails with "ticket not resolvable" when no ticket has this id.
  domain::Result<> Resolve(const domain::Context& ctx, const std::string& ticket_id,
                           const std::string& resolution, const std::string& actor_id,
                           const std::string& source_ip, domain::Instant now) override;

  // domain::ticketstats::TicketStatsService
  domain::Result<domain::ticketstats::Stats> GetStats(const domain::Context& ctx) override;

  // domain::ticket::TicketBrowser
  // Walks the tickets in the list's order from the page's start, so a page
  // costs the tickets it passes over; a filter that few tickets match passes
  // over many.
  domain::Result<domain::ticket::TicketPage> ListTickets(
      const domain::Context& ctx, const domain::ticket::TicketQuery& q) override;
  // The first ticket with the id: its creation, then its moves as this store
  // recorded them, with the time each caller passed. Fails with "ticket not
  // found: <id>" (kNotFound).
  domain::Result<std::vector<domain::ticket::TicketMove>> History(const domain::Context& ctx,
                                                                  const std::string& id) override;
  // How many tickets are in each status now (kept as tickets change).
  std::map<std::string, int64_t> CountByStatus() const;

 private:
  // Applies `change` to the first ticket with this id whose status `allowed`
  // accepts, under the exclusive lock, and records the move `action` by
  // `actor_id` at `now` in its history; fails with `refusal` when there is
  // none.
  template <class Change>
  domain::Result<> moveTicket(const std::string& id, bool (*allowed)(std::string_view),
                              const char* refusal, std::string_view action,
                              const std::string& actor_id, domain::Instant now, Change change);
  // Brings by_created_ up to every stored ticket. Call with mu_ held (either
  // side) and order_mu_ held.
  void extendOrder();
  // Records whether the ticket at `at` still needs an agent, from its status.
  // Call with mu_ held exclusively.
  void noteOpen(size_t at);
  // Adds `delta` to the count of the status `status` belongs to.
  void countStatus(std::string_view status, int64_t delta);
  // Records the resolution time of the ticket at `at`, whose term in the
  // average was `before` (0 for a new ticket). Call with mu_ held
  // exclusively.
  void noteMinutes(size_t at, double before);

  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The store's lock: readers share it, and a waiting writer goes before
  // new readers, so agents paging through tickets never hold off a Create.
  using ReadLock = std::shared_lock<base::SharedMutex>;

  mutable base::SharedMutex mu_;
  // Tickets are kept for good, so the list only grows: a deque grows without
  // moving what it holds, and a Create never waits for every stored ticket
  // to be moved while everyone else waits on the lock. A ticket stays where
  // it is.
  std::deque<domain::ticket::Ticket> tickets_;
  // For each ticket, the position of the next one created with the same id,
  // or kNone: ids are unique in practice, and a chain keeps the rare repeats
  // in creation order.
  std::deque<size_t> next_same_id_;
  // The position of the first ticket with each id. Sharded, so that growing
  // it rehashes one small part at a time and a Create never waits for all of
  // it; guarded by mu_ (the shards' own locks are not used).
  base::ShardedMap<size_t> first_by_id_;
  // Bit i set: ticket i still needs an agent. A listing of the open tickets
  // reads a bit per ticket and copies only the open ones, rather than
  // looking at every ticket ever made.
  std::vector<uint64_t> open_bits_;

  // The statistics' counts and maps (all but the average), kept by Create
  // and each move, so that reading them does not look at every ticket.
  domain::ticketstats::Stats totals_;
  // The average's sum of every ticket's resolution time in minutes (its
  // term; 0 while it has none), kept as one running total: each change adds
  // the difference of a ticket's term. It differs from a sum over the
  // tickets in creation order by rounding alone: at most about a unit in the
  // last place of the sum per change.
  double minutes_sum_ = 0;

  // The latest moves of each ticket that has moved (by position), at most
  // kMaxTicketMoves, oldest first; guarded by mu_. A ticket that never moved
  // has no entry, so a Create adds nothing here.
  std::unordered_map<size_t, std::vector<domain::ticket::TicketMove>> moves_;

  // The positions of the tickets in the list's order (creation time, id,
  // position), for the tickets [0, by_created_.size()) of the list. Kept up by the
  // listings rather than by Create, so that opening a ticket costs nothing
  // here: a listing first sorts in the tickets created since the last one,
  // which nearly always belong at the end. Guarded by order_mu_, taken with
  // mu_ held (so the tickets do not change meanwhile).
  std::mutex order_mu_;
  std::vector<size_t> by_created_;
  // Tickets per status, kept by countStatus.
  std::map<std::string, int64_t> by_status_;
};

}  // namespace tolvane::store::memory
