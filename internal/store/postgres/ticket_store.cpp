/*
 * Writes tickets to cs_tickets and reads them back singly, as the open queue, as filtered pages,
 * as a history of moves and as counts. Single tickets, the queue and the pages share the column
 * list kSelectPage and the row decoder ticketAt, which must change together. Reads run their
 * statement at once and decode the rows, while Create hands its insert to Defer, so inside a
 * transaction a refusal may surface only at the commit. Each store method first checks db_ and
 * passes a failed statement's error to its caller.
 */
#include "internal/store/postgres/ticket_store.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/json/decoder.h"
#include "internal/store/postgres/text_params.h"

namespace tolvane::store::postgres {
namespace {

namespace dt = domain::ticket;
namespace dts = domain::ticketstats;

// Stands in for a limit of zero or less, since LIMIT 0 would return nothing and PostgreSQL refuses
// a negative one.
constexpr int64_t kDefaultListLimit = 20;

// An empty user id, assignee or resolution is stored as NULL, which kSelectPage turns back into an
// empty string. The placeholders follow the order of the parameter list in Create, so a new column
// has to be added in both at the same position.
constexpr std::string_view kInsert =
    "INSERT INTO cs_tickets(id, session_id, user_id, priority, status, handoff_reason, "
    "assigned_to, context_snapshot, resolution, created_at, resolved_at, updated_at) "
    "VALUES ($1,$2::uuid,NULLIF($3,''),$4,$5,$6,NULLIF($7,''),$8::jsonb,NULLIF($9,''),$10,$11,$12)";

// `head` then `tail` in one array, joined at compile time (without their NULs).
template <size_t N, size_t M>
consteval std::array<char, N + M - 2> join(const char (&head)[N], const char (&tail)[M]) {
  // N and M count each literal's closing NUL, hence the 2 taken off: "ab" and "c" have sizes 3 and
  // 2 and give 3 characters. The result has no NUL at its end, so it must be read with its size,
  // as the views below do.
  std::array<char, N + M - 2> out{};
  std::copy_n(head, N - 1, out.begin());
  std::copy_n(tail, M - 1, out.begin() + (N - 1));
  return out;
}

// A ticket's twelve columns, in the order ticketAt reads them. As it stands,
// the console's list, whose filters, page start and order are added per
// query; the other ticket queries below are joined from it.
constexpr char kSelectPage[] =
    "SELECT id, session_id::text, COALESCE(user_id,''), priority, status, handoff_reason, "
    "COALESCE(assigned_to,''), context_snapshot, COALESCE(resolution,''), created_at, "
    "resolved_at, updated_at FROM cs_tickets";

constexpr auto kSelectByIDChars = join(kSelectPage, " WHERE id = $1");
// The view only points into the array, which therefore has to be a constant of its own and not a
// temporary.
constexpr std::string_view kSelectByID(kSelectByIDChars.data(), kSelectByIDChars.size());

// A ticket's creation (kind 0: the snapshot's text "actor_id", or '') and its
// latest moves (kind 1), oldest first.
constexpr std::string_view kSelectHistory =
    "SELECT 0 AS kind, 'create' AS action, "
    "CASE WHEN jsonb_typeof(context_snapshot->'actor_id') = 'string' "
    "THEN context_snapshot->>'actor_id' ELSE '' END AS actor_id, "
    "created_at, '' AS status, '' AS value, '' AS row_id FROM cs_tickets WHERE id = $1 "
    "UNION ALL (SELECT 1, action, actor_id, created_at, COALESCE(after_state->>'status',''), "
    "CASE action WHEN 'assign' THEN COALESCE(after_state->>'assigned_to','') "
    "ELSE COALESCE(after_state->>'resolution','') END, id "
    "FROM cs_audit_logs WHERE object_type = 'ticket' AND object_id = $1 "
    "AND action IN ('assign','resolve','close') "
    "ORDER BY created_at DESC, id DESC LIMIT $2) "
    "ORDER BY kind, created_at, row_id";

// Most urgent first, then oldest first: a P0 ticket of 10:00 comes before a P2 ticket of 09:00. A
// priority other than P0, P1 or P2 ranks after these three.
constexpr auto kSelectOpenChars =
    join(kSelectPage,
         " WHERE status IN ('open','assigned','processing') "
         "ORDER BY CASE priority WHEN 'P0' THEN 0 WHEN 'P1' THEN 1 WHEN 'P2' THEN 2 ELSE 3 END, "
         "created_at ASC LIMIT $1");
constexpr std::string_view kSelectOpen(kSelectOpenChars.data(), kSelectOpenChars.size());

// A status that no ticket has yields no row, so it is missing from the result rather than counted
// as 0.
constexpr std::string_view kCountByStatus =
    "SELECT status, COUNT(*)::int FROM cs_tickets GROUP BY status";
constexpr std::string_view kCountByChannel =
    "SELECT COALESCE(cs_sessions.channel, 'unknown'), COUNT(*)::int "
    "FROM cs_tickets "
    "JOIN cs_sessions ON cs_tickets.session_id = cs_sessions.id "
    "GROUP BY cs_sessions.channel";
constexpr std::string_view kCountByPriority =
    "SELECT priority, COUNT(*)::int FROM cs_tickets GROUP BY priority";
// The comparison is not true for NULL either, so neither a NULL nor an empty reason counts as a
// handoff.
constexpr std::string_view kCountHandoffs =
    "SELECT COUNT(*)::int FROM cs_tickets WHERE handoff_reason <> ''";
// In seconds; GetStats converts to minutes. With no resolved ticket AVG yields one row holding
// NULL, not an empty result.
constexpr std::string_view kAvgResolutionSeconds =
    "SELECT AVG(EXTRACT(EPOCH FROM (resolved_at - created_at)))::float "
    "FROM cs_tickets "
    "WHERE resolved_at IS NOT NULL";

// Row `row` of a ticket query, in the column order of kSelectPage.
domain::Result<dt::Ticket> ticketAt(const Rows& rows, int row) {
  // The numbers below are positions in kSelectPage. A time that cannot be read fails the whole
  // ticket.
  dt::Ticket t;
  t.ID = std::string(rows.Text(row, 0));
  t.SessionID = std::string(rows.Text(row, 1));
  t.UserID = std::string(rows.Text(row, 2));
  t.Priority = std::string(rows.Text(row, 3));
  t.Status = std::string(rows.Text(row, 4));
  t.HandoffReason = std::string(rows.Text(row, 5));
  t.AssignedTo = std::string(rows.Text(row, 6));
  // SQL NULL and the JSON null both read back as no snapshot; a value that
  // is not an object is dropped rather than failing the read.
  if (const std::string_view payload = rows.Text(row, 7); !payload.empty()) {
    auto v = domain::json::ReadValue(payload);
    if (v && v->is_object()) t.ContextSnapshot = std::move(v->get_object());
  }
  t.Resolution = std::string(rows.Text(row, 8));
  auto created = rows.Time(row, 9);
  if (!created) return domain::Fail(std::move(created.error()));
  t.CreatedAt = *created;
  // A NULL resolved_at leaves ResolvedAt unset, which is how an unresolved ticket reads back.
  if (!rows.IsNull(row, 10)) {
    auto resolved = rows.Time(row, 10);
    if (!resolved) return domain::Fail(std::move(resolved.error()));
    t.ResolvedAt = *resolved;
  }
  auto updated = rows.Time(row, 11);
  if (!updated) return domain::Fail(std::move(updated.error()));
  t.UpdatedAt = *updated;
  return t;
}

// Runs a grouped count and hands each (text, count) row to `add`.
template <class Add>
domain::Result<> eachCount(DB& db, const domain::Context& ctx, std::string_view sql, Add add) {
  // Column 0 is the group and column 1 its count. An unreadable count stops the loop after `add`
  // may have taken earlier rows, so callers return the error and drop what they gathered.
  auto rows = db.Exec(ctx, sql);
  if (!rows) return domain::Fail(std::move(rows.error()));
  for (int i = 0; i < rows->Count(); ++i) {
    auto n = rows->Int(i, 1);
    if (!n) return domain::Fail(std::move(n.error()));
    add(std::string(rows->Text(i, 0)), *n);
  }
  return domain::Ok();
}

}  // namespace

domain::Result<> TicketStore::Create(const domain::Context& ctx, dt::Ticket t) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  domain::Instant created = t.CreatedAt;
  domain::Instant updated = t.UpdatedAt;
  // Without a creation time both times become the present one, even if the caller set UpdatedAt;
  // otherwise both are stored as given.
  if (created.IsZero()) {
    created = domain::SystemNow();
    updated = created;
  }
  // An absent snapshot is stored as the JSON null, an empty one as {}.
  const std::string snapshot = t.ContextSnapshot ? ValidJSON(*t.ContextSnapshot) : "null";
  std::optional<std::string> resolved;
  // A ResolvedAt that is present but zero is stored as NULL, just like an absent one.
  if (t.ResolvedAt && !t.ResolvedAt->IsZero()) resolved = TimeParam(*t.ResolvedAt);

