/*
 * Checks the ticket store's SQL against a PostgreSQL database: round trips, the open list's order,
 * the statistics and the console's paged list. The tests write tickets through fixture helpers and
 * compare what the store returns, asking the table directly where a read cannot show how a value
 * is stored. A second fixture builds on the first and follows page keys from one page to the next
 * until the store reports no more. Ticket times are minutes around a fixed 10:00 UTC, so expected
 * orders and averages can be worked out by hand.
 */
#include "internal/store/postgres/ticket_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/domain/json/decoder.h"
#include "internal/store/postgres/session_store.h"
#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

using domain::Instant;
using domain::ticket::Ticket;

// 2026-01-01 10:00:00 UTC plus `minutes`.
Instant at(int minutes) { return Instant::FromUnix(1767261600 + int64_t{minutes} * 60, 0); }

// Holds the helpers shared by both groups of tests. The helpers build a new store on the fixture's
// database for each call, so nothing carries over between calls except the rows and the user
// counter.
class PostgresTicketStore : public testing::PostgresTest {
 protected:
  // A session of its own on `channel`, for tickets to point at.
  std::string session(const std::string& channel) {
    // The counter gives each call a new user ("u1", then "u2"), so two calls on the same channel
    // do not ask for the same user's session. A failure is recorded and gives an empty id, which
    // is not a valid session id for a ticket.
    SessionStore sessions(db_.get());
    auto s = sessions.GetOrCreate({}, channel, "u" + std::to_string(++users_), at(0));
    EXPECT_TRUE(s.has_value());
    return s ? s->ID : "";
  }

  // Only builds the value; nothing is stored until create(). Both times are set to `created`, and
  // the handoff reason is "refund" unless the test overwrites it, which matters to the handoff
  // count.
  Ticket ticket(const std::string& id, const std::string& sid, const std::string& priority,
                const std::string& status, Instant created) {
    Ticket t;
    t.ID = id;
    t.SessionID = sid;
    t.Priority = priority;
    t.Status = status;
    t.HandoffReason = "refund";
    t.CreatedAt = created;
    t.UpdatedAt = created;
    return t;
  }

  // A failed ASSERT here returns from this helper only; the calling test is marked failed but runs
  // on.
  void create(const Ticket& t) {
    auto r = TicketStore(db_.get()).Create({}, t);
    ASSERT_TRUE(r.has_value()) << t.ID << ": " << r.error().Text();
  }

  // The column name is joined into the SQL because a name cannot be a bound parameter, so pass
  // only literals. The id must belong to a stored ticket, since the answer is read from the first
  // row.
  bool isNull(const std::string& column, const std::string& id) {
    return *MustExec("SELECT " + column + " IS NULL FROM cs_tickets WHERE id = $1", {id})
                .Bool(0, 0);
  }

  // Users handed out so far by session(); incremented before use, so the first is "u1".
  int users_ = 0;
};

