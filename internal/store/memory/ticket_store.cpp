/*
 * Keeps tickets in a vector that only grows, so a ticket's position is fixed and serves as its
 * handle in the id index, the chain of equal ids, the open bitmap, the creation order and the move
 * history. Creating and moving tickets hold mu_ exclusively and update the ticket, counters and
 * bitmap in one hold, so statistics and open listings need no pass over all the tickets. The
 * creation order is instead brought up to date by the next listing, under a second lock taken
 * after mu_.
 */
#include "internal/store/memory/ticket_store.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::store::memory {
namespace {

namespace dt = domain::ticket;

// Tickets in these statuses still need an agent's work.
bool isOpen(std::string_view status) {
  // These three statuses share the Open total and the open bit, so a move from open to assigned
  // takes one from Open and adds it back.
  return status == dt::kStatusOpen || status == dt::kStatusAssigned ||
         status == dt::kStatusProcessing;
}

bool canAssign(std::string_view status) { return status == dt::kStatusOpen; }
// Since no status is refused, Resolve fails only for an unknown id. Resolving a closed ticket
// moves it from the Closed total to Resolved.
bool canResolve(std::string_view /*status*/) { return true; }
// An open ticket has to be assigned or resolved before it can be closed, and a closed one cannot
// be closed again.
bool canClose(std::string_view status) {
  return status == dt::kStatusResolved || status == dt::kStatusAssigned ||
         status == dt::kStatusProcessing;
}

// A resolution time counts as set when present and not the zero instant.
bool hasTime(const std::optional<domain::Instant>& t) { return t.has_value() && !t->IsZero(); }

// The length of [from, to] in minutes: whole seconds plus the remaining
// nanoseconds, over 60. Worked out from the parts so that even a span from the
// zero instant cannot overflow a nanosecond count.
double minutesBetween(const domain::Instant& from, const domain::Instant& to) {
  const int64_t whole = to.UnixSeconds() - from.UnixSeconds();
  // May be negative, which the sum below evens out: from 10 s + 900,000,000 ns to 12 s +
  // 100,000,000 ns gives 2 whole seconds and -800,000,000 ns, so 1.2 s or 0.02 minutes.
  const int64_t nanos = int64_t{to.Nanos()} - from.Nanos();
  const double seconds = static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
  return seconds / 60;
}

// A ticket's term in the average: its resolution time in minutes, 0 while it
// has none.
double resolutionMinutes(const dt::Ticket& t) {
  return hasTime(t.ResolvedAt) ? minutesBetween(t.CreatedAt, *t.ResolvedAt) : 0.0;
}

// The average over the resolved and closed tickets of the terms that add up
// to `minutes`; with none, `minutes` as it is.
double averageMinutes(double minutes, const domain::ticketstats::Stats& s) {
  // One resolved and one closed ticket with terms of 10 and 20 minutes give 30 / 2 = 15. The test
  // avoids a division by zero.
  const int64_t finished = s.Resolved + s.Closed;
  return finished > 0 ? minutes / static_cast<double>(finished) : minutes;
}

}  // namespace

domain::Result<> TicketStore::Create(const domain::Context& /*ctx*/, dt::Ticket t) {
  std::unique_lock lock(mu_);
  const size_t at = tickets_.size();
  tickets_.push_back(std::move(t));
  // Grows in step with tickets_, because chain walks index it by ticket position.
  next_same_id_.push_back(kNone);
  const std::string& id = tickets_.back().ID;
  // A repeated id is accepted: the index keeps the position of the first ticket, and later ones
  // are reached through next_same_id_.
  auto [first, added] = first_by_id_.For(id).TryEmplace(id, at);
  if (!added) {
    // Appends at the chain's end, so that walks meet equal ids in the order they were added. With
    // the id at 3 and 7 and a new ticket at 9, the walk stops at 7 and links it to 9.
    size_t last = first->value;
    while (next_same_id_[last] != kNone) last = next_same_id_[last];
    next_same_id_[last] = at;
  }
  // One word covers 64 tickets: position 0 adds the first word, position 64 the second. It must
  // exist before noteOpen writes to it.
  if (at % 64 == 0) open_bits_.push_back(0);
  noteOpen(at);
  const dt::Ticket& added_ticket = tickets_.back();
  // Moves change neither priority, channel nor handoff reason, so those totals are counted only
  // here, while the status counts also follow each move.
  ++totals_.Total;
  countStatus(added_ticket.Status, 1);
  ++totals_.ByPriority[added_ticket.Priority];
  if (added_ticket.ContextSnapshot) {
    if (auto it = added_ticket.ContextSnapshot->find("channel");
        it != added_ticket.ContextSnapshot->end() && it->value().is_string()) {
      ++totals_.ByChannel[std::string(it->value().get_string())];
    }
  }
  if (!added_ticket.HandoffReason.empty()) ++totals_.HandoffCount;
  noteMinutes(at, 0.0);
  return domain::Ok();
}

