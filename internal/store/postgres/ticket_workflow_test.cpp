/*
 * Runs ticket moves against a PostgreSQL database and checks what each one leaves in cs_tickets,
 * in cs_audit_logs and in the error log. The fixture opens one session per test, creates tickets
 * under it in a chosen status and reads them back through the same store that moves them. The
 * tests pass their own times for the ticket columns, while audit rows take the system clock, so
 * those are compared by content and order and not by exact time. Later tests break the audit table
 * or hold an update on a lock, to show that a started move still ends as it should.
 */
#include "internal/store/postgres/ticket_workflow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/json/decoder.h"
#include "internal/store/postgres/audit_store.h"
#include "internal/store/postgres/session_store.h"
#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

using domain::Instant;
using domain::ticket::Ticket;

const Instant kCreated = Instant::FromUnix(1767261600, 0);
// Ten minutes and half a second after kCreated. The fraction makes the equality checks on times
// read back fail if the sub-second part is lost on the way.
const Instant kResolveAt = Instant::FromUnix(1767262200, 500'000'000);
const Instant kCloseAt = Instant::FromUnix(1767262800, 0);

// The numeric value shows up in the failure trace of the state machine test: "open op 1" is a
// resolve of an open ticket.
enum class Op { kAssign, kResolve, kClose };

// Everything written to a TextLog, read back from its temporary file.
class CapturedLog {
 public:
  // The log's clock is fixed at kCreated, so the time at the start of a line can be compared
  // exactly. file_ is declared before log_ and therefore set before log_ takes it.
  CapturedLog() : file_(std::tmpfile()), log_(file_, [] { return kCreated; }) {}
  ~CapturedLog() { std::fclose(file_); }
  TextLog* log() { return &log_; }
  // Flushing and rewinding are needed between writing and reading one stream. Reading up to the
  // end of the file leaves the position there, so a line logged after this call is appended and
  // the next call returns both.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  TextLog log_;
};

class PostgresTicketWorkflow : public testing::PostgresTest {
 protected:
  void SetUp() override {
    testing::PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = SessionStore(db_.get()).GetOrCreate({}, "web", "u1", kCreated);
    ASSERT_TRUE(s.has_value());
    sid_ = s->ID;
  }

  // A ticket in `status`, created through the workflow store's own reads.
  std::string ticketIn(TicketWorkflowStore& wf, const std::string& status) {
    Ticket t;
    // The counter keeps ids apart within a test: sid_ + "-1", then sid_ + "-2". Ids written by
    // hand, such as "-manual" or "-none", cannot meet it.
    t.ID = sid_ + "-" + std::to_string(++tickets_);
    t.SessionID = sid_;
    t.Priority = "P2";
    // The status is stored directly and not reached by moves, which lets a test start from
    // "processing" or "closed" without leaving audit rows behind.
    t.Status = status;
    t.HandoffReason = "refund";
    t.CreatedAt = kCreated;
    t.UpdatedAt = kCreated;
    auto r = wf.Create({}, t);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return t.ID;
  }

  // `text` is the agent id for an assign and the resolution for the other two, so one table of
  // cases can drive all three moves.
  static domain::Result<> run(TicketWorkflowStore& wf, Op op, const std::string& id,
                              const std::string& text, Instant now) {
    switch (op) {
      case Op::kAssign:
        return wf.Assign({}, id, text, "agent-1", "10.0.0.1", now);
      case Op::kResolve:
        return wf.Resolve({}, id, text, "agent-1", "10.0.0.1", now);
      case Op::kClose:
        return wf.Close({}, id, text, "agent-1", "10.0.0.1", now);
    }
    return domain::Ok();
  }

  Ticket read(TicketWorkflowStore& wf, const std::string& id) {
    auto t = wf.GetByID({}, id);
    EXPECT_TRUE(t.has_value()) << id;
    // A failed read gives an empty ticket, so the caller's next comparison fails with a message
    // and no error result is dereferenced.
    return t ? *t : Ticket{};
  }

  // Counts the whole table, not one ticket's rows, so a test that makes several moves has to
  // compare with the count taken before.
  int64_t auditRows() { return *MustExec("SELECT COUNT(*) FROM cs_audit_logs").Int(0, 0); }

  std::string sid_;
  int tickets_ = 0;
};

