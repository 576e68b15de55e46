/*
 * Checks the ticket endpoints by calling the handler's methods directly on built requests, with no
 * router between. One fixture puts a recording fake behind the handler to see which arguments
 * arrive and how each kind of failure is answered; the other uses the in-memory store to see the
 * workflow's own refusals. Both fix the clock at kNow, so a move's time can be compared exactly.
 * Expected codes and messages are spelled out as literals, so a change in the error catalogue
 * shows up here.
 */
#include "internal/http/handlers/ticket_handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/handlers/testing_test.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::http::handlers {
namespace {

using domain::Instant;
using domain::ticket::Ticket;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;
using testing::errorBody;

// Its seconds lie 600 past the 1767225000 that openTicket uses, so a ticket stamped by a move
// cannot be mistaken for an untouched one.
constexpr Instant kNow = Instant::FromUnix(1767225600, 250000000, 8 * 3600);
constexpr std::string_view kPrefix = "/api/v1/customer-service/tickets/";

// Builds a ticket that differs from its siblings only in its id. Both times are equal and fixed,
// because the read test compares the whole JSON body, 2025-12-31T23:50:00Z included.
Ticket openTicket(std::string id) {
  Ticket t;
  t.ID = std::move(id);
  t.SessionID = "S1";
  t.Priority = "P1";
  t.Status = "open";
  t.HandoffReason = "refund";
  t.CreatedAt = Instant::FromUnix(1767225000, 0);
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// A ticket service that records each move and answers as told; while `fail`
// is set, every call fails with an error of that kind.
class FakeTickets final : public domain::ticket::TicketService {
 public:
  // One recorded call. The field `value` holds whatever the operation carries besides the id: the
  // agent for an assign, the resolution for a resolve or close, the limit as text for a list.
  struct Move {
    std::string op, id, value, actor, source_ip;
    Instant now;
  };

  // domain::ticket::TicketService
  domain::Result<> Assign(const domain::Context&, const std::string& id, const std::string& agent,
                          const std::string& actor, const std::string& ip, Instant now) override {
    return record("assign", id, agent, actor, ip, now);
  }
  domain::Result<> Close(const domain::Context&, const std::string& id, const std::string& res,
                         const std::string& actor, const std::string& ip, Instant now) override {
    return record("close", id, res, actor, ip, now);
  }
  domain::Result<Ticket> GetByID(const domain::Context&, const std::string& id) override {
    // Recorded before the outcome is decided, so a failing call leaves a trace too and an empty
    // `moves` proves that the service was not reached.
    moves.push_back({"get", id, "", "", "", {}});
    if (fail) return domain::Fail("store down", *fail);
    // With no failure set the fake still holds no tickets, so a successful read can only be tested
    // over the in-memory store.
    return domain::Fail(domain::NotFoundError("ticket not found: " + id));
  }
  domain::Result<std::vector<Ticket>> ListOpen(const domain::Context&, int64_t limit) override {
    moves.push_back({"list", "", std::to_string(limit), "", "", {}});
    if (fail) return domain::Fail("store down", *fail);
    return std::vector<Ticket>{};
  }
  domain::Result<> Resolve(const domain::Context&, const std::string& id, const std::string& res,
                           const std::string& actor, const std::string& ip, Instant now) override {
    return record("resolve", id, res, actor, ip, now);
  }

  // Stays set until a test changes it, so a loop over kinds must assign it before each round.
  // GoogleTest builds a new fixture for each test, which starts it unset again.
  std::optional<domain::ErrorCode> fail;
  std::vector<Move> moves;

 private:
  // Shared by the three moves, so they record and fail alike. The error text is the same whatever
  // the kind, and it differs from the catalogue's messages, so a body that leaked it would fail
  // the comparison.
  domain::Result<> record(std::string op, const std::string& id, const std::string& value,
                          const std::string& actor, const std::string& ip, Instant now) {
    moves.push_back({std::move(op), id, value, actor, ip, now});
    if (fail) return domain::Fail("ticket not assignable", *fail);
    return domain::Ok();
  }
};

enum class Op { kList, kGet, kAssign, kResolve, kClose };

// Sends one request to the handler method that `op` names and returns what was written. The path
// does not choose the method, so a test can pair any path with any operation. The query is set
// apart from the path and must be given without its question mark.
RecordingWriter call(TicketHandler& h, Op op, std::string path, std::string query = "",
                     std::string remote = "10.0.0.5:443") {
  RecordingWriter w;
  // Reads go out as GET and moves as POST to mirror the real endpoints; the switch below looks at
  // `op` alone.
  auto r = newRequest(op == Op::kList || op == Op::kGet ? "GET" : "POST", std::move(path), "",
                      std::move(remote));
  r.raw_query = std::move(query);
  switch (op) {
    case Op::kList:
      h.List(w, r);
      break;
    case Op::kGet:
      h.Get(w, r);
      break;
    case Op::kAssign:
      h.Assign(w, r);
      break;
    case Op::kResolve:
      h.Resolve(w, r);
      break;
    case Op::kClose:
      h.Close(w, r);
      break;
  }
  return w;
}

class TicketHandlerTest : public ::testing::Test {
 protected:
  TicketHandlerTest() {
    // Replaces the system clock before any request is sent; otherwise the recorded time would
    // differ on each run.
    handler_.SetClock([] { return kNow; });
  }

  // Declared before the handler, which keeps a reference to it: members are built in this order
  // and destroyed in reverse, so the fake outlives its user.
  FakeTickets fake_;
  TicketHandler handler_{fake_, nullptr};
};

// Bad input must be refused with the endpoint's own code, and the service must not hear of it.
TEST_F(TicketHandlerTest, ValidationAnswersBeforeTheStoreIsCalled) {
  struct Case {
    Op op;
    const char* path;
    const char* query;
    const char* code;
    const char* message;
  };
  // An input counts as missing when nothing is left after decoding and trimming. The query
  // agent_id=%20%20 decodes to two spaces and resolution=+ to one, so both end up empty, and a
  // doubled slash in the path leaves no id. A parameter of another endpoint does not help: a close
  // with agent_id=a1 still lacks its resolution.
  constexpr Case kCases[] = {
      {Op::kGet, "/api/v1/customer-service/tickets/", "", "CS_REQ_4005",
       "ticket_id and agent_id are required"},
      {Op::kGet, "/api/v1/customer-service/tickets//", "", "CS_REQ_4005",
       "ticket_id and agent_id are required"},
      {Op::kAssign, "/api/v1/customer-service/tickets/T1/assign", "", "CS_REQ_4005",
       "ticket_id and agent_id are required"},
      {Op::kAssign, "/api/v1/customer-service/tickets/T1/assign", "agent_id=%20%20", "CS_REQ_4005",
       "ticket_id and agent_id are required"},
      {Op::kAssign, "/api/v1/customer-service/tickets//assign", "agent_id=a1", "CS_REQ_4005",
       "ticket_id and agent_id are required"},
      {Op::kResolve, "/api/v1/customer-service/tickets/T1/resolve", "resolution=+", "CS_REQ_4006",
       "ticket_id and resolution are required"},
      {Op::kResolve, "/api/v1/customer-service/tickets//resolve", "resolution=done", "CS_REQ_4006",
       "ticket_id and resolution are required"},
      {Op::kClose, "/api/v1/customer-service/tickets/T1/close", "agent_id=a1", "CS_REQ_4007",
       "ticket_id and resolution are required"},
      {Op::kClose, "/api/v1/customer-service/tickets/close", "", "CS_REQ_4007",
       "ticket_id and resolution are required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.query);
    auto w = call(handler_, c.op, c.path, c.query);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), errorBody(c.code, c.message));
  }
  // Checked once after the loop, which is enough because nothing clears the record between cases.
  EXPECT_TRUE(fake_.moves.empty());
}

// Follows each input from the raw request to the service's arguments, and checks that each move
// answers with its own flag.
TEST_F(TicketHandlerTest, MovesForwardTrimmedInputsAndAnswerWithTheirFlag) {
  struct Case {
    Op op;
    const char* path;
    const char* query;
    const char* remote;
    const char* body;
    FakeTickets::Move want;
  };
  // In the first case +a1+ decodes to " a1 " and is trimmed to "a1", the actor loses its tab and
  // space, and the second agent_id is ignored because the first one wins. The resolve path ends in
  // a slash, so its suffix does not match and "T-9/resolve" becomes the id. The source address
  // drops its port, keeps the brackets of [::1], and passes through whole when it has no port, as
  // with "peer".
  const Case cases[] = {
      {Op::kAssign,
       "/api/v1/customer-service/tickets/T1/assign",
       "agent_id=+a1+&actor_id=%09lead%20&agent_id=a2",
       "10.0.0.5:443",
       "{\"assigned\":true}\n",
       {"assign", "T1", "a1", "lead", "10.0.0.5", kNow}},
      // No actor: the empty text is forwarded, no default applies.
      {Op::kResolve,
       "/api/v1/customer-service/tickets/T-9/resolve/",
       "resolution=refunded",
       "[::1]:443",
       "{\"resolved\":true}\n",
       {"resolve", "T-9/resolve", "refunded", "", "[::1]", kNow}},
      {Op::kClose,
       "/api/v1/customer-service/tickets/T1/close",
       "resolution=done&actor_id=x",
       "peer",
       "{\"closed\":true}\n",
       {"close", "T1", "done", "x", "peer", kNow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared for each case, so that the single entry expected below belongs to this request.
    fake_.moves.clear();
    auto w = call(handler_, c.op, c.path, c.query, c.remote);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.body);
    // An assertion that stops the test, since the next line would read past the end of an empty
    // record.
    ASSERT_EQ(fake_.moves.size(), 1u);
    const auto& m = fake_.moves[0];
    EXPECT_EQ(m.op, c.want.op);
    EXPECT_EQ(m.id, c.want.id);
    EXPECT_EQ(m.value, c.want.value);
    EXPECT_EQ(m.actor, c.want.actor);
    EXPECT_EQ(m.source_ip, c.want.source_ip);
    EXPECT_EQ(m.now, c.want.now);
  }
}

// Runs each endpoint against seven failure codes, 35 requests, and expects the answer to depend on
// the endpoint alone. Busy is tried apart because it is the one kind that overrides the endpoint's
// answer. A row of the table that starts to tell kinds apart for a ticket endpoint will fail here.
TEST_F(TicketHandlerTest, StoreFailuresOfEveryKindMapToOneAnswerPerEndpoint) {
  struct Case {
    Op op;
    const char* path;
    const char* query;
    int status;
    const char* code;
    const char* message;
  };
  // The queries are complete on purpose: a missing agent_id or resolution would end in 400 before
  // the fake could fail.
  constexpr Case kCases[] = {
      {Op::kList, "/api/v1/customer-service/tickets", "", 500, "CS_SYS_5002",
       "list tickets failed"},
      {Op::kGet, "/api/v1/customer-service/tickets/T1", "", 404, "CS_TICKET_4001",
       "ticket not found"},
      {Op::kAssign, "/api/v1/customer-service/tickets/T1/assign", "agent_id=a1", 409, "CS_TKT_4002",
       "ticket already assigned"},
      {Op::kResolve, "/api/v1/customer-service/tickets/T1/resolve", "resolution=r", 409,
       "CS_TICKET_4092", "ticket resolve conflict"},
      {Op::kClose, "/api/v1/customer-service/tickets/T1/close", "resolution=r", 409,
       "CS_TICKET_4093", "ticket close conflict"},
  };
  // A refused move, a missing ticket, a database that is down or timed out,
  // a value it refused, or anything else: the endpoint's one answer.
  constexpr domain::ErrorCode kKinds[] = {
      domain::ErrorCode::kNotFound,    domain::ErrorCode::kConflict,
      domain::ErrorCode::kUnavailable, domain::ErrorCode::kDeadlineExceeded,
      domain::ErrorCode::kCanceled,    domain::ErrorCode::kInvalid,
      domain::ErrorCode::kGeneric,
  };
  for (const auto kind : kKinds) {
    fake_.fail = kind;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(static_cast<int>(kind)));
      auto w = call(handler_, c.op, c.path, c.query);
      EXPECT_EQ(w.status(), c.status);
      // Only the catalogue's message: the store's text never reaches the client.
      EXPECT_EQ(w.body(), errorBody(c.code, c.message));
      // Only the busy answer carries this header, so a conflict or an outage must not invite a
      // timed retry.
      EXPECT_EQ(w.header("Retry-After"), "");
    }
  }
  // A pool whose connections all stayed taken past the bound: every endpoint
  // asks to come back in a second.
  fake_.fail = domain::ErrorCode::kBusy;
  // The same cases are reused for their paths and queries only; their status, code and message do
  // not apply to a busy service.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto w = call(handler_, c.op, c.path, c.query);
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), errorBody("CS_SYS_5031", "service busy, retry later"));
    EXPECT_EQ(w.header("Retry-After"), "1");
  }
}

