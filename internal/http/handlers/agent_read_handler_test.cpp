/*
 * Drives the read handler through its public methods and compares statuses and, for most answers,
 * exact bodies. The fixture's get() picks the method by path and runs it against in-memory stores,
 * which the tests fill directly beforehand. Store failures can't be provoked that way, so
 * FailingReads stands in for both stores and returns a chosen error. The cursor functions are also
 * tested alone, as a round trip. Because bodies are compared as text, a change of key order,
 * escaping or the closing newline fails these tests.
 */
#include "internal/http/handlers/agent_read_handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "internal/http/handlers/testing_test.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::http::handlers {
namespace {

namespace dt = domain::ticket;
namespace ds = domain::session;
using domain::Instant;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;
using testing::errorBody;

// The instant the expected bodies show as 2026-01-01T00:00:00Z; other times are offsets from it.
const Instant kT0 = Instant::FromUnix(1767225600, 0);

// Builds an open ticket created `second` seconds after kT0, so tests fix the list order through
// that number. Two calls with the same arguments give equal tickets, which lets a test rebuild the
// one it expects.
dt::Ticket ticketAt(std::string id, int second) {
  dt::Ticket t;
  t.ID = std::move(id);
  t.SessionID = "web:u1";
  t.Priority = "P1";
  t.Status = "open";
  t.HandoffReason = "refund";
  t.ContextSnapshot = domain::json::JsonMap{{"channel", "web"}};
  t.CreatedAt = kT0.Add(std::chrono::seconds(second));
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// GoogleTest makes a new fixture for each test, so the stores start empty and tests can't see each
// other's records.
class AgentReads : public ::testing::Test {
 protected:
  // Makes a new handler for each request; whatever carries over between two calls lives in the
  // stores or in the query. Paths that match none of the first three branches go to GetSession, so
  // a mistyped path shows up as a session answer.
  RecordingWriter get(std::string path, std::string query = "", bool per_agent = false) {
    AgentReadHandler h(tickets_, sessions_, per_agent);
    RecordingWriter w;
    auto r = newRequest("GET", path);
    r.raw_query = std::move(query);
    if (path == kAgentWhoAmIPath) {
      h.WhoAmI(w, r);
    } else if (path == kAgentTicketsPath) {
      // The list path has no trailing slash, so it can't match the tickets prefix tested next.
      h.ListTickets(w, r);
    } else if (path.starts_with(kAgentTicketsPrefix)) {
      h.TicketHistory(w, r);
    } else {
      h.GetSession(w, r);
    }
    return w;
  }

  store::memory::TicketStore tickets_;
  store::memory::SessionStore sessions_;
};

TEST_F(AgentReads, ListRefusesEveryParameterOutOfBounds) {
  // Made for oldest first, while the query below names no order and so reads it as newest: the
  // leading "o" doesn't match "n".
  const std::string bad_order_cursor = encodeTicketCursor(false, ticketAt("x", 0));
  // Each query breaks one rule. The cursor cut by substr(1) fails on length: its 16 raw bytes
  // encode to 22 characters, and 21 leave 6 bits over, which unbase64URL refuses. The filters are
  // one byte past their limit.
  const std::string queries[] = {
      "status=pending",
      "status=OPEN",
      "order=sideways",
      "limit=0",
      "limit=101",
      "limit=-1",
      "limit=ten",
      "limit=5x",
      "cursor=***",
      "cursor=" + encodeTicketCursor(true, ticketAt("x", 0)).substr(1),
      "cursor=" + bad_order_cursor,  // a cursor of the other order
      "channel=" + std::string(kMaxFilterBytes + 1, 'c'),
      "assignee=" + std::string(kMaxFilterBytes + 1, 'a'),
  };
  for (const auto& q : queries) {
    // Cut short because the filter cases carry values of 257 bytes.
    SCOPED_TRACE(q.substr(0, 40));
    auto w = get(std::string(kAgentTicketsPath), q);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), errorBody("CS_REQ_4012", "invalid list parameter"));
  }
  // The bounds themselves are accepted.
  for (const char* q : {"limit=1", "limit=100", "order=oldest&status=closed", "order=newest"}) {
    SCOPED_TRACE(q);
    // The stores are empty here, so 200 also shows that a list without tickets is not an error.
    EXPECT_EQ(get(std::string(kAgentTicketsPath), q).status(), 200);
  }
}

