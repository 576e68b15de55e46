// Ticket: a request for a human agent to take over a session, its closed
// vocabularies, and the store interfaces that create, read and move tickets
// and that page through them and their histories for the agents' console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::domain::ticket {

// Ticket statuses.
inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusAssigned = "assigned";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusResolved = "resolved";
inline constexpr std::string_view kStatusClosed = "closed";
// Every ticket status, in the order a ticket moves through them.
inline constexpr std::string_view kStatuses[] = {kStatusOpen, kStatusAssigned, kStatusProcessing,
                                                 kStatusResolved, kStatusClosed};

// Ticket priorities, most urgent first.
inline constexpr std::string_view kPriorityP0 = "P0";
inline constexpr std::string_view kPriorityP1 = "P1";
inline constexpr std::string_view kPriorityP2 = "P2";
inline constexpr std::string_view kPriorityP3 = "P3";

struct Ticket {
  std::string ID;                                // "id"
  std::string SessionID;                         // "session_id"
  std::string UserID;                            // "user_id", omitted when empty
  std::string Priority;                          // "priority"
  std::string Status;                            // "status"
  std::string HandoffReason;                     // "handoff_reason"
  std::string AssignedTo;                        // "assigned_to", omitted when empty
  std::optional<json::JsonMap> ContextSnapshot;  // "context_snapshot" (null when absent)
  std::string Resolution;                        // "resolution", omitted when empty
  Instant CreatedAt;                             // "created_at"
  std::optional<Instant> ResolvedAt;             // "resolved_at", omitted when absent
  Instant UpdatedAt;                             // "updated_at"
};

void WriteJSON(json::Writer& w, const Ticket& t);

// The actions of a ticket's history: its creation, then each move.
inline constexpr std::string_view kMoveCreate = "create";
inline constexpr std::string_view kMoveAssign = "assign";
inline constexpr std::string_view kMoveResolve = "resolve";
inline constexpr std::string_view kMoveClose = "close";

// Most moves a history read returns (the latest ones), its creation aside.
inline constexpr size_t kMaxTicketMoves = 50;

// One entry of a ticket's history, with the ticket's state after it.
struct TicketMove {
  std::string Action;      // "action": kMoveCreate, kMoveAssign, ...
  std::string ActorID;     // "actor_id": who acted, "system" when nobody was named
  Instant At;              // "at"
  std::string Status;      // "status" after the move
  std::string AssignedTo;  // "assigned_to" after the move, "" for none
  std::string Resolution;  // "resolution" after the move, "" for none
};

// Writes every field, the empty ones included, in the order above.
void WriteJSON(json::Writer& w, const TicketMove& m);

// Who a history names for a move by `actor_id`: the id without surrounding
// white space, or "system" when that leaves nothing (as the audit trail
// records it).
std::string MoveActor(std::string_view actor_id);

// The creation entry of `t`'s history: created "open" with no agent and no
// resolution, at its CreatedAt, by the snapshot's "actor_id" (a manual
// handoff's agent) when that is a non-blank text, else by "system".
TicketMove CreationMove(const Ticket& t);

// Where a page of the ticket list continues: the creation time and id of the
// last ticket of the page before.
struct TicketKey {
  Instant CreatedAt;
  std::string ID;
};

// Orders tickets as the list does, oldest first: by creation time, then id
// (byte order). Negative when (created, id) comes before `key`, 0 when equal,
// positive after.
int CompareKey(const Instant& created, std::string_view id, const TicketKey& key);

// A page of the ticket list. Empty filters match every ticket.
struct TicketQuery {
  std::string Status{};    // exact status
  std::string Channel{};   // the context snapshot's "channel" text
  std::string Assignee{};  // exact agent id
  bool Newest = true;      // newest first (creation time, then id, descending); false: oldest first
  int64_t Limit = 50;      // most tickets on the page, at least 1
  std::optional<TicketKey> After{};  // the page starts after this ticket, in the page's order
};

struct TicketPage {
  std::vector<Ticket> Items;
  bool More = false;  // tickets follow the last item in the page's order
};

// Pages through the tickets and reads each one's history (the agents'
// console's view). Thread-safe.
class TicketBrowser {
 public:
  virtual ~TicketBrowser() = default;
  // The tickets that match `q`, in its order. A key in q.After that no
  // ticket has still places the page: pages stay stable while tickets are
  // added.
  virtual Result<TicketPage> ListTickets(const Context& ctx, const TicketQuery& q) = 0;
  // The ticket's creation, then its latest kMaxTicketMoves moves, oldest
  // first; fails with kNotFound when no ticket has this id.
  virtual Result<std::vector<TicketMove>> History(const Context& ctx, const std::string& id) = 0;
};

// Creates tickets (the session API's view).
class TicketCreator {
 public:
  virtual ~TicketCreator() = default;
  // Stores `t` as given. Thread-safe.
  virtual Result<> Create(const Context& ctx, Ticket t) = 0;
};

// Creates and reads tickets (the dialog pipeline's view).
class TicketRepository : public TicketCreator {
 public:
  // Returns a copy of the first ticket with this id; fails with kNotFound when
  // there is none. Thread-safe.
  virtual Result<Ticket> GetByID(const Context& ctx, const std::string& id) = 0;
};

// Lists and moves tickets through the agent workflow (the ticket API's view).
// The actor id and source IP are for stores that audit each move. A move that
// no stored ticket allows (no ticket with the id, or one in another status)
// fails with kConflict; a store that cannot do the work fails with its own
// kind. Thread-safe.
class TicketService {
 public:
  virtual ~TicketService() = default;
  virtual Result<> Assign(const Context& ctx, const std::string& ticket_id,
                          const std::string& agent_id, const std::string& actor_id,
                          const std::string& source_ip, Instant now) = 0;
  virtual Result<> Close(const Context& ctx, const std::string& ticket_id,
                         const std::string& resolution, const std::string& actor_id,
                         const std::string& source_ip, Instant now) = 0;
  // As TicketRepository::GetByID.
  virtual Result<Ticket> GetByID(const Context& ctx, const std::string& id) = 0;
  // The tickets that still need work, at most `limit` of them.
  virtual Result<std::vector<Ticket>> ListOpen(const Context& ctx, int64_t limit) = 0;
  virtual Result<> Resolve(const Context& ctx, const std::string& ticket_id,
                           const std::string& resolution, const std::string& actor_id,
                           const std::string& source_ip, Instant now) = 0;
};

}  // namespace tolvane::domain::ticket