// Paging is not open to the client: limit=10 is sent, yet the fake records "50". The empty result
// must still be written as an array, not as null.
TEST_F(TicketHandlerTest, ListAsksForFiftyWhateverTheQuery) {
  auto w = call(handler_, Op::kList, "/api/v1/customer-service/tickets", "limit=10");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"items\":[]}\n");
  ASSERT_EQ(fake_.moves.size(), 1u);
  EXPECT_EQ(fake_.moves[0].value, "50");
}

// The handler over the in-memory store: listing, reading and the workflow's
// refusals as agents see them.
class TicketHandlerStoreTest : public ::testing::Test {
 protected:
  // The same fixed clock as in the other fixture, here so that the time stored by a move can be
  // compared with kNow.
  TicketHandlerStoreTest() {
    handler_.SetClock([] { return kNow; });
  }

  store::memory::TicketStore store_;
  TicketHandler handler_{store_, nullptr};
};

// Creates T0 to T59 and resolves T0, which leaves 59 open. The limit of 50 then cuts the list at
// T50, so the test shows both that a resolved ticket is left out before the limit applies and that
// the order of creation is kept.
TEST_F(TicketHandlerStoreTest, ListHoldsTheFirstFiftyOpenTicketsInStoreOrder) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store_.Create({}, openTicket("T" + std::to_string(i))).has_value());
  }
  ASSERT_TRUE(store_.Resolve({}, "T0", "done", "", "", kNow).has_value());

  auto w = call(handler_, Op::kList, "/api/v1/customer-service/tickets", "limit=10");
  ASSERT_EQ(w.status(), 200);
  auto items = boost::json::parse(w.body()).at("items").as_array();
  // Must hold before front() and back() are used, which need a non-empty array.
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items.front().at("id").as_string(), "T1");
  EXPECT_EQ(items.back().at("id").as_string(), "T50");
}