// Three tickets with limit 2 need two pages: t2 and t1, then t0. The second request uses the
// cursor exactly as the first answer gave it.
TEST_F(AgentReads, ListPagesWithTheCursorItHandsOut) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tickets_.Create({}, ticketAt("t" + std::to_string(i), i)));
  auto first = get(std::string(kAgentTicketsPath), "limit=2");
  ASSERT_EQ(first.status(), 200);
  auto page = boost::json::parse(first.body()).as_object();
  ASSERT_EQ(page["items"].as_array().size(), 2u);
  // No order is given, so the newest ticket, created at second 2, comes first.
  EXPECT_EQ(page["items"].as_array()[0].as_object()["id"], "t2");
  const std::string cursor(page["next_cursor"].as_string());
  ASSERT_FALSE(cursor.empty());
  // The cursor goes into the next query without escaping, so it may hold only characters that need
  // none.
  EXPECT_EQ(
      cursor.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // The last page carries the ticket as the ticket API writes it, and no
  // cursor.
  auto last = get(std::string(kAgentTicketsPath), "limit=2&cursor=" + cursor);
  ASSERT_EQ(last.status(), 200);
  std::string ticket;
  domain::json::Writer jw(ticket);
  WriteJSON(jw, ticketAt("t0", 0));
  // The expected ticket comes from the same WriteJSON as the answer, so this pins the page around
  // it and not the ticket's own fields.
  EXPECT_EQ(last.body(), R"({"items":[)" + ticket + R"(],"next_cursor":""})" + "\n");
}

// The id holds colons, which must not be taken for field separators, the seconds are negative, and
// the nanoseconds are the largest value the decoder accepts. Decoding with the other order must
// give none.
TEST(TicketCursor, RoundTripsTheKeyOfAnyTicket) {
  dt::Ticket t = ticketAt("web:a:b-1767225600000000001", 0);
  t.CreatedAt = Instant::FromUnix(-62135596800, 999'999'999);  // far before 1970
  for (bool newest : {true, false}) {
    auto key = decodeTicketCursor(newest, encodeTicketCursor(newest, t));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->CreatedAt, t.CreatedAt);
    EXPECT_EQ(key->ID, t.ID);
    EXPECT_FALSE(decodeTicketCursor(!newest, encodeTicketCursor(newest, t)));
  }
}

TEST_F(AgentReads, HistoryOfATicketAndOfNone) {
  ASSERT_TRUE(tickets_.Create({}, ticketAt("t1", 0)));
  // Ninety seconds after kT0, hence 00:01:30 in the second move.
  ASSERT_TRUE(
      tickets_.Assign({}, "t1", "amy", "amy", "10.0.0.1", kT0.Add(std::chrono::seconds(90))));
  auto w = get(std::string(kAgentTicketsPrefix) + "t1/history");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(
      w.body(),
      R"({"items":[)"
      R"({"action":"create","actor_id":"system","at":"2026-01-01T00:00:00Z","status":"open",)"
      R"("assigned_to":"","resolution":""},)"
      R"({"action":"assign","actor_id":"amy","at":"2026-01-01T00:01:30Z","status":"assigned",)"
      R"("assigned_to":"amy","resolution":""}]})"
      "\n");
  // The first path names a ticket the store doesn't have; the second leaves an empty id, which the
  // handler answers itself. Both must look the same to the client.
  for (const char* path : {"nope/history", "/history"}) {
    SCOPED_TRACE(path);
    auto missing = get(std::string(kAgentTicketsPrefix) + path);
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), errorBody("CS_TICKET_4001", "ticket not found"));
  }
}

