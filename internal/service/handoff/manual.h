// The manual handoff: an agent opens a ticket for a session at once, whatever
// the dialog rules decided. It reads the session, stores an "open" ticket
// built as the dialog pipeline builds its own (handoff/ticket.h) and records
// one "manual_handoff" audit event; the session itself is left as it is.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/result.h"
#include "internal/domain/session/session.h"
#include "internal/domain/ticket/ticket.h"

namespace tolvane::service::handoff {

// What an agent asks for.
struct ManualRequest {
  std::string SessionID;  // the session to hand over, not empty
  std::string Reason;     // why, already trimmed, not empty
  std::string Priority;   // as requested: stored upper-cased, "P2" when empty
  std::string ActorID;    // who asks
  std::string SourceIP;   // from where
};

// The ticket a manual handoff opened.
struct ManualTicket {
  std::string TicketID;
  std::string Priority;
};

// The step of a manual handoff that failed, and the store's error unchanged.
struct ManualFailure {
  enum class Step {
    kSessionLookup,  // the session could not be read (not stored, or the store failed)
    kTicketCreate,   // the ticket could not be stored; no event was written
  };
  Step step;
  domain::Error error;
};

class ManualHandoff {
 public:
  // Keeps the references, which must outlive it. `audits` may be null (no
  // events). The clock is the system clock.
  ManualHandoff(domain::session::SessionGetter& sessions, domain::ticket::TicketCreator& tickets,
                domain::audit::AuditRepository* audits);

  // Replaces the clock that stamps tickets and events (tests).
  void SetClock(domain::Clock now) { now_ = std::move(now); }

  // Opens the ticket "<session id>-<nanoseconds>": session and user from the
  // stored session, priority the requested one upper-cased (a simple Unicode
  // mapping; "P2" when none), the reason, and a snapshot of the session's
  // channel and open_id, "manual" true, the actor and "source"
  // "customer_service_api"; then records the event, whose failure changes
  // nothing. One clock reading stamps both. Thread-safe.
  std::expected<ManualTicket, ManualFailure> Open(const domain::Context& ctx,
                                                  const ManualRequest& req);

 private:
  domain::session::SessionGetter& sessions_;
  domain::ticket::TicketCreator& tickets_;
  domain::audit::AuditRepository* audits_;
  domain::Clock now_;
};

}  // namespace tolvane::service::handoff