TEST_F(TicketHandlerStoreTest, GetWritesTheTicketUnderItsKey) {
  ASSERT_TRUE(store_.Create({}, openTicket("T1")).has_value());
  // The trailing slash is trimmed from the id, so this reads T1.
  auto w = call(handler_, Op::kGet, "/api/v1/customer-service/tickets/T1/");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"ticket":{"id":"T1","session_id":"S1","priority":"P1","status":"open",)"
                      R"("handoff_reason":"refund","context_snapshot":null,)"
                      R"("created_at":"2025-12-31T23:50:00Z","updated_at":"2025-12-31T23:50:00Z"}})"
                      "\n");
  // An action path read with GET names no stored ticket.
  EXPECT_EQ(call(handler_, Op::kGet, "/api/v1/customer-service/tickets/T1/assign").status(), 404);
  EXPECT_EQ(call(handler_, Op::kGet, "/api/v1/customer-service/tickets/T2").status(), 404);
}

// Walks one ticket from open through assigned to closed, with a refused move at several points.
// The order matters, since each expected status depends on the state that the earlier calls left
// behind.
TEST_F(TicketHandlerStoreTest, WorkflowRefusalsAreConflicts) {
  ASSERT_TRUE(store_.Create({}, openTicket("T1")).has_value());
  const std::string assign = "/api/v1/customer-service/tickets/T1/assign";
  const std::string close = "/api/v1/customer-service/tickets/T1/close";

  // An open ticket cannot be closed before it is assigned; the same call succeeds further down
  // once it has an agent.
  EXPECT_EQ(call(handler_, Op::kClose, close, "resolution=early").status(), 409);  // open
  EXPECT_EQ(call(handler_, Op::kAssign, assign, "agent_id=a1").status(), 200);
  auto again = call(handler_, Op::kAssign, assign, "agent_id=a2");
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.body(), errorBody("CS_TKT_4002", "ticket already assigned"));
  // No ticket T9 exists, yet the answer is 409 and not 404, because the assign endpoint does not
  // tell a missing ticket from a refused move.
  EXPECT_EQ(call(handler_, Op::kAssign, "/api/v1/customer-service/tickets/T9/assign", "agent_id=a1")
                .status(),
            409);
  EXPECT_EQ(call(handler_, Op::kClose, close, "resolution=done").status(), 200);

  // Reads the store itself to show that refusals changed nothing: the agent is a1 and not a2, and
  // the resolution is "done" and not "early".
  auto stored = store_.GetByID({}, "T1").value();
  EXPECT_EQ(stored.Status, "closed");
  EXPECT_EQ(stored.AssignedTo, "a1");
  EXPECT_EQ(stored.Resolution, "done");
  EXPECT_EQ(stored.UpdatedAt, kNow);
}

}  // namespace
}  // namespace tolvane::http::handlers