void TicketStore::countStatus(std::string_view status, int64_t delta) {
  // Statuses outside the groups below are counted here alone. A status that its last ticket has
  // left stays in the map with a count of 0.
  by_status_[std::string(status)] += delta;
  if (isOpen(status)) {
    totals_.Open += delta;
  } else if (status == dt::kStatusResolved) {
    totals_.Resolved += delta;
  } else if (status == dt::kStatusClosed) {
    totals_.Closed += delta;
  }
}

// Call after the ticket has changed, with its term from before. With a sum of 30, a ticket going
// from 10 to 25 minutes makes it 45.
void TicketStore::noteMinutes(size_t at, double before) {
  minutes_sum_ += resolutionMinutes(tickets_[at]) - before;
}

void TicketStore::noteOpen(size_t at) {
  // Position 70 is bit 6 of word 1.
  const uint64_t bit = uint64_t{1} << (at % 64);
  if (isOpen(tickets_[at].Status)) {
    open_bits_[at / 64] |= bit;
  } else {
    open_bits_[at / 64] &= ~bit;
  }
}

domain::Result<dt::Ticket> TicketStore::GetByID(const domain::Context& /*ctx*/,
                                                const std::string& id) {
  ReadLock lock(mu_);
  const auto* first = first_by_id_.For(id).Find(id);
  if (first == nullptr) return domain::Fail(domain::NotFoundError("ticket not found: " + id));
  return tickets_[first->value];
}

domain::Result<std::vector<dt::Ticket>> TicketStore::ListOpen(const domain::Context& /*ctx*/,
                                                              int64_t limit) {
  ReadLock lock(mu_);
  // A limit of zero or less means all open tickets.
  const size_t max = limit <= 0 ? tickets_.size() : static_cast<size_t>(limit);
  std::vector<dt::Ticket> open;
  for (size_t word = 0; word < open_bits_.size(); ++word) {
    // Each pass takes the lowest set bit and then clears it, so tickets come out in the order they
    // were added. Bits 1010 in word 1 give positions 65 and 67.
    for (uint64_t bits = open_bits_[word]; bits != 0; bits &= bits - 1) {
      if (open.size() >= max) return open;
      open.push_back(tickets_[word * 64 + static_cast<size_t>(std::countr_zero(bits))]);
    }
  }
  return open;
}

