/*
 * Moves tickets through their workflow (assign, resolve, close) and records each move in the audit
 * log. A move is one UPDATE whose WHERE clause names the statuses it may start from; the affected
 * row count tells whether it happened, and only then is the audit event written. A failed audit
 * write goes to the error log and does not undo the move. Reads, creation and statistics pass
 * straight to a TicketStore on the same database.
 */
#include "internal/store/postgres/ticket_workflow.h"

#include <chrono>
#include <utility>

#include "internal/domain/idclock.h"
#include "internal/store/postgres/text_params.h"

namespace tolvane::store::postgres {
namespace {

namespace dt = domain::ticket;

// The bound of a move's update and audit row together.
constexpr auto kMoveTimeout = std::chrono::seconds(5);

// Whether a log value must be quoted to read back as one value.
bool needsQuotes(std::string_view v) {
  // Without quotes an empty value would leave nothing after the equals sign.
  if (v.empty()) return true;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and count
  // as control characters. A backslash alone needs no quotes, because it is an escape only inside
  // them.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return false;
}

// Plain values are copied as they are; others are quoted with escapes, so a line break inside a
// value cannot start a new log line.
void appendLogValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out.append(v);
    return;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < ' ' || c == 0x7F) {
          // Two hex digits from the high and low half of the byte: 0x1B becomes \x1b. The array
          // has no terminating zero, so its size is exactly the four characters to append.
          const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// Builds a line such as: time ERROR message ticket_id=t1 error="db is nil". Only values are
// quoted; the message and the keys are written as given, so they should be plain fixed text. The
// time is read before the lock, so concurrent records may appear slightly out of time order.
void TextLog::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  std::string line = now_().Format();
  line += " ERROR ";
  line.append(msg);
  for (const auto& [key, value] : attrs) {
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    appendLogValue(line, value);
  }
  line.push_back('\n');
  // One write and one flush per record, so lines of concurrent callers never
  // interleave.
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

ErrorLog& DefaultLog() {
  // Created on first use, which C++ makes safe for concurrent callers, and shared by the whole
  // process.
  static TextLog log(stderr, domain::SystemNow);
  return log;
}

// One workflow move: the guarded update ($1 ticket id, $2 the move's text,
// $3 the caller's time), its refusal, and the audit action and after-state.
struct TicketWorkflowStore::Move {
  // The views do not own their text, so a Move must be built from literals or constants that
  // outlive it.
  std::string_view sql;
  // Becomes the text of the conflict error when the update matches no row.
  std::string_view refusal;
  std::string_view action;
  std::string_view value_key;  // after-state key of the move's text
  std::string_view status;     // the status the move sets
};

namespace {

// Checking the status inside the UPDATE lets the database settle races: of two concurrent assigns,
// the second finds the ticket no longer open and changes nothing. An empty agent is stored as
// NULL.
constexpr std::string_view kAssignSQL =
    "UPDATE cs_tickets SET assigned_to = NULLIF($2,''), status = 'assigned', updated_at = $3 "
    "WHERE id = $1 AND status = 'open'";
// An open ticket may be resolved without being assigned first. A resolved or closed one does not
// match, so its resolution time cannot be overwritten by a second resolve.
constexpr std::string_view kResolveSQL =
    "UPDATE cs_tickets SET resolution = NULLIF($2,''), status = 'resolved', resolved_at = $3, "
    "updated_at = $3 WHERE id = $1 AND status IN ('assigned','processing','open')";
// An open ticket cannot be closed directly. COALESCE keeps an earlier resolution time: resolved at
// 10:30 and closed at 11:00 stays 10:30, while a ticket closed without being resolved gets the
// closing time. The resolution text is replaced either way, by NULL when the new one is empty.
constexpr std::string_view kCloseSQL =
    "UPDATE cs_tickets SET resolution = NULLIF($2,''), status = 'closed', "
    "resolved_at = COALESCE(resolved_at, $3), updated_at = $3 "
    "WHERE id = $1 AND status IN ('resolved','assigned','processing')";

}  // namespace

// Keeps plain pointers, so the database, audit repository and log must outlive this store. A null
// `audit` turns auditing off, and a null `log` drops the report of a failed audit write. The clock
// set here dates audit events only; the moves use the caller's time.
TicketWorkflowStore::TicketWorkflowStore(DB* db, domain::audit::AuditRepository* audit,
                                         ErrorLog* log)
    : db_(db), tickets_(db), audit_(audit), log_(log), now_(domain::SystemNow) {}

domain::Result<> TicketWorkflowStore::Assign(const domain::Context& ctx,
                                             const std::string& ticket_id,
                                             const std::string& agent_id,
                                             const std::string& actor_id,
                                             const std::string& source_ip, domain::Instant now) {
  // The after-state of this move names the agent under "assigned_to"; the other two moves put
  // their text under "resolution".
  static constexpr Move kAssign{kAssignSQL, "ticket not assignable", "assign", "assigned_to",
                                dt::kStatusAssigned};
  return updateAndAudit(ctx, kAssign, ticket_id, agent_id, actor_id, source_ip, now);
}

domain::Result<> TicketWorkflowStore::Resolve(const domain::Context& ctx,
                                              const std::string& ticket_id,
                                              const std::string& resolution,
                                              const std::string& actor_id,
                                              const std::string& source_ip, domain::Instant now) {
  static constexpr Move kResolve{kResolveSQL, "ticket not resolvable", "resolve", "resolution",
                                 dt::kStatusResolved};
  return updateAndAudit(ctx, kResolve, ticket_id, resolution, actor_id, source_ip, now);
}

domain::Result<> TicketWorkflowStore::Close(const domain::Context& ctx,
                                            const std::string& ticket_id,
                                            const std::string& resolution,
                                            const std::string& actor_id,
                                            const std::string& source_ip, domain::Instant now) {
  static constexpr Move kClose{kCloseSQL, "ticket not closable", "close", "resolution",
                               dt::kStatusClosed};
  return updateAndAudit(ctx, kClose, ticket_id, resolution, actor_id, source_ip, now);
}

// The path shared by all three moves; they differ only in the Move passed in. Success means that
// the ticket row changed, not that the audit event was stored.
domain::Result<> TicketWorkflowStore::updateAndAudit(const domain::Context& ctx, const Move& m,
                                                     const std::string& ticket_id,
                                                     const std::string& value,
                                                     const std::string& actor_id,
                                                     const std::string& source_ip,
                                                     domain::Instant now) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  // Must come before the context is detached below: a caller that has already given up is turned
  // away here with nothing changed.
  if (auto err = ctx.Err()) return domain::Fail(std::move(*err));
  // Once started, the update and its audit row are written whatever the
  // client does meanwhile, within a bound of their own: a client that gives
  // up (times out) can neither leave a move without its audit row nor be
  // told of a refusal while the move was stored.
  const domain::Context work = ctx.WithoutCancel().WithTimeout(kMoveTimeout);
  auto rows = db_->Exec(work, m.sql, {ValidText(ticket_id), ValidText(value), TimeParam(now)});
  if (!rows) return domain::Fail(std::move(rows.error()));
  // An unknown id and a ticket in the wrong status both affect zero rows, so both give the same
  // conflict error.
  if (rows->Affected() != 1) return domain::Fail(domain::ConflictError(std::string(m.refusal)));
  // Runs under the same five-second bound, so the audit write has only the time the update left
  // over.
  writeAudit(work, ticket_id, m.action, actor_id, source_ip,
             domain::json::JsonMap{{m.value_key, value}, {"status", m.status}});
  return domain::Ok();
}

void TicketWorkflowStore::writeAudit(const domain::Context& ctx, const std::string& ticket_id,
                                     std::string_view action, const std::string& actor_id,
                                     const std::string& source_ip,
                                     domain::json::JsonMap after_state) {
  if (audit_ == nullptr) return;
  // One reading serves both the event's id and its time. It is this store's clock, not the
  // caller's `now` saved in the ticket row, so the two times can differ.
  const domain::Instant reading = now_();
  domain::audit::Event e;
  e.ID = domain::NewID("wf", reading);
  e.Type = std::string(domain::audit::kTypeTicketStateChanged);
  e.Action = std::string(action);
  e.TicketID = ticket_id;
  e.ActorID = actor_id;
  e.SourceIP = source_ip;
  e.AfterState = std::move(after_state);
  e.CreatedAt = reading;
  // The move is already stored at this point, so a failure is logged with the ticket and action
  // instead of being returned; an error would tell the caller that the move had not happened.
  auto added = audit_->Add(ctx, std::move(e));
  if (!added && log_ != nullptr) {
    log_->Error("ticket workflow audit write failed",
                {{"ticket_id", ticket_id}, {"action", action}, {"error", added.error().Text()}});
  }
}

// This and the methods below add no rule or audit event of their own; errors and limits are those
// of the ticket store.
domain::Result<dt::Ticket> TicketWorkflowStore::GetByID(const domain::Context& ctx,
                                                        const std::string& id) {
  return tickets_.GetByID(ctx, id);
}

domain::Result<std::vector<dt::Ticket>> TicketWorkflowStore::ListOpen(const domain::Context& ctx,
                                                                      int64_t limit) {
  return tickets_.ListOpen(ctx, limit);
}

domain::Result<> TicketWorkflowStore::Create(const domain::Context& ctx, dt::Ticket t) {
  return tickets_.Create(ctx, std::move(t));
}

domain::Result<domain::ticketstats::Stats> TicketWorkflowStore::GetStats(
    const domain::Context& ctx) {
  return tickets_.GetStats(ctx);
}

}  // namespace tolvane::store::postgres