  // Inside a turn's transaction the insert travels with the statements after
  // it; a refusal (a duplicate id) then comes back from the commit.
  return db_->Defer(ctx, kInsert,
                    {ValidText(t.ID), ValidText(t.SessionID), ValidText(t.UserID),
                     ValidText(t.Priority), ValidText(t.Status), ValidText(t.HandoffReason),
                     ValidText(t.AssignedTo), snapshot, ValidText(t.Resolution), TimeParam(created),
                     resolved ? Param(*resolved) : Param(std::nullopt), TimeParam(updated)});
}

domain::Result<dt::Ticket> TicketStore::GetByID(const domain::Context& ctx, const std::string& id) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  auto rows = db_->Exec(ctx, kSelectByID, {ValidText(id)});
  if (!rows) return domain::Fail(std::move(rows.error()));
  // Lets the caller tell an unknown id from a failed query.
  if (rows->Count() == 0) return domain::Fail(NoRows());
  return ticketAt(*rows, 0);
}

domain::Result<std::vector<dt::Ticket>> TicketStore::ListOpen(const domain::Context& ctx,
                                                              int64_t limit) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  if (limit <= 0) limit = kDefaultListLimit;
  auto rows = db_->Exec(ctx, kSelectOpen, {std::to_string(limit)});
  if (!rows) return domain::Fail(std::move(rows.error()));
  // Sized by the rows that came back, not by `limit`, which a caller may set
  // far beyond what is stored.
  std::vector<dt::Ticket> open;
  open.reserve(static_cast<size_t>(rows->Count()));
  for (int i = 0; i < rows->Count(); ++i) {
    auto t = ticketAt(*rows, i);
    // One unreadable row fails the whole list; a partial queue is not returned.
    if (!t) return domain::Fail(std::move(t.error()));
    open.push_back(std::move(*t));
  }
  return open;
}

