// The dialog pipeline: processes one inbound user message from start to end
// (session, de-duplication, context window, intent, handoff, reply, ticket,
// session save, audit event). Each turn reads one knowledge table from start
// to end: its rules, policy, answers and texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/intent/intent.h"
#include "internal/domain/message/message.h"
#include "internal/domain/result.h"
#include "internal/domain/session/session.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/domain/transactor.h"
#include "internal/knowledge/library.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"

namespace tolvane::service::dialog {

// The outcome of one turn.
struct Result {
  std::string SessionID;                         // "session_id"
  std::string Reply;                             // "reply"
  std::optional<domain::intent::Result> Intent;  // "intent"
  std::optional<handoff::Decision> Handoff;      // "handoff"
  std::string TicketID;                          // "ticket_id", omitted when empty
  // For the service's own counts: whether the message was a repeat, and
  // how many older entries the context window dropped this turn.
  bool Duplicate = false;
  size_t WindowDropped = 0;
};

inline constexpr size_t kContextWindowSize = 6;

class Service {
 public:
  // Holds references to its collaborators, which must outlive it. `tickets`
  // and `dedup` may be null (no tickets opened, no de-duplication). The clock
  // is the system clock; the knowledge is the built-in table.
  Service(domain::session::SessionRepository& sessions, domain::audit::AuditRepository& audits,
          domain::ticket::TicketRepository* tickets, domain::message::DedupRepository* dedup,
          intent::Recognizer& intent, handoff::HandoffDecider& handoff);

  // Takes each turn's knowledge table from `knowledge`, which must outlive
  // the service: a snapshot at the start of the turn, read to its end.
  void SetKnowledge(const knowledge::Source& knowledge) { knowledge_ = &knowledge; }

  // Replaces the clock (tests).
  void SetClock(domain::Clock now) { now_ = std::move(now); }

  // Runs each turn's writes after the session lookup (de-duplication record,
  // ticket, session save, audit event) as one unit of work of `tx`, and the
  // lookup with them under one Hold of `tx`, which must outlive the service.
  // Without one they run one after another.
  void SetTransactor(domain::Transactor* tx) { transactor_ = tx; }

  // Gives each turn's message and reply to `w` (not owned; null: to nobody)
  // with the turn's other writes, for the agents' console.
  void SetConversationWriter(domain::session::ConversationWriter* w) { conversation_ = w; }

  // Processes one message; may fill in a missing timestamp of `msg`. Any
  // collaborator error is returned unchanged. A null message fails with
  // "message is nil". Thread-safe: holds no lock across a turn.
  domain::Result<Result> Process(const domain::Context& ctx, domain::message::UnifiedMessage* msg);

 private:
  // The turn after the session lookup, every store call made with `ctx`.
  domain::Result<Result> runTurn(const domain::Context& ctx, const knowledge::Table& knowledge,
                                 const domain::message::UnifiedMessage& msg,
                                 domain::session::Session sess, const domain::Instant& now);

  domain::session::SessionRepository& sessions_;
  domain::audit::AuditRepository& audits_;
  domain::ticket::TicketRepository* tickets_;
  domain::message::DedupRepository* dedup_;
  intent::Recognizer& intent_;
  handoff::HandoffDecider& handoff_;
  domain::Clock now_;
  domain::Transactor* transactor_ = nullptr;
  domain::session::ConversationWriter* conversation_ = nullptr;
  const knowledge::Source* knowledge_;
};

}  // namespace tolvane::service::dialog
