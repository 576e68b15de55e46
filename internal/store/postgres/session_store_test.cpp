#include "internal/store/postgres/session_store.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/store/postgres/audit_store.h"
#include "internal/store/postgres/dedup_store.h"
#include "internal/store/postgres/testdb_test.h"
#include "internal/store/postgres/ticket_store.h"
#include "internal/store/postgres/ticket_workflow.h"

namespace tolvane::store::postgres {
namespace {

using domain::Instant;
using domain::session::Session;

// Microsecond instants: the database keeps no finer time.
const Instant kT0 = Instant::FromUnix(1767225600, 250'000'000, 8 * 3600);
const Instant kT1 = Instant::FromUnix(1767225660, 123'456'000);

bool isUUID(const std::string& s) {
  static const std::regex kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(s, kUUID);
}

class PostgresSessionStore : public testing::PostgresTest {
 protected:
  int64_t sessionRows() {
    auto rows = MustExec("SELECT COUNT(*) FROM cs_sessions");
    return *rows.Int(0, 0);
  }
};

TEST_F(PostgresSessionStore, GetOrCreateOpensOneIdleSessionPerPair) {
  SessionStore store(db_.get());
  auto first = store.GetOrCreate({}, "c1", "u1", kT0);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(isUUID(first->ID)) << first->ID;
  EXPECT_EQ(first->Channel, "c1");
  EXPECT_EQ(first->OpenID, "u1");
  EXPECT_EQ(first->UserID, "");
  EXPECT_EQ(first->Status, "idle");
  EXPECT_EQ(first->TurnCount, 0);
  EXPECT_EQ(first->LastMessageAt, kT0);
  EXPECT_TRUE(first->Context.empty());

  // The same pair finds it again and keeps its stored time; another channel
  // is another session.
  auto again = store.GetOrCreate({}, "c1", "u1", kT1);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->LastMessageAt, kT0);
  auto other = store.GetOrCreate({}, "c2", "u1", kT1);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_NE(other->ID, first->ID);
  EXPECT_EQ(sessionRows(), 2);
}

TEST_F(PostgresSessionStore, ClosedSessionIsSkippedAndANewOneOpened) {
  SessionStore store(db_.get());
  auto first = store.GetOrCreate({}, "c1", "u1", kT0);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  MustExec("UPDATE cs_sessions SET status = 'closed' WHERE id = $1::uuid", {first->ID});

  auto next = store.GetOrCreate({}, "c1", "u1", kT1);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_NE(next->ID, first->ID);
  EXPECT_EQ(next->Status, "idle");
  EXPECT_EQ(next->LastMessageAt, kT1);
}

TEST_F(PostgresSessionStore, SaveStoresTheTurnAndDropsTheContext) {
  SessionStore store(db_.get());
  auto got = store.GetOrCreate({}, "c1", "u1", kT0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Session s = *got;
  s.UserID = "acct-9";
  s.Status = "handoff";
  s.TurnCount = 3;
  s.LastMessageAt = kT1;
  s.Context = {{"user", "hi", kT0}, {"assistant", "hello", kT0}, {"user", "refund", kT1}};
  ASSERT_TRUE(store.Save({}, s).has_value());

  auto back = store.GetByID({}, s.ID);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->UserID, "acct-9");
  EXPECT_EQ(back->Status, "handoff");
  EXPECT_EQ(back->TurnCount, 3);
  EXPECT_EQ(back->LastMessageAt, kT1);
  EXPECT_TRUE(back->Context.empty());
  // Channel and open id are never rewritten by a save.
  EXPECT_EQ(back->Channel, "c1");

  // An empty user id is stored as NULL and reads back empty.
  s.UserID.clear();
  ASSERT_TRUE(store.Save({}, s).has_value());
  EXPECT_TRUE(
      *MustExec("SELECT user_id IS NULL FROM cs_sessions WHERE id = $1::uuid", {s.ID}).Bool(0, 0));
  back = store.GetByID({}, s.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->UserID, "");

  // Saving a session that has no row changes nothing and succeeds.
  s.ID = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(store.Save({}, s).has_value());
  EXPECT_EQ(sessionRows(), 1);
}

TEST_F(PostgresSessionStore, GetByIDOfAnUnknownSessionIsNoRows) {
  SessionStore store(db_.get());
  auto got = store.GetByID({}, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "sql: no rows in result set");
  EXPECT_TRUE(got.error().Is(domain::ErrorCode::kNotFound));
}

TEST_F(PostgresSessionStore, TextThatIsNotUtf8IsStoredWithReplacements) {
  SessionStore store(db_.get());
  // A channel name cut inside a character, and a NUL in the open id.
  auto got = store.GetOrCreate({}, "web\xE4\xBD", std::string("u\0x", 3), kT0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Channel, "web\xEF\xBF\xBD");
  EXPECT_EQ(got->OpenID, "u\xEF\xBF\xBDx");
  auto again = store.GetOrCreate({}, "web\xE4\xBD", std::string("u\0x", 3), kT1);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->ID, got->ID);
}