// Values go only into Params, and the SQL text holds their placeholders. With Status "open", Limit
// 20 and nothing else set, the statement ends in WHERE status = $1 ORDER BY created_at, id COLLATE
// "C" LIMIT $2, with the parameters "open" and "21".
PageStatement TicketPageStatement(const dt::TicketQuery& q) {
  const int64_t limit = q.Limit > 0 ? q.Limit : 1;
  PageStatement st{std::string(kSelectPage), {}};
  const char* joiner = " WHERE ";
  auto param = [&st](std::string v) {
    // The value is appended first, so the new size is its 1-based placeholder number.
    st.Params.push_back(std::move(v));
    return "$" + std::to_string(st.Params.size());
  };
  // The first condition is introduced by WHERE and later ones by AND; with no filter set the
  // statement has no WHERE at all.
  auto where = [&](std::string_view cond) {
    st.SQL += joiner;
    st.SQL += cond;
    joiner = " AND ";
  };
  if (!q.Status.empty()) where("status = " + param(ValidText(q.Status)));
  if (!q.Channel.empty()) where("context_snapshot->>'channel' = " + param(ValidText(q.Channel)));
  if (!q.Assignee.empty()) where("assigned_to = " + param(ValidText(q.Assignee)));
  // The page starts strictly past the ticket (CreatedAt, ID), with the id deciding between equal
  // times: in ascending order after (10:00, "b") comes (10:00, "c") but not (10:00, "a"). Tickets
  // created at the same instant are thus neither repeated nor skipped.
  if (q.After) {
    const std::string at = param(TimeParam(q.After->CreatedAt));
    const std::string id = param(ValidText(q.After->ID));
    where(std::string("(created_at, id COLLATE \"C\") ") + (q.Newest ? "<" : ">") + " (" + at +
          "::timestamptz, " + id + ")");
  }
  // This order has to match the comparison above in both direction and collation, or pages would
  // overlap or leave gaps. Collation "C" compares ids by their bytes, whatever the database's
  // locale.
  st.SQL += q.Newest ? " ORDER BY created_at DESC, id COLLATE \"C\" DESC"
                     : " ORDER BY created_at, id COLLATE \"C\"";
  // One row past the page tells whether more follow.
  st.SQL += " LIMIT " + param(std::to_string(limit + 1));
  return st;
}