// Covers the full grid of three moves by five starting statuses, fifteen cases. A new status or
// move needs its own rows here, as nothing checks that the grid is complete.
TEST_F(PostgresTicketWorkflow, MovesFollowTheStateMachine) {
  AuditStore audits(db_.get());
  TicketWorkflowStore wf(db_.get(), &audits, nullptr);
  struct Case {
    const char* from;
    Op op;
    const char* to;  // null: refused with `refusal`
    const char* refusal;
  };
  constexpr Case kCases[] = {
      {"open", Op::kAssign, "assigned", nullptr},
      {"assigned", Op::kAssign, nullptr, "ticket not assignable"},
      {"processing", Op::kAssign, nullptr, "ticket not assignable"},
      {"resolved", Op::kAssign, nullptr, "ticket not assignable"},
      {"closed", Op::kAssign, nullptr, "ticket not assignable"},
      {"open", Op::kResolve, "resolved", nullptr},
      {"assigned", Op::kResolve, "resolved", nullptr},
      {"processing", Op::kResolve, "resolved", nullptr},
      {"resolved", Op::kResolve, nullptr, "ticket not resolvable"},
      {"closed", Op::kResolve, nullptr, "ticket not resolvable"},
      {"open", Op::kClose, nullptr, "ticket not closable"},
      {"assigned", Op::kClose, "closed", nullptr},
      {"processing", Op::kClose, "closed", nullptr},
      {"resolved", Op::kClose, "closed", nullptr},
      {"closed", Op::kClose, nullptr, "ticket not closable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " op " + std::to_string(static_cast<int>(c.op)));
    const std::string id = ticketIn(wf, c.from);
    // Taken after the ticket is created and just before the move, so the difference is the move's
    // alone: 0 when refused, 1 when done.
    const int64_t audits_before = auditRows();
    auto r = run(wf, c.op, id, "x", kResolveAt);
    if (c.to == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.refusal);
      EXPECT_TRUE(r.error().Is(domain::ErrorCode::kConflict));
      EXPECT_EQ(read(wf, id).Status, c.from);
      EXPECT_EQ(auditRows(), audits_before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(read(wf, id).Status, c.to);
      EXPECT_EQ(auditRows(), audits_before + 1);
    }
  }
  // A ticket that does not exist is refused like a wrong status.
  for (Op op : {Op::kAssign, Op::kResolve, Op::kClose}) {
    auto r = run(wf, op, sid_ + "-404", "x", kResolveAt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(domain::ErrorCode::kConflict));
  }
}

TEST_F(PostgresTicketWorkflow, MovesWriteTheirColumns) {
  // Without an audit repository the moves must still succeed; only the ticket's columns matter
  // here.
  TicketWorkflowStore wf(db_.get(), nullptr, nullptr);

  // Assign with no agent stores none.
  const std::string a = ticketIn(wf, "open");
  ASSERT_TRUE(wf.Assign({}, a, "", "", "", kResolveAt).has_value());
  // Asks the column itself, because IS NULL tells a stored none from a stored empty string.
  EXPECT_TRUE(
      *MustExec("SELECT assigned_to IS NULL FROM cs_tickets WHERE id = $1", {a}).Bool(0, 0));
  EXPECT_EQ(read(wf, a).UpdatedAt, kResolveAt);

  // Close of an assigned ticket stamps the resolution time now.
  ASSERT_TRUE(wf.Close({}, a, "done", "", "", kCloseAt).has_value());
  Ticket closed = read(wf, a);
  EXPECT_EQ(closed.Resolution, "done");
  ASSERT_TRUE(closed.ResolvedAt.has_value());
  EXPECT_EQ(*closed.ResolvedAt, kCloseAt);

  // Close after resolve keeps the resolve's time; an empty resolution
  // replaces the earlier one with none.
  const std::string b = ticketIn(wf, "open");
  ASSERT_TRUE(wf.Resolve({}, b, "refunded", "", "", kResolveAt).has_value());
  ASSERT_TRUE(wf.Close({}, b, "", "", "", kCloseAt).has_value());
  Ticket t = read(wf, b);
  EXPECT_EQ(t.Status, "closed");
  ASSERT_TRUE(t.ResolvedAt.has_value());
  EXPECT_EQ(*t.ResolvedAt, kResolveAt);
  // The close moves updated_at but not resolved_at, so the two now lie 599.5 seconds apart.
  EXPECT_EQ(t.UpdatedAt, kCloseAt);
  EXPECT_TRUE(*MustExec("SELECT resolution IS NULL FROM cs_tickets WHERE id = $1", {b}).Bool(0, 0));
}

TEST_F(PostgresTicketWorkflow, EachMoveWritesOneAuditRow) {
  AuditStore audits(db_.get());
  TicketWorkflowStore wf(db_.get(), &audits, nullptr);
  const std::string id = ticketIn(wf, "open");
  ASSERT_TRUE(wf.Assign({}, id, "agent-2", "lead-1", "[::1]", kResolveAt).has_value());
  // A blank actor is recorded as "system" and an empty source address as NULL; the second row
  // below expects both.
  ASSERT_TRUE(wf.Resolve({}, id, "refunded", "  ", "", kResolveAt).has_value());
  ASSERT_TRUE(wf.Close({}, id, "", "lead-1", "10.0.0.1", kCloseAt).has_value());

  // Ordering by id must give the order of the moves, since the rows are matched by position with
  // kWant. COALESCE turns a NULL address into the text NULL so that it can be compared like the
  // others.
  auto rows = MustExec(
      "SELECT id, object_type, object_id, action, before_state::text, after_state::text, "
      "actor_id, COALESCE(source_ip, 'NULL') FROM cs_audit_logs ORDER BY id");
  ASSERT_EQ(rows.Count(), 3);
  struct Want {
    const char* action;
    const char* after;
    const char* actor;
    const char* ip;
  };
  // The close's audit row keeps the empty resolution as "", although the ticket's own column is
  // set to none by the same move.
  constexpr Want kWant[] = {
      {"assign", R"({"assigned_to":"agent-2","status":"assigned"})", "lead-1", "[::1]"},
      {"resolve", R"({"resolution":"refunded","status":"resolved"})", "system", "NULL"},
      {"close", R"({"resolution":"","status":"closed"})", "lead-1", "10.0.0.1"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kWant[i].action);
    EXPECT_EQ(rows.Text(i, 0).substr(0, 3), "wf-");
    EXPECT_EQ(rows.Text(i, 1), "ticket");
    EXPECT_EQ(rows.Text(i, 2), id);
    EXPECT_EQ(rows.Text(i, 3), kWant[i].action);
    EXPECT_EQ(*domain::json::ReadValue(rows.Text(i, 4)), boost::json::object());
    // Both sides are parsed first, so spacing and key order in the database's text form do not
    // matter.
    EXPECT_EQ(*domain::json::ReadValue(rows.Text(i, 5)), *domain::json::ReadValue(kWant[i].after));
    EXPECT_EQ(rows.Text(i, 6), kWant[i].actor);
    EXPECT_EQ(rows.Text(i, 7), kWant[i].ip);
  }
}

TEST_F(PostgresTicketWorkflow, FailedAuditWriteIsLoggedAndTheMoveStands) {
  AuditStore audits(db_.get());
  CapturedLog captured;
  TicketWorkflowStore wf(db_.get(), &audits, captured.log());
  const std::string id = ticketIn(wf, "open");
  // CHECK (false) refuses each new audit row, while NOT VALID skips the check of rows already
  // there. cs_tickets is untouched, so only the second half of the move can fail.
  MustExec("ALTER TABLE cs_audit_logs ADD CONSTRAINT refuse_all CHECK (false) NOT VALID");

  auto r = wf.Assign({}, id, "agent-1", "lead-1", "", kResolveAt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(read(wf, id).Status, "assigned");
  EXPECT_EQ(auditRows(), 0);
  const std::string line = captured.text();
  // rfind with position 0 matches only at the start, so a result of 0 means the line begins with
  // this text. The time is the captured log's clock, not the move's kResolveAt.
  EXPECT_EQ(line.rfind(kCreated.Format() + " ERROR ticket workflow audit write failed ticket_id=" +
                           id + " action=assign error=\"",
                       0),
            0u)
      << line;
  // The constraint's name can only come from the database's error, which shows that the cause is
  // logged and not just the fact of a failure.
  EXPECT_NE(line.find("refuse_all"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
}

// An audit store that sees the client give up just before the audit row is
// written: it cancels the request's context, then adds the row.
class ClientLeavesBeforeTheAudit final : public domain::audit::AuditRepository {
 public:
  ClientLeavesBeforeTheAudit(domain::audit::AuditRepository& inner, domain::Context request)
      : inner_(inner), request_(std::move(request)) {}

  // domain::audit::AuditRepository
  domain::Result<> Add(const domain::Context& ctx, domain::audit::Event e) override {
    // The copy held here shares its cancellation with the test's request. The row is then added
    // with the context the store passed in, so the insert goes through only if that context does
    // not follow the request's cancellation.
    request_.Cancel();
    return inner_.Add(ctx, std::move(e));
  }

 private:
  domain::audit::AuditRepository& inner_;
  domain::Context request_;
};

TEST_F(PostgresTicketWorkflow, AMoveThatStartedEndsWithItsAuditRowWhenTheClientLeaves) {
  AuditStore audits(db_.get());
  CapturedLog captured;
  // Every update of a ticket waits for an advisory lock that the test holds.
  MustExec(
      "CREATE FUNCTION hold_moves() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_advisory_xact_lock(4242); RETURN NEW; END $$");
  // The trigger fires on updates only, so creating tickets does not wait. The lock is taken for
  // the transaction and goes away with it, leaving none behind for the next case.
  MustExec(
      "CREATE TRIGGER hold_moves BEFORE UPDATE ON cs_tickets FOR EACH ROW "
      "EXECUTE FUNCTION hold_moves()");
  // A session-level advisory lock must be released by the session that took it. A pool of one
  // connection makes both Exec calls below use the same session.
  auto holder = MustOpen(Config{.DSN = "", .MaxOpenConns = 1});
  ASSERT_TRUE(holder);
  struct Case {
    const char* name;
    Op op;
    const char* status;
    bool during_update;  // the client leaves while the update waits, else just before the audit
  };
  constexpr Case kCases[] = {
      {"assign, leaving during the update", Op::kAssign, "assigned", true},
      {"resolve, leaving during the update", Op::kResolve, "resolved", true},
      {"assign, leaving before the audit", Op::kAssign, "assigned", false},
      {"close, leaving before the audit", Op::kClose, "closed", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TicketWorkflowStore plain(db_.get(), &audits, captured.log());
    // Close refuses an open ticket, so its case starts from "assigned".
    const std::string id = ticketIn(plain, c.op == Op::kClose ? "assigned" : "open");
    const int64_t audits_before = auditRows();
    const domain::Context request = domain::Context().WithCancel();
    ClientLeavesBeforeTheAudit leaving(audits, request);
    domain::audit::AuditRepository* audit =
        c.during_update ? static_cast<domain::audit::AuditRepository*>(&audits) : &leaving;
    TicketWorkflowStore wf(db_.get(), audit, captured.log());
    auto move = [&] {
      switch (c.op) {
        case Op::kAssign:
          return wf.Assign(request, id, "agent-1", "lead-1", "", kResolveAt);
        case Op::kResolve:
          return wf.Resolve(request, id, "done", "lead-1", "", kResolveAt);
        case Op::kClose:
          return wf.Close(request, id, "done", "lead-1", "", kResolveAt);
      }
      return domain::Result<>(domain::Fail("no such move"));
    };
    domain::Result<> r;
    if (c.during_update) {
      // The lock has to be held before the move starts, or the update would run straight through
      // with nothing to interrupt.
      ASSERT_TRUE(holder->Exec({}, "SELECT pg_advisory_lock(4242)"));
      // With std::launch::async the move starts on a thread of its own; a deferred one would start
      // only at get(), after the wait below.
      auto moving = std::async(std::launch::async, move);
      // Cancelling is meaningful only once the update is seen waiting on the lock. Cancelled
      // earlier, the move might not have started and would rightly be refused.
      AwaitStatementRunning("UPDATE cs_tickets", "Lock");
      request.Cancel();
      ASSERT_TRUE(holder->Exec({}, "SELECT pg_advisory_unlock(4242)"));
      r = moving.get();
    } else {
      r = move();
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Guards the test itself: the request really was cancelled, so the success above was not
    // reached with a live context.
    EXPECT_TRUE(request.Done());
    EXPECT_EQ(read(wf, id).Status, c.status);
    EXPECT_EQ(auditRows(), audits_before + 1);
  }
  // One log serves all the cases, so a single check at the end covers each audit write.
  EXPECT_EQ(captured.text(), "") << "no audit write failed";

  // A client that has gone before the move starts moves nothing.
  TicketWorkflowStore wf(db_.get(), &audits, captured.log());
  const std::string id = ticketIn(wf, "open");
  const domain::Context gone = domain::Context().WithCancel();
  gone.Cancel();
  auto r = wf.Assign(gone, id, "agent-1", "lead-1", "", kResolveAt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(domain::ErrorCode::kCanceled));
  EXPECT_EQ(read(wf, id).Status, "open");
}

TEST(TextLog, WritesTimeLevelMessageAndQuotedValues) {
  CapturedLog captured;
  captured.log()->Error("audit failed", {{"plain", "t-1"},
                                         {"empty", ""},
                                         {"blank", "a b"},
                                         {"quote", "say \"x\""},
                                         {"eq", "k=v"},
                                         {"line", "a\nb\x01"}});
  // A newline and a control character come out as \n and \x01, so one record stays on one line
  // whatever its values hold.
  EXPECT_EQ(captured.text(), kCreated.Format() +
                                 " ERROR audit failed plain=t-1 empty=\"\" blank=\"a b\" "
                                 "quote=\"say \\\"x\\\"\" eq=\"k=v\" line=\"a\\nb\\x01\"\n");
}

}  // namespace
}  // namespace tolvane::store::postgres

namespace tolvane::store::postgres {
namespace {

TEST_F(PostgresTicketWorkflow, HistoryIsTheCreationThenTheAuditedMoves) {
  AuditStore audits(db_.get());
  TicketWorkflowStore wf(db_.get(), &audits, nullptr);
  TicketStore reads(db_.get());
  Ticket manual;
  manual.ID = sid_ + "-manual";
  manual.SessionID = sid_;
  manual.Priority = "P2";
  manual.Status = "open";
  manual.HandoffReason = "asked";
  // The creation entry below is expected to name "lead", whereas the plain ticket created without
  // a snapshot gets "system".
  manual.ContextSnapshot = domain::json::JsonMap{{"manual", true}, {"actor_id", "lead"}};
  manual.CreatedAt = kCreated;
  manual.UpdatedAt = kCreated;
  ASSERT_TRUE(wf.Create({}, manual));
  // The manual handoff's own audit row names the ticket too; it is no move.
  domain::audit::Event handoff;
  handoff.ID = "handoff-1";
  handoff.Type = "manual_handoff";
  handoff.Action = "create";
  handoff.TicketID = manual.ID;
  handoff.ActorID = "lead";
  handoff.CreatedAt = kCreated;
  ASSERT_TRUE(audits.Add({}, handoff));

  // The actor is stored trimmed, " amy " as "amy". All the moves pass kCreated, so the order of
  // the history cannot come from the times given here.
  ASSERT_TRUE(wf.Assign({}, manual.ID, "amy", " amy ", "10.0.0.1", kCreated));
  ASSERT_FALSE(wf.Assign({}, manual.ID, "bob", "bob", "10.0.0.1", kCreated));  // no row
  ASSERT_TRUE(wf.Resolve({}, manual.ID, "refunded", "", "10.0.0.1", kCreated));
  ASSERT_TRUE(wf.Close({}, manual.ID, "done", "amy", "10.0.0.1", kCreated));

  auto h = reads.History({}, manual.ID);
  ASSERT_TRUE(h) << h.error().Text();
  struct Want {
    std::string_view action, actor, status, assigned, resolution;
  };
  // The same entries as the memory store's history of the same moves.
  const Want want[] = {
      {"create", "lead", "open", "", ""},
      {"assign", "amy", "assigned", "amy", ""},
      {"resolve", "system", "resolved", "amy", "refunded"},
      {"close", "amy", "closed", "amy", "done"},
  };
  // Five moves and events follow the creation, yet four entries are expected: the handoff row and
  // the refused assign add none.
  ASSERT_EQ(h->size(), std::size(want));
  EXPECT_EQ((*h)[0].At, kCreated);
  for (size_t i = 0; i < h->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = (*h)[i];
    EXPECT_EQ(m.Action, want[i].action);
    EXPECT_EQ(m.ActorID, want[i].actor);
    EXPECT_EQ(m.Status, want[i].status);
    // Entries carry earlier values forward: the resolve's audit row holds no agent, but its entry
    // still shows "amy" from the assign.
    EXPECT_EQ(m.AssignedTo, want[i].assigned);
    EXPECT_EQ(m.Resolution, want[i].resolution);
    if (i > 0) {
      // Equal times are allowed, as neighbouring entries may carry the same instant.
      EXPECT_LE((*h)[i - 1].At, m.At);
    }
  }

  // A ticket from the dialog, never moved.
  const std::string plain = ticketIn(wf, "open");
  auto p = reads.History({}, plain);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].ActorID, "system");

  auto missing = reads.History({}, sid_ + "-none");
  ASSERT_FALSE(missing);
  // Reading the history of an unknown ticket is a not-found error, unlike a move on one, which is
  // a conflict.
  EXPECT_EQ(missing.error().Kind(), domain::ErrorKind::kNotFound);
}

}  // namespace
}  // namespace tolvane::store::postgres
