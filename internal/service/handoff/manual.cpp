/*
 * Opens a ticket on request in a fixed sequence: read the session, build and store the ticket,
 * then record the audit event. A failure in either of the first two steps ends the call with that
 * step and the store's error. The ticket id is made before anything is stored, so the ticket, the
 * event and the answer can share it.
 */
#include "internal/service/handoff/manual.h"

#include "internal/domain/idclock.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/text/text.h"
#include "internal/service/handoff/ticket.h"

namespace tolvane::service::handoff {
namespace {

constexpr std::string_view kSource = "customer_service_api";

}  // namespace

ManualHandoff::ManualHandoff(domain::session::SessionGetter& sessions,
                             domain::ticket::TicketCreator& tickets,
                             domain::audit::AuditRepository* audits)
    : sessions_(sessions), tickets_(tickets), audits_(audits), now_(domain::SystemNow) {}

std::expected<ManualTicket, ManualFailure> ManualHandoff::Open(const domain::Context& ctx,
                                                               const ManualRequest& req) {
  // Comes first because the ticket takes its user, channel and open id from the session; a failure
  // here leaves nothing stored.
  auto session = sessions_.GetByID(ctx, req.SessionID);
  if (!session) {
    return std::unexpected(
        ManualFailure{ManualFailure::Step::kSessionLookup, std::move(session.error())});
  }

  const domain::Instant now = now_();
  const std::string ticket_id = TicketID(req.SessionID, now);
  // Moving UserID out of the session does not disturb Channel and OpenID, which the snapshot reads
  // after it.
  domain::ticket::Ticket t = OpenTicket(ticket_id,
                                        TicketFields{
                                            .SessionID = req.SessionID,
                                            .UserID = std::move(session->UserID),
                                            .Priority = domain::text::ToUpper(req.Priority),
                                            .Reason = req.Reason,
                                            .Snapshot =
                                                domain::json::JsonMap{
                                                    {"channel", session->Channel},
                                                    {"open_id", session->OpenID},
                                                    {"manual", true},
                                                    {"actor_id", req.ActorID},
                                                    {"source", kSource},
                                                },
                                        },
                                        now);
  // Copied after OpenTicket has filled in the default and before `t` is moved into the store, so a
  // request without a priority reports "P2" in both the event and the answer.
  const std::string priority = t.Priority;
  if (auto created = tickets_.Create(ctx, std::move(t)); !created) {
    return std::unexpected(
        ManualFailure{ManualFailure::Step::kTicketCreate, std::move(created.error())});
  }

  // Reached only once the ticket is stored, so no event tells of a ticket that was refused.
  if (audits_ != nullptr) {
    domain::audit::Event e;
    // Built from the same instant as the ticket id, but with "handoff" in front where the ticket
    // id has the session id.
    e.ID = domain::NewID("handoff", now);
    e.SessionID = req.SessionID;
    e.TicketID = ticket_id;
    e.Type = std::string(domain::audit::kTypeManualHandoff);
    e.Action = std::string(domain::audit::kActionCreate);
    e.ActorID = req.ActorID;
    e.SourceIP = req.SourceIP;
    e.AfterState = domain::json::JsonMap{
        {"ticket_id", ticket_id}, {"priority", priority}, {"reason", req.Reason}};
    e.CreatedAt = now;
    // A failing trail never changes the answer.
    (void)audits_->Add(ctx, std::move(e));
  }
  return ManualTicket{ticket_id, priority};
}

}  // namespace tolvane::service::handoff