domain::Result<dt::TicketPage> TicketStore::ListTickets(const domain::Context& ctx,
                                                        const dt::TicketQuery& q) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  // Must be the same floor as in TicketPageStatement, which asked for limit + 1 rows. With a limit
  // of 20, 21 rows mean that more follow and the last is left out, while 20 rows are the whole
  // rest.
  const int64_t limit = q.Limit > 0 ? q.Limit : 1;
  const PageStatement st = TicketPageStatement(q);
  const std::vector<Param> params(st.Params.begin(), st.Params.end());
  auto rows = db_->ExecList(ctx, st.SQL, params);
  if (!rows) return domain::Fail(std::move(rows.error()));
  dt::TicketPage page;
  const int n = rows->Count();
  page.More = n > limit;
  // The cast cannot overflow: More is true only if limit is below the int `n`.
  const int take = page.More ? static_cast<int>(limit) : n;
  page.Items.reserve(static_cast<size_t>(take));
  for (int i = 0; i < take; ++i) {
    auto t = ticketAt(*rows, i);
    if (!t) return domain::Fail(std::move(t.error()));
    page.Items.push_back(std::move(*t));
  }
  return page;
}

domain::Result<std::vector<dt::TicketMove>> TicketStore::History(const domain::Context& ctx,
                                                                 const std::string& id) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  // The limit applies to the audit branch of the union alone, so the creation row comes on top of
  // it and up to kMaxTicketMoves + 1 entries return.
  auto rows = db_->Exec(ctx, kSelectHistory, {ValidText(id), std::to_string(dt::kMaxTicketMoves)});
  if (!rows) return domain::Fail(std::move(rows.error()));
  // Without the ticket's row (kind 0, first) there is no ticket, whatever
  // audit rows name its id.
  if (rows->Count() == 0 || rows->Text(0, 0) != "0") return domain::Fail(NoRows());
  std::vector<dt::TicketMove> history;
  history.reserve(static_cast<size_t>(rows->Count()));
  for (int i = 0; i < rows->Count(); ++i) {
    auto at = rows->Time(i, 3);
    if (!at) return domain::Fail(std::move(at.error()));
    // The first row is the creation, which carries no status of its own in the query. It is
    // entered as open with no assignee or resolution, whatever the ticket's status is now.
    if (i == 0) {
      history.push_back(dt::TicketMove{std::string(dt::kMoveCreate),
                                       dt::MoveActor(rows->Text(i, 2)), *at,
                                       std::string(dt::kStatusOpen), "", ""});
      continue;
    }
    // Each audit row holds what its move changed; the rest is as the move
    // before it left it.
    dt::TicketMove m = history.back();
    m.Action = std::string(rows->Text(i, 1));
    m.ActorID = dt::MoveActor(rows->Text(i, 2));
    m.At = *at;
    m.Status = std::string(rows->Text(i, 4));
    // The query's value column holds the assignee for an assign and the resolution for a resolve
    // or close; the other field keeps what was copied. After a create, an assign to "a1" and a
    // resolve with "refunded", the last entry has both "a1" and "refunded".
    if (m.Action == dt::kMoveAssign) {
      m.AssignedTo = std::string(rows->Text(i, 5));
    } else {
      m.Resolution = std::string(rows->Text(i, 5));
    }
    history.push_back(std::move(m));
  }
  return history;
}