// Fills every optional field once and then leaves them out, so both the stored value and its
// absence are seen to survive the trip.
TEST_F(PostgresTicketStore, CreateAndGetByIDRoundTrip) {
  TicketStore store(db_.get());
  const std::string sid = session("web");
  Ticket full = ticket(sid + "-1", sid, "P1", "resolved", at(0));
  full.UserID = "acct-1";
  full.AssignedTo = "agent-1";
  full.Resolution = "refunded";
  // The content is one whole three-byte character followed by the first two bytes of another.
  // Those two stray bytes come back as the single replacement character EF BF BD.
  full.ContextSnapshot = domain::json::JsonMap{
      {"channel", "web"}, {"turn_count", 2}, {"content", "\xE9\x80\x80\xE6\xAC"}};
  // This is 10:30:00.123456 UTC given with an eight-hour offset. PostgreSQL timestamps hold
  // microseconds, so the fraction fits exactly and the comparison below needs no tolerance.
  full.ResolvedAt = Instant::FromUnix(1767263400, 123'456'000, 8 * 3600);
  // Minute 31 differs from both the creation and the resolution time, so a mix-up of the three
  // columns would show.
  full.UpdatedAt = at(31);
  create(full);

  auto got = store.GetByID({}, full.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Ticket& t = *got;
  EXPECT_EQ(t.ID, full.ID);
  EXPECT_EQ(t.SessionID, sid);
  EXPECT_EQ(t.UserID, "acct-1");
  EXPECT_EQ(t.Priority, "P1");
  EXPECT_EQ(t.Status, "resolved");
  EXPECT_EQ(t.HandoffReason, "refund");
  EXPECT_EQ(t.AssignedTo, "agent-1");
  EXPECT_EQ(t.Resolution, "refunded");
  EXPECT_EQ(t.CreatedAt, full.CreatedAt);
  ASSERT_TRUE(t.ResolvedAt.has_value());
  EXPECT_EQ(*t.ResolvedAt, *full.ResolvedAt);
  EXPECT_EQ(t.UpdatedAt, full.UpdatedAt);
  // Content cut inside a character is stored with a replacement.
  ASSERT_TRUE(t.ContextSnapshot.has_value());
  EXPECT_EQ(*t.ContextSnapshot,
            (domain::json::JsonMap{
                {"channel", "web"}, {"turn_count", 2}, {"content", "\xE9\x80\x80\xEF\xBF\xBD"}}));

  // Empty texts are stored as NULL and read back empty; no snapshot and no
  // resolution time read back as absent, an empty snapshot as empty.
  Ticket bare = ticket(sid + "-2", sid, "P2", "open", at(1));
  create(bare);
  Ticket empty_snapshot = ticket(sid + "-3", sid, "P2", "open", at(2));
  empty_snapshot.ContextSnapshot = domain::json::JsonMap{};
  create(empty_snapshot);
  // Asked in SQL because reading back an empty string would not tell a stored NULL from a stored
  // empty text.
  for (const char* column : {"user_id", "assigned_to", "resolution", "resolved_at"}) {
    EXPECT_TRUE(isNull(column, bare.ID)) << column;
  }
  auto b = store.GetByID({}, bare.ID);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->UserID, "");
  EXPECT_EQ(b->AssignedTo, "");
  EXPECT_EQ(b->Resolution, "");
  EXPECT_FALSE(b->ResolvedAt.has_value());
  EXPECT_FALSE(b->ContextSnapshot.has_value());
  auto e = store.GetByID({}, empty_snapshot.ID);
  ASSERT_TRUE(e.has_value());
  // Presence is checked before emptiness: an empty object must stay distinct from no snapshot,
  // which is what the bare ticket reads back.
  ASSERT_TRUE(e->ContextSnapshot.has_value());
  EXPECT_TRUE(e->ContextSnapshot->empty());
}

TEST_F(PostgresTicketStore, ZeroCreationTimeIsStampedOnBothTimes) {
  TicketStore store(db_.get());
  const std::string sid = session("web");
  Ticket t = ticket(sid + "-1", sid, "P2", "open", Instant());
  // A given update time must not survive when the creation time is zero; if minute 5 were kept,
  // the two times below would differ.
  t.UpdatedAt = at(5);
  const Instant before = domain::SystemNow();
  create(t);
  auto got = store.GetByID({}, t.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);
  // The lower bound allows a millisecond because the stored time is coarser than the clock reading
  // and may land just before `before`. The upper bound leaves a minute for a slow database.
  EXPECT_GE(got->CreatedAt.Sub(before), -std::chrono::milliseconds(1));
  EXPECT_LE(got->CreatedAt.Sub(before), std::chrono::minutes(1));
}

TEST_F(PostgresTicketStore, LookupAndCreateErrors) {
  TicketStore store(db_.get());
  const std::string sid = session("web");
  auto missing = store.GetByID({}, sid + "-404");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "sql: no rows in result set");
  EXPECT_TRUE(missing.error().Is(domain::ErrorCode::kNotFound));

  const Ticket t = ticket(sid + "-1", sid, "P2", "open", at(0));
  create(t);
  // The same ticket again, so the refusal comes from its id. It must arrive as a conflict, which
  // callers can tell from other database errors.
  auto twice = store.Create({}, t);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(domain::ErrorCode::kConflict)) << twice.error().Text();
}