template <class Change>
domain::Result<> TicketStore::moveTicket(const std::string& id, bool (*allowed)(std::string_view),
                                         const char* refusal, std::string_view action,
                                         const std::string& actor_id, domain::Instant now,
                                         Change change) {
  std::unique_lock lock(mu_);
  const auto* first = first_by_id_.For(id).Find(id);
  // Moves the first ticket with this id whose status allows it. An unknown id skips the loop and
  // gets the same conflict error as a refused move.
  for (size_t at = first == nullptr ? kNone : first->value; at != kNone; at = next_same_id_[at]) {
    if (!allowed(tickets_[at].Status)) continue;
    // The old status and the old term have to be taken before the change overwrites them; the new
    // ones are added after it.
    countStatus(tickets_[at].Status, -1);
    const double before = resolutionMinutes(tickets_[at]);
    change(tickets_[at]);
    countStatus(tickets_[at].Status, 1);
    noteOpen(at);
    noteMinutes(at, before);
    const dt::Ticket& t = tickets_[at];
    auto& moves = moves_[at];
    // At the cap the oldest move makes room, so the history keeps the latest ones.
    if (moves.size() >= dt::kMaxTicketMoves) moves.erase(moves.begin());
    // Recorded after the change, so the entry shows the status, assignee and resolution that the
    // move led to.
    moves.push_back(dt::TicketMove{std::string(action), dt::MoveActor(actor_id), now, t.Status,
                                   t.AssignedTo, t.Resolution});
    return domain::Ok();
  }
  return domain::Fail(domain::ConflictError(refusal));
}

domain::Result<> TicketStore::Assign(const domain::Context& /*ctx*/, const std::string& ticket_id,
                                     const std::string& agent_id, const std::string& actor_id,
                                     const std::string& /*source_ip*/, domain::Instant now) {
  return moveTicket(ticket_id, canAssign, "ticket not assignable", dt::kMoveAssign, actor_id, now,
                    [&](dt::Ticket& t) {
                      t.AssignedTo = agent_id;
                      t.Status = std::string(dt::kStatusAssigned);
                      t.UpdatedAt = now;
                    });
}

domain::Result<> TicketStore::Resolve(const domain::Context& /*ctx*/, const std::string& ticket_id,
                                      const std::string& resolution, const std::string& actor_id,
                                      const std::string& /*source_ip*/, domain::Instant now) {
  return moveTicket(ticket_id, canResolve, "ticket not resolvable", dt::kMoveResolve, actor_id, now,
                    [&](dt::Ticket& t) {
                      t.Resolution = resolution;
                      t.Status = std::string(dt::kStatusResolved);
                      // Resolving again restamps the time, and noteMinutes replaces the ticket's
                      // old term in the sum.
                      t.ResolvedAt = now;
                      t.UpdatedAt = now;
                    });
}

domain::Result<> TicketStore::Close(const domain::Context& /*ctx*/, const std::string& ticket_id,
                                    const std::string& resolution, const std::string& actor_id,
                                    const std::string& /*source_ip*/, domain::Instant now) {
  return moveTicket(ticket_id, canClose, "ticket not closable", dt::kMoveClose, actor_id, now,
                    [&](dt::Ticket& t) {
                      t.Resolution = resolution;
                      t.Status = std::string(dt::kStatusClosed);
                      // A ticket resolved before it was closed keeps its resolution time.
                      if (!hasTime(t.ResolvedAt)) t.ResolvedAt = now;
                      t.UpdatedAt = now;
                    });
}

std::map<std::string, int64_t> TicketStore::CountByStatus() const {
  ReadLock lock(mu_);
  return by_status_;
}

domain::Result<domain::ticketstats::Stats> TicketStore::GetStats(const domain::Context& /*ctx*/) {
  ReadLock lock(mu_);
  // The average is filled in on this copy, so totals_ stays untouched under the read lock.
  domain::ticketstats::Stats s = totals_;
  s.AvgResolutionTimeMinutes = averageMinutes(minutes_sum_, s);
  return s;
}

// Adds the tickets created since the last listing to by_created_. The caller holds mu_ and
// order_mu_. Entries already sorted stay valid because moves change neither CreatedAt nor ID.
void TicketStore::extendOrder() {
  const size_t old = by_created_.size();
  if (old == tickets_.size()) return;
  auto less = [this](size_t a, size_t b) {
    const dt::Ticket& x = tickets_[a];
    const dt::Ticket& y = tickets_[b];
    if (x.CreatedAt != y.CreatedAt) return x.CreatedAt < y.CreatedAt;
    if (const int c = x.ID.compare(y.ID); c != 0) return c < 0;
    // Position breaks the last tie, so tickets equal in time and id still have one fixed order.
    return a < b;
  };
  for (size_t at = old; at < tickets_.size(); ++at) by_created_.push_back(at);
  // Taken after the appends, which may move the vector's storage and invalidate iterators.
  const auto first_new = by_created_.begin() + static_cast<std::ptrdiff_t>(old);
  std::sort(first_new, by_created_.end(), less);
  // Tickets mostly in time order skip the merge: after 1, 3, 5, new times 6, 7 are in place
  // already, while a new 4 has to be merged in.
  if (old > 0 && less(*first_new, *(first_new - 1))) {
    std::inplace_merge(by_created_.begin(), first_new, by_created_.end(), less);
  }
}