// Where a session id is cast to uuid, one that is not a UUID comes back as
// the store's error.
TEST_F(PostgresSessionStore, SessionIDsThatAreNotUUIDsAreRefused) {
  SessionStore sessions(db_.get());
  DedupStore dedup(db_.get());
  TicketStore tickets(db_.get());
  domain::ticket::Ticket t;
  t.ID = "c1:u1-1";
  t.SessionID = "c1:u1";
  t.Priority = "P2";
  t.Status = "open";
  t.CreatedAt = kT0;
  t.UpdatedAt = kT0;
  Session s;
  s.ID = "c1:u1";
  s.Status = "idle";

  EXPECT_FALSE(sessions.GetByID({}, "c1:u1").has_value());
  EXPECT_FALSE(sessions.Save({}, s).has_value());
  EXPECT_FALSE(dedup.TryRecord({}, "c1", "m1", "c1:u1").has_value());
  EXPECT_FALSE(tickets.Create({}, t).has_value());
  EXPECT_EQ(*MustExec("SELECT COUNT(*) FROM cs_tickets").Int(0, 0), 0);
}

// The statements of one dialog turn run in one transaction: when the last of
// them fails, the de-duplication record, the ticket and the session change
// are all gone.
TEST_F(PostgresSessionStore, AFailedTurnInATransactionLeavesNothing) {
  SessionStore sessions(db_.get());
  DedupStore dedup(db_.get());
  TicketStore tickets(db_.get());
  AuditStore audits(db_.get());
  auto got = sessions.GetOrCreate({}, "c1", "u1", kT0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const std::string sid = got->ID;
  // An audit id already taken makes the turn's last write fail.
  domain::audit::Event taken;
  taken.ID = sid + "-1";
  taken.Type = "message_processed";
  ASSERT_TRUE(audits.Add({}, taken).has_value());

  auto run = db_->Run({}, [&](const domain::Context& tx) -> domain::Result<> {
    auto fresh = dedup.TryRecord(tx, "c1", "m1", sid);
    if (!fresh) return domain::Fail(fresh.error());
    EXPECT_TRUE(*fresh);
    domain::ticket::Ticket t;
    t.ID = sid + "-1";
    t.SessionID = sid;
    t.Priority = "P1";
    t.Status = "open";
    t.HandoffReason = "refund";
    t.CreatedAt = kT1;
    t.UpdatedAt = kT1;
    if (auto r = tickets.Create(tx, t); !r) return r;
    Session s = *got;
    s.Status = "handoff";
    s.TurnCount = 1;
    if (auto r = sessions.Save(tx, s); !r) return r;
    return audits.Add(tx, taken);
  });
  ASSERT_FALSE(run.has_value());

  EXPECT_EQ(*MustExec("SELECT COUNT(*) FROM cs_tickets").Int(0, 0), 0);
  auto stored = sessions.GetByID({}, sid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "idle");
  EXPECT_EQ(stored->TurnCount, 0);
  auto redelivered = dedup.TryRecord({}, "c1", "m1", sid);
  ASSERT_TRUE(redelivered.has_value()) << redelivered.error().Text();
  EXPECT_TRUE(*redelivered);
}

// Not a "Concurrency" suite: the sanitizer builds have no database.
class PostgresSessionStoreRace : public PostgresSessionStore {
 protected:
  static constexpr int kCallers = 8;

  // A pool that keeps a connection for every caller, all opened beforehand,
  // so that the callers' statements meet in the server rather than queue for
  // connections.
  std::unique_ptr<DB> warmPool() {
    Config cfg;
    cfg.DSN = dsn_;
    cfg.MaxOpenConns = kCallers;
    cfg.MaxIdleConns = kCallers;
    std::unique_ptr<DB> pool = MustOpen(cfg);
    if (!pool) return pool;
    std::vector<std::thread> openers;
    for (int i = 0; i < kCallers; ++i) {
      openers.emplace_back([&] { (void)pool->Exec({}, "SELECT pg_sleep(0.05)"); });
    }
    for (auto& o : openers) o.join();
    return pool;
  }
};

// Many first messages of one user at once open exactly one session.
TEST_F(PostgresSessionStoreRace, FirstMessagesAtOnceOpenOneSession) {
  std::unique_ptr<DB> pool = warmPool();
  ASSERT_TRUE(pool);
  SessionStore store(pool.get());
  constexpr int kUsers = 5;
  for (int u = 0; u < kUsers; ++u) {
    SCOPED_TRACE(u);
    const std::string open_id = "u" + std::to_string(u);
    std::latch start(kCallers);
    std::vector<std::string> ids(kCallers);
    std::vector<std::string> errors(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto got = store.GetOrCreate({}, "c1", open_id, kT0);
        if (got) {
          ids[i] = got->ID;
        } else {
          errors[i] = got.error().Text();
        }
      });
    }
    for (auto& c : callers) c.join();
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(errors[i], "") << "caller " << i;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  }
  EXPECT_EQ(sessionRows(), kUsers);
}