TEST_F(PostgresTicketStore, SnapshotThatIsNotAnObjectReadsBackAsNone) {
  TicketStore store(db_.get());
  const std::string sid = session("web");
  Ticket t = ticket(sid + "-1", sid, "P2", "open", at(0));
  t.ContextSnapshot = domain::json::JsonMap{{"channel", "web"}};
  create(t);
  // An array, a string and SQL NULL replace the same row's snapshot in turn. None may fail the
  // read: the ticket itself must still come back.
  for (const char* stored : {"'[1,2]'::jsonb", "'\"text\"'::jsonb", "NULL"}) {
    SCOPED_TRACE(stored);
    // The value is joined in as SQL text because the cast and the bare NULL are expressions; only
    // the id is a parameter.
    MustExec(std::string("UPDATE cs_tickets SET context_snapshot = ") + stored + " WHERE id = $1",
             {t.ID});
    auto got = store.GetByID({}, t.ID);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_FALSE(got->ContextSnapshot.has_value());
  }
}

TEST_F(PostgresTicketStore, ListOpenOrdersByPriorityGroupThenAge) {
  TicketStore store(db_.get());
  // Asked before any ticket is stored: an empty table gives an empty list, not an error.
  auto empty = store.ListOpen({}, 50);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  const std::string sid = session("web");
  struct Row {
    const char* id;
    const char* priority;
    const char* status;
    int minute;
  };
  // The digits in most ids are the creation time, so "p2-0930" is minute -30. The P0 ticket is the
  // newest of the active ones, yet must come first, and the resolved and closed P0 tickets must
  // not appear at all.
  constexpr Row kRows[] = {
      {"p2-1000", "P2", "open", 0},         {"p1-1005", "P1", "open", 5},
      {"p3-0900", "P3", "open", -60},       {"urgent-0800", "URGENT", "assigned", -120},
      {"p1-1001", "P1", "processing", 1},   {"p0-1100", "P0", "open", 60},
      {"p0-resolved", "P0", "resolved", 0}, {"p0-closed", "P0", "closed", 0},
      {"p2-0930", "P2", "assigned", -30},
  };
  for (const Row& r : kRows) create(ticket(r.id, sid, r.priority, r.status, at(r.minute)));

  auto listed = store.ListOpen({}, 50);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  std::vector<std::string> ids;
  for (const Ticket& t : *listed) ids.push_back(t.ID);
  // URGENT and P3 form one last group sorted by age alone, so URGENT leads because 08:00 is before
  // 09:00, not because of its name. Within P1 and P2 the older ticket also leads.
  EXPECT_EQ(ids, (std::vector<std::string>{"p0-1100", "p1-1001", "p1-1005", "p2-0930", "p2-1000",
                                           "urgent-0800", "p3-0900"}));

  // The limit must cut after sorting: the two kept are the P0 ticket and the older P1 ticket,
  // although others are older than both.
  auto two = store.ListOpen({}, 2);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ID, "p1-1001");
}

TEST_F(PostgresTicketStore, ListOpenWithoutLimitReturnsTwenty) {
  TicketStore store(db_.get());
  const std::string sid = session("web");
  // One ticket more than the default of 20, so a missing limit would return 21.
  for (int i = 0; i < 21; ++i) create(ticket("t" + std::to_string(i), sid, "P2", "open", at(i)));
  for (int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    auto listed = store.ListOpen({}, limit);
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_EQ(listed->size(), 20u);
  }
}

TEST_F(PostgresTicketStore, StatsOfAnEmptyTable) {
  auto s = TicketStore(db_.get()).GetStats({});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Total, 0);
  // Counts cannot be negative, so a zero sum proves that each is zero.
  EXPECT_EQ(s->Open + s->Resolved + s->Closed + s->HandoffCount, 0);
  EXPECT_TRUE(s->ByChannel.empty());
  EXPECT_TRUE(s->ByPriority.empty());
  // SQL's average over no rows is NULL; the figure must still read as 0.
  EXPECT_EQ(s->AvgResolutionTimeMinutes, 0);
}