domain::Result<dt::TicketPage> TicketStore::ListTickets(const domain::Context& /*ctx*/,
                                                        const dt::TicketQuery& q) {
  auto matches = [&q](const dt::Ticket& t) {
    if (!q.Status.empty() && t.Status != q.Status) return false;
    if (!q.Assignee.empty() && t.AssignedTo != q.Assignee) return false;
    if (q.Channel.empty()) return true;
    if (!t.ContextSnapshot) return false;
    auto it = t.ContextSnapshot->find("channel");
    return it != t.ContextSnapshot->end() && it->value().is_string() &&
           it->value().get_string() == q.Channel;
  };
  // A limit of zero or less gives a page of one ticket.
  const size_t limit = q.Limit > 0 ? static_cast<size_t>(q.Limit) : 1;

  ReadLock lock(mu_);
  // Readers can share mu_, yet extendOrder changes by_created_; this lock keeps listings apart,
  // and is held through the scan that reads the order.
  std::lock_guard order(order_mu_);
  extendOrder();
  dt::TicketPage page;
  // Takes the ticket at `at` when it matches; false once the page is full
  // and a further match shows that more follow.
  auto take = [&](size_t at) {
    const dt::Ticket& t = tickets_[at];
    if (!matches(t)) return true;
    // Checked only after a match: with a limit of 2, a third matching ticket sets More and is left
    // out.
    if (page.Items.size() == limit) {
      page.More = true;
      return false;
    }
    page.Items.push_back(t);
    return true;
  };
  auto beforeKey = [this](size_t at, const dt::TicketKey& key) {
    return dt::CompareKey(tickets_[at].CreatedAt, tickets_[at].ID, key) < 0;
  };
  auto afterKey = [this](const dt::TicketKey& key, size_t at) {
    return dt::CompareKey(tickets_[at].CreatedAt, tickets_[at].ID, key) > 0;
  };
  if (q.Newest) {
    // Newest first: the tickets before the key, from the last of them back.
    auto end = by_created_.end();
    // Stops short of the key itself: in the order 1, 2, 3, 4 with the key at 3, the walk back
    // yields 2, then 1.
    if (q.After) end = std::lower_bound(by_created_.begin(), end, *q.After, beforeKey);
    for (auto it = end; it != by_created_.begin();) {
      if (!take(*--it)) break;
    }
  } else {
    auto begin = by_created_.begin();
    // Starts past the key: with the key at 3, the page begins at 4.
    if (q.After) begin = std::upper_bound(begin, by_created_.end(), *q.After, afterKey);
    for (auto it = begin; it != by_created_.end(); ++it) {
      if (!take(*it)) break;
    }
  }
  return page;
}

domain::Result<std::vector<dt::TicketMove>> TicketStore::History(const domain::Context& /*ctx*/,
                                                                 const std::string& id) {
  ReadLock lock(mu_);
  const auto* first = first_by_id_.For(id).Find(id);
  if (first == nullptr) return domain::Fail(domain::NotFoundError("ticket not found: " + id));
  // The creation entry is built from the ticket on each call and not stored in moves_, so dropping
  // old moves cannot lose it.
  std::vector<dt::TicketMove> history{dt::CreationMove(tickets_[first->value])};
  if (auto it = moves_.find(first->value); it != moves_.end()) {
    history.insert(history.end(), it->second.begin(), it->second.end());
  }
  return history;
}

}  // namespace tolvane::store::memory