// The text of a call's error, empty when it succeeded.
template <class R>
std::string errorText(const R& r) {
  return r.has_value() ? "" : r.error().Text();
}

TEST(PostgresStoresWithoutPool, EveryCallFailsWithDbIsNil) {
  SessionStore sessions(nullptr);
  DedupStore dedup(nullptr);
  AuditStore audits(nullptr);
  TicketStore tickets(nullptr);
  TicketWorkflowStore workflow(nullptr, &audits, nullptr);
  const domain::Context ctx;
  const std::vector<std::string> errors = {
      errorText(sessions.GetOrCreate(ctx, "c", "u", kT0)),
      errorText(sessions.GetByID(ctx, "x")),
      errorText(sessions.Save(ctx, Session{})),
      errorText(dedup.TryRecord(ctx, "c", "m", "")),
      errorText(audits.Add(ctx, {})),
      errorText(tickets.Create(ctx, {})),
      errorText(tickets.GetByID(ctx, "x")),
      errorText(tickets.ListOpen(ctx, 5)),
      errorText(tickets.GetStats(ctx)),
      errorText(workflow.Assign(ctx, "t", "a", "", "", kT0)),
      errorText(workflow.Resolve(ctx, "t", "r", "", "", kT0)),
      errorText(workflow.Close(ctx, "t", "r", "", "", kT0)),
  };
  for (size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "db is nil");
  }
}

}  // namespace
}  // namespace tolvane::store::postgres

namespace tolvane::store::postgres {
namespace {

using domain::session::MessageContext;

TEST_F(PostgresSessionStore, TurnsWrittenInTheTransactionAreTheConversation) {
  SessionStore store(db_.get());
  auto s = store.GetOrCreate({}, "web", "u1", kT0);
  ASSERT_TRUE(s);
  // Written with the turn's transaction: a turn rolled back leaves nothing.
  auto turn = [&](int i, bool commit) {
    return db_->Run({}, [&](const domain::Context& tx) -> domain::Result<> {
      const Instant at = kT0.Add(std::chrono::seconds(i));
      auto kept = store.AppendTurn(tx, s->ID, MessageContext{"user", "q" + std::to_string(i), at},
                                   MessageContext{"assistant", "a" + std::to_string(i), kT1});
      if (!kept) return kept;
      if (!commit) return domain::Fail("rolled back");
      return domain::Ok();
    });
  };
  ASSERT_TRUE(turn(0, true));
  ASSERT_FALSE(turn(1, false));
  ASSERT_TRUE(turn(2, true));

  auto c = store.GetConversation({}, s->ID);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Record.ID, s->ID);
  EXPECT_EQ(c->Record.Channel, "web");
  EXPECT_TRUE(c->Record.Context.empty());
  ASSERT_EQ(c->Messages.size(), 4u);
  const char* want[] = {"q0", "a0", "q2", "a2"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c->Messages[i].Content, want[i]) << i;
  EXPECT_EQ(c->Messages[0].Direction, "user");
  EXPECT_EQ(c->Messages[1].Direction, "assistant");
  EXPECT_EQ(c->Messages[2].Timestamp, kT0.Add(std::chrono::seconds(2)));
  EXPECT_EQ(c->Messages[3].Timestamp, kT1);
  // Nothing of it reaches the session's own record.
  auto again = store.GetByID({}, s->ID);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Context.empty());

  // A long conversation reads back as its latest messages, oldest first.
  for (int i = 3; i < 30; ++i) ASSERT_TRUE(turn(i, true));
  c = store.GetConversation({}, s->ID);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Messages.size(), domain::session::kMaxConversationMessages);
  EXPECT_EQ(c->Messages.front().Content, "q5");
  EXPECT_EQ(c->Messages.back().Content, "a29");

  // A session without messages, one that is not stored and an id that is no
  // UUID.
  auto quiet = store.GetOrCreate({}, "web", "u2", kT0);
  ASSERT_TRUE(quiet);
  auto none = store.GetConversation({}, quiet->ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Messages.empty());
  auto missing = store.GetConversation({}, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), domain::ErrorKind::kNotFound);
  auto garbled = store.GetConversation({}, "web:u1");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Kind(), domain::ErrorKind::kInvalid);
}

}  // namespace
}  // namespace tolvane::store::postgres
