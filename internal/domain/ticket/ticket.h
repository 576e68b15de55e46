// Ticket: a request for a human agent to take over a session, its closed
// vocabularies, and the store interfaces that create, read and move tickets.
#pragma once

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