TEST_F(AgentReads, SessionWithItsConversationAndNone) {
  auto s = sessions_.GetOrCreate({}, "web", "u1", kT0);
  ASSERT_TRUE(s);
  s->UserID = "acct-1";  // not part of the answer
  s->TurnCount = 1;
  s->Status = "idle";
  s->Context = {{"user", "<script>x</script>", kT0}, {"assistant", "好的", kT0}};
  // The changes above are made on the returned session and need this Save before the handler can
  // read them.
  ASSERT_TRUE(sessions_.Save({}, *s));
  auto w = get(std::string(kAgentSessionsPrefix) + "web:u1");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"messages":[)"
                      R"({"direction":"user","content":"\u003cscript\u003ex\u003c/script\u003e",)"
                      R"("at":"2026-01-01T00:00:00Z"},)"
                      R"({"direction":"assistant","content":"好的","at":"2026-01-01T00:00:00Z"}],)"
                      R"("session":{"id":"web:u1","channel":"web","open_id":"u1","status":"idle",)"
                      R"("turn_count":1,"last_message_at":"2026-01-01T00:00:00Z"}})"
                      "\n");
  // The unknown id is refused by the store's answer, the empty one before the store is asked.
  for (const char* id : {"web:nobody", ""}) {
    SCOPED_TRACE(id);
    auto missing = get(std::string(kAgentSessionsPrefix) + id);
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), errorBody("CS_SES_4001", "session not found"));
  }
}

// Stores that fail every read with an error of `kind`.
class FailingReads final : public dt::TicketBrowser, public ds::ConversationReader {
 public:
  // The same error answers all three reads, so one object can serve as both stores of a handler.
  explicit FailingReads(domain::Error err) : err_(std::move(err)) {}
  // domain::ticket::TicketBrowser
  domain::Result<dt::TicketPage> ListTickets(const domain::Context&,
                                             const dt::TicketQuery&) override {
    return domain::Fail(err_);
  }
  domain::Result<std::vector<dt::TicketMove>> History(const domain::Context&,
                                                      const std::string&) override {
    return domain::Fail(err_);
  }
  // domain::session::ConversationReader
  domain::Result<ds::Conversation> GetConversation(const domain::Context&,
                                                   const std::string&) override {
    return domain::Fail(err_);
  }

 private:
  domain::Error err_;
};

// A missing record is a 404 and a failing store a 500, so a client can tell them apart. An id the
// store calls invalid counts as missing.
TEST(AgentReadFailures, AnOutageIsNotAMissingRecord) {
  struct Case {
    const char* name;
    domain::Error err;
    // The list status is 500 in every row, since a list has no single record that could be
    // missing.
    int list_status, read_status;
    std::string_view history_code, session_code;
  };
  const Case kCases[] = {
      {"not found", domain::NotFoundError("x"), 500, 404, "CS_TICKET_4001", "CS_SES_4001"},
      {"invalid id", domain::InvalidError("x"), 500, 404, "CS_TICKET_4001", "CS_SES_4001"},
      {"unavailable", domain::UnavailableError("x"), 500, 500, "CS_SYS_5001", "CS_SYS_5001"},
      {"other", domain::Error("x"), 500, 500, "CS_SYS_5001", "CS_SYS_5001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FailingReads stores(c.err);
    // `stores` is passed twice because it implements both interfaces.
    AgentReadHandler h(stores, stores, false);
    RecordingWriter list, history, session;
    auto lr = newRequest("GET", std::string(kAgentTicketsPath));
    h.ListTickets(list, lr);
    auto hr = newRequest("GET", std::string(kAgentTicketsPrefix) + "t1/history");
    h.TicketHistory(history, hr);
    auto sr = newRequest("GET", std::string(kAgentSessionsPrefix) + "s1");
    h.GetSession(session, sr);
    EXPECT_EQ(list.status(), c.list_status);
    // The list has its own code, the same for each error kind, so it needs no column in the table.
    EXPECT_NE(list.body().find("CS_SYS_5002"), std::string::npos);
    EXPECT_EQ(history.status(), c.read_status);
    EXPECT_NE(history.body().find(c.history_code), std::string::npos) << history.body();
    EXPECT_EQ(session.status(), c.read_status);
    EXPECT_NE(session.body().find(c.session_code), std::string::npos) << session.body();
  }
}

// The same query is sent twice and only the flag differs, so the flag alone decides whether the id
// is reported.
TEST_F(AgentReads, WhoAmIReportsTheGateSetAgentOnlyWithPerAgentTokens) {
  EXPECT_EQ(get(std::string(kAgentWhoAmIPath), "actor_id=amy", true).body(),
            "{\"agent_id\":\"amy\"}\n");
  // Without per-agent tokens nobody is known, whatever the query says.
  EXPECT_EQ(get(std::string(kAgentWhoAmIPath), "actor_id=amy", false).body(),
            "{\"agent_id\":\"\"}\n");
}

}  // namespace
}  // namespace tolvane::http::handlers