// Runs five statements in turn and gives up at the first error. Tickets written between them may
// show in one figure and not in another, unless the caller's transaction holds one snapshot.
domain::Result<dts::Stats> TicketStore::GetStats(const domain::Context& ctx) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  dts::Stats s;

  auto by_status = eachCount(*db_, ctx, kCountByStatus, [&s](const std::string& status, int64_t n) {
    // Total takes in every status, also one that matches no branch below, so it can exceed the sum
    // of Open, Resolved and Closed.
    s.Total += n;
    if (status == dt::kStatusOpen || status == dt::kStatusAssigned ||
        status == dt::kStatusProcessing) {
      s.Open += n;
    } else if (status == dt::kStatusResolved) {
      s.Resolved += n;
    } else if (status == dt::kStatusClosed) {
      s.Closed += n;
    }
  });
  if (!by_status) return domain::Fail(std::move(by_status.error()));

  auto by_channel =
      eachCount(*db_, ctx, kCountByChannel,
                [&s](const std::string& channel, int64_t n) { s.ByChannel[channel] = n; });
  if (!by_channel) return domain::Fail(std::move(by_channel.error()));

  auto by_priority =
      eachCount(*db_, ctx, kCountByPriority,
                [&s](const std::string& priority, int64_t n) { s.ByPriority[priority] = n; });
  if (!by_priority) return domain::Fail(std::move(by_priority.error()));

  auto handoffs = db_->Exec(ctx, kCountHandoffs);
  if (!handoffs) return domain::Fail(std::move(handoffs.error()));
  if (handoffs->Count() > 0) {
    auto n = handoffs->Int(0, 0);
    if (!n) return domain::Fail(std::move(n.error()));
    s.HandoffCount = *n;
  }

  auto avg = db_->Exec(ctx, kAvgResolutionSeconds);
  if (!avg) return domain::Fail(std::move(avg.error()));
  // The average is NULL while no ticket has been resolved; the field then keeps its initial value.
  if (avg->Count() > 0 && !avg->IsNull(0, 0)) {
    auto seconds = avg->Real(0, 0);
    if (!seconds) return domain::Fail(std::move(seconds.error()));
    // Tickets resolved after 60 and 180 seconds average 120, which gives 2 minutes.
    s.AvgResolutionTimeMinutes = *seconds / 60;
  }
  return s;
}

// Keeps each stored status apart, where GetStats merges three of them into Open: two open tickets
// and one assigned give open 2 and assigned 1 here, but Open 3 there.
domain::Result<std::map<std::string, int64_t>> TicketStore::CountByStatus(
    const domain::Context& ctx) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  std::map<std::string, int64_t> out;
  auto counted = eachCount(*db_, ctx, kCountByStatus,
                           [&out](const std::string& status, int64_t n) { out[status] = n; });
  if (!counted) return domain::Fail(std::move(counted.error()));
  return out;
}

}  // namespace tolvane::store::postgres