TEST_F(PostgresTicketStore, StatsCountByStatusChannelAndPriority) {
  const std::string web = session("web");
  const std::string app = session("app");
  Ticket open = ticket("open", web, "P2", "open", at(0));
  // The channel counted is the session's, not the snapshot's.
  open.ContextSnapshot = domain::json::JsonMap{{"channel", "elsewhere"}};
  Ticket resolved = ticket("resolved", web, "P1", "resolved", at(0));
  resolved.ResolvedAt = at(30);
  Ticket closed = ticket("closed", app, "P1", "closed", at(0));
  closed.ResolvedAt = at(60);
  // A status outside the three counted ones, and no handoff reason: this ticket is in the total
  // and the channel and priority counts but in no status figure and not in the handoff count.
  Ticket odd = ticket("odd", app, "URGENT", "escalated", at(0));
  odd.HandoffReason = "";
  // A ticket whose session row does not exist counts everywhere but by channel.
  Ticket orphan = ticket("orphan", "00000000-0000-4000-8000-000000000001", "P3", "open", at(0));
  for (const Ticket& t : {open, resolved, closed, odd, orphan}) create(t);

  auto s = TicketStore(db_.get()).GetStats({});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Five tickets in total, but the status figures add up to four (2 + 1 + 1), since "escalated"
  // has none of its own.
  EXPECT_EQ(s->Total, 5);
  EXPECT_EQ(s->Open, 2);
  EXPECT_EQ(s->Resolved, 1);
  EXPECT_EQ(s->Closed, 1);
  // Adds up to four, because the orphan has no session row to take a channel from.
  EXPECT_EQ(s->ByChannel, (std::map<std::string, int64_t>{{"app", 2}, {"web", 2}}));
  EXPECT_EQ(s->ByPriority,
            (std::map<std::string, int64_t>{{"P1", 2}, {"P2", 1}, {"P3", 1}, {"URGENT", 1}}));
  EXPECT_EQ(s->HandoffCount, 4);
  // The mean of 30 minutes for the resolved ticket and 60 for the closed one; tickets without a
  // resolution time take no part.
  EXPECT_DOUBLE_EQ(s->AvgResolutionTimeMinutes, 45);
}

}  // namespace
}  // namespace tolvane::store::postgres

namespace tolvane::store::postgres {
namespace {

namespace dt = domain::ticket;
using Pages = std::vector<std::vector<std::string>>;

// Adds helpers for the paged list. The empty table and the session helper come from the base
// fixture, whose own tests are not run again for this class.
class PostgresTicketList : public PostgresTicketStore {
 protected:
  // The channel goes into the snapshot, while the session is on "web" for every ticket. A list
  // filtered by "app" therefore finds its tickets through the snapshot, unlike the statistics,
  // which use the session. An empty channel leaves the ticket without a snapshot.
  void listed(const std::string& id, int minute, const std::string& status,
              const std::string& channel, const std::string& agent = "") {
    if (sid_.empty()) sid_ = session("web");
    Ticket t = ticket(id, sid_, "P1", status, at(minute));
    if (!channel.empty()) t.ContextSnapshot = domain::json::JsonMap{{"channel", channel}};
    t.AssignedTo = agent;
    create(t);
  }

  // Collects the ids page by page, starting each next page after the last item of the one before.
  // No match gives one empty page, not zero pages. The guard stops after 20 pages, so a store that
  // keeps reporting more cannot hang the test.
  Pages pages(dt::TicketQuery q) {
    TicketStore store(db_.get());
    Pages out;
    for (int guard = 0; guard < 20; ++guard) {
      auto page = store.ListTickets({}, q);
      EXPECT_TRUE(page.has_value()) << page.error().Text();
      if (!page) break;
      out.emplace_back();
      for (const auto& t : page->Items) out.back().push_back(t.ID);
      if (!page->More) break;
      q.After = dt::TicketKey{page->Items.back().CreatedAt, page->Items.back().ID};
    }
    return out;
  }

  // The one session that all listed tickets share, created on first use.
  std::string sid_;
};

TEST_F(PostgresTicketList, PagesAsTheMemoryStoreDoes) {
  // The tickets and queries of the memory store's test, in the database.
  listed("d", 3, "open", "web");
  listed("a", 0, "resolved", "app", "amy");
  listed("c", 1, "assigned", "web", "bob");
  listed("b", 1, "open", "web");
  listed("e", 4, "closed", "app", "bob");
  listed("f", 5, "open", "wx");
  listed("g", 6, "open", "");
  // Ids that a collation other than byte order would sort differently.
  listed("B-1", 7, "open", "zz");
  listed("a-2", 7, "open", "zz");
  listed("a1", 7, "open", "zz");
  struct Case {
    const char* name;
    dt::TicketQuery q;
    Pages want;
  };
  // Ties in time fall back to the id's bytes: "B" sorts before "a" and "-" before "1", so
  // ascending order is B-1, a-2, a1 and newest first reverses it. The page counts matter too: the
  // two tickets of "bob" at one per page must give two pages, with no empty third one.
  const Case kCases[] = {
      {"all newest", {.Limit = 4}, {{"a1", "a-2", "B-1", "g"}, {"f", "e", "d", "c"}, {"b", "a"}}},
      {"all oldest",
       {.Newest = false, .Limit = 6},
       {{"a", "b", "c", "d", "e", "f"}, {"g", "B-1", "a-2", "a1"}}},
      {"status", {.Status = "open", .Limit = 2}, {{"a1", "a-2"}, {"B-1", "g"}, {"f", "d"}, {"b"}}},
      {"channel", {.Channel = "web", .Newest = false, .Limit = 2}, {{"b", "c"}, {"d"}}},
      {"assignee", {.Assignee = "bob", .Limit = 1}, {{"e"}, {"c"}}},
      {"filters together",
       {.Status = "closed", .Channel = "app", .Assignee = "bob", .Limit = 5},
       {{"e"}}},
      {"nothing matches", {.Status = "processing", .Limit = 5}, {{}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pages(c.q), c.want);
  }
  // A page start between stored keys, and one past everything.
  dt::TicketQuery q{.Limit = 3};
  // No ticket has minute 2, so the page starts at the next older ones. Exactly three remain for a
  // limit of three, so there must be no further page.
  q.After = dt::TicketKey{at(2), "zzz"};
  EXPECT_EQ(pages(q), (Pages{{"c", "b", "a"}}));
  // Ticket "a" has this same minute but a larger id than the empty one, so newest first it lies
  // before the key and nothing follows.
  q.After = dt::TicketKey{at(0), ""};
  EXPECT_EQ(pages(q), (Pages{{}}));
}

TEST_F(PostgresTicketList, EveryQueryShapeIsOneOrderedIndexScan) {
  // With sequential and bitmap scans priced out (an empty table makes them
  // look cheap), a plan that still sorts has no index that gives its order.
  const dt::TicketKey key{at(5), "k"};
  std::vector<dt::TicketQuery> shapes;
  // The three bits switch the status, channel and assignee filters, so 5 means status with
  // assignee. With both orders and with or without a page start, that makes 8 * 2 * 2 = 32 shapes.
  for (int filter = 0; filter < 8; ++filter) {
    for (bool newest : {true, false}) {
      for (bool cursor : {false, true}) {
        dt::TicketQuery q;
        if (filter & 1) q.Status = "open";
        if (filter & 2) q.Channel = "web";
        if (filter & 4) q.Assignee = "amy";
        q.Newest = newest;
        if (cursor) q.After = key;
        shapes.push_back(q);
      }
    }
  }
  for (const auto& q : shapes) {
    const PageStatement st = TicketPageStatement(q);
    SCOPED_TRACE(st.SQL);
    std::string plan;
    // SET LOCAL lasts only until its transaction ends, so the settings and the EXPLAIN must share
    // this one through `tx`; outside it the planner would use its usual costs.
    auto ran = db_->Run({}, [&](const domain::Context& tx) -> domain::Result<> {
      if (auto set = db_->ExecScript(
              tx, "SET LOCAL enable_seqscan = off; SET LOCAL enable_bitmapscan = off");
          !set)
        return set;
      const std::vector<Param> params(st.Params.begin(), st.Params.end());
      auto rows = db_->ExecList(tx, "EXPLAIN " + st.SQL, params);
      if (!rows) return domain::Fail(rows.error());
      // EXPLAIN returns one row for each line of the plan.
      for (int i = 0; i < rows->Count(); ++i) plan += std::string(rows->Text(i, 0)) + "\n";
      return domain::Ok();
    });
    ASSERT_TRUE(ran) << ran.error().Text();
    // The substring also catches an incremental sort. With bitmap scans off, "Index Scan" below
    // cannot be satisfied by a bitmap index scan.
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
    EXPECT_NE(plan.find("Index Scan"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace tolvane::store::postgres
