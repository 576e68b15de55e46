/*
 * Drives SessionHandler through whole requests and compares the exact answers, then looks at what
 * the stores hold. The fixture joins the handler and the real handoff service to in-memory stores,
 * gives both the same audit store and the same frozen clock, and saves one known session,
 * "web:u1". Its post helper builds a request and picks the handler from the end of the path, as no
 * router takes part. Failures come from small doubles defined here or shared with other tests:
 * stores that refuse, a trail that fails and a body that breaks off while being read.
 */
#include "internal/http/handlers/session_handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "internal/domain/json/writer.h"
#include "internal/http/handlers/testing_test.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::http::handlers {
namespace {

using domain::Instant;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;
using testing::errorBody;
using testing::FailingAudit;

// The quarter of a second matters: an id built from whole seconds would be smaller than
// kNow.UnixNano() and fail the lower bounds below.
constexpr Instant kNow = Instant::FromUnix(1767225600, 250000000, 8 * 3600);

// The decimal nanoseconds after `prefix` in `id`, or -1 when `id` is not the
// prefix followed by digits only.
int64_t nanosAfter(std::string_view id, std::string_view prefix) {
  // A bare prefix has to be refused here, because the digit check finds nothing wrong with an
  // empty text and std::stoll would then throw on it.
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return -1;
  id.remove_prefix(prefix.size());
  if (id.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  // Nanoseconds such as 1767225600250000000 have 19 digits and still fit int64_t; std::stoll
  // throws on a number that does not.
  return std::stoll(std::string(id));
}

// Refuses every ticket, which lets a handoff get past the session lookup and fail at the second
// step.
class FailingTickets final : public domain::ticket::TicketCreator {
 public:
  // domain::ticket::TicketCreator
  domain::Result<> Create(const domain::Context&, domain::ticket::Ticket) override {
    return domain::Fail(domain::UnavailableError("insert failed"));
  }
};

// A session store that cannot be reached.
class FailingSessions final : public domain::session::SessionGetter {
 public:
  // domain::session::SessionGetter
  domain::Result<domain::session::Session> GetByID(const domain::Context&,
                                                   const std::string&) override {
    return domain::Fail(domain::UnavailableError("connection refused"));
  }
};

TEST(SessionPathParam, TakesTheIdBeforeTheAction) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The action must be the very end of the path, so "web:u1/handoff/" gives nothing although an id
  // is there. In "sessions//feedback" the rest "/feedback" does end in an action, but removing it
  // leaves an empty id. Without the prefix the whole path is used, which gives "other/S1".
  constexpr Case kCases[] = {
      {"/api/v1/customer-service/sessions/S1/feedback", "S1"},
      {"/api/v1/customer-service/sessions/S1/handoff", "S1"},
      {"/api/v1/customer-service/sessions/web:u1/handoff/", ""},  // ends in neither
      {"/api/v1/customer-service/sessions/S1/handoff/feedback", "S1"},
      {"/api/v1/customer-service/sessions/S1/feedback/handoff", "S1/feedback"},
      {"/api/v1/customer-service/sessions/a/b/feedback", "a/b"},
      {"/api/v1/customer-service/sessions//S1//feedback", "S1"},
      {"/api/v1/customer-service/sessions/feedback", ""},  // no "/" before the action
      {"/api/v1/customer-service/sessions//feedback", ""},
      {"/api/v1/customer-service/sessions/S1", ""},
      {"/other/S1/feedback", "other/S1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sessionPathParam(c.path), c.want);
  }
}

class SessionHandlerTest : public ::testing::Test {
 protected:
  // Two clocks are frozen because the handler stamps feedback events while the service stamps
  // tickets and handoff events. The session's user id, status and turn count are values that later
  // tests look for in the ticket or expect unchanged.
  SessionHandlerTest() {
    handler_.SetClock([] { return kNow; });
    handoff_.SetClock([] { return kNow; });
    domain::session::Session s;
    s.ID = "web:u1";
    s.Channel = "web";
    s.OpenID = "u1";
    s.UserID = "user-42";
    s.Status = "idle";
    s.TurnCount = 3;
    // EXPECT, since a fatal ASSERT returns from the enclosing function and cannot be used in a
    // constructor.
    EXPECT_TRUE(sessions_.Save({}, s).has_value());
  }

  RecordingWriter post(std::string path, std::string body, std::string query = "",
                       std::string remote = "10.0.0.7:51234") {
    RecordingWriter w;
    auto r = newRequest("POST", std::move(path), std::move(body), std::move(remote));
    r.raw_query = std::move(query);
    // Any path that does not end in exactly "/handoff" goes to Feedback, so a new test path with a
    // trailing slash would reach the other handler.
    if (r.path.ends_with("/handoff")) {
      handler_.Handoff(w, r);
    } else {
      handler_.Feedback(w, r);
    }
    return w;
  }

  // The order of these members matters: they are built from top to bottom, so the stores exist
  // before the service that refers to them, and the service before the handler.
  store::memory::SessionStore sessions_;
  store::memory::TicketStore tickets_;
  store::memory::AuditStore audits_;
  service::handoff::ManualHandoff handoff_{sessions_, tickets_, &audits_};
  SessionHandler handler_{handoff_, &audits_};
};

TEST_F(SessionHandlerTest, FeedbackBodiesAndScores) {
  struct Case {
    const char* body;
    int status;
    const char* code;  // for 400
  };
  // Two kinds of refusal are kept apart. A body that decodes but leaves the score outside 1 to 5
  // gets CS_REQ_4009; this includes a missing score and a bare null, which both leave it at 0. A
  // body of the wrong shape gets CS_REQ_4001, and neither 4.5 nor the text "4" is converted to an
  // integer.
  constexpr Case kCases[] = {
      {R"({"score":1})", 200, nullptr},
      {R"({"score":5,"comment":"great"})", 200, nullptr},
      {R"({"SCORE":4})", 200, nullptr},                 // keys match without regard to case
      {R"({"score":3} trailing words)", 200, nullptr},  // only the first value is read
      {R"({"score":0})", 400, "CS_REQ_4009"},
      {R"({"score":6})", 400, "CS_REQ_4009"},
      {R"({"score":-2})", 400, "CS_REQ_4009"},
      {R"({"comment":"no score"})", 400, "CS_REQ_4009"},
      {"null", 400, "CS_REQ_4009"},
      {R"({"score":4.5})", 400, "CS_REQ_4001"},
      {R"({"score":"4"})", 400, "CS_REQ_4001"},
      {R"({"score":4,"rating":5})", 400, "CS_REQ_4001"},
      {R"({"score":4,"comment":7})", 400, "CS_REQ_4001"},
      {"", 400, "CS_REQ_4001"},
      {"  \n", 400, "CS_REQ_4001"},
      {"[4]", 400, "CS_REQ_4001"},
      {R"({"score":4)", 400, "CS_REQ_4001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    // The store keeps its events from row to row, so each row compares with the count before it.
    const size_t before = audits_.Events().size();
    auto w = post("/api/v1/customer-service/sessions/web:u1/feedback", c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 200) {
      EXPECT_EQ(w.body(), "{\"session_id\":\"web:u1\",\"submitted\":true}\n");
      EXPECT_EQ(audits_.Events().size(), before + 1);
    } else {
      // The code is null in the rows with status 200, so it may be read in this branch alone: a
      // string_view cannot be made from a null pointer.
      EXPECT_EQ(w.body(), errorBody(c.code, c.code == std::string_view("CS_REQ_4009")
                                                ? "feedback score must be between 1 and 5"
                                                : "invalid JSON"));
      EXPECT_EQ(audits_.Events().size(), before);
    }
  }
}

TEST_F(SessionHandlerTest, FeedbackEventForAnySession) {
  // Session "nobody" was never saved, which shows that feedback does no lookup. The query value
  // decodes to " agent-7 ", as "+" and "%20" both mean a blank, and is trimmed to "agent-7". The
  // bracketed peer address must lose only its port.
  auto w = post("/api/v1/customer-service/sessions/nobody/feedback", R"({"score":2})",
                "actor_id=+agent-7%20", "[::1]:8080");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"session_id\":\"nobody\",\"submitted\":true}\n");
  ASSERT_EQ(post("/api/v1/customer-service/sessions/S2/feedback", R"({"score":5,"comment":"ok"})")
                .status(),
            200);

  auto events = audits_.Events();
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  // A lower bound rather than equality: the clock is frozen, yet the two events must have
  // different ids, so the number in an id may run ahead of the clock. An id of another form gives
  // -1 and fails as well.
  EXPECT_GE(nanosAfter(e.ID, "feedback-"), kNow.UnixNano()) << e.ID;
  EXPECT_EQ(e.SessionID, "nobody");
  EXPECT_EQ(e.Type, "feedback");
  EXPECT_EQ(e.Action, "submit");
  EXPECT_EQ(e.ActorID, "agent-7");
  EXPECT_EQ(e.SourceIP, "[::1]");
  EXPECT_EQ(e.CreatedAt, kNow);
  ASSERT_TRUE(e.Payload.has_value());
  std::string payload;
  domain::json::Writer(payload).Object(*e.Payload);
  // The comment is there even when none was sent; the score is an integer.
  EXPECT_EQ(payload, R"({"comment":"","score":2})");
  // Joined together, the three texts are empty only if each of them is.
  EXPECT_EQ(e.TicketID + e.Channel + e.OpenID, "");
  EXPECT_FALSE(e.AfterState.has_value());
  EXPECT_EQ(events[1].ActorID, "system");
  EXPECT_NE(events[1].ID, e.ID);
}

TEST_F(SessionHandlerTest, HandoffRefusalsInOrderCreateNothing) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* code;
    const char* message;
  };
  // The first row shows the answer to a missing session id: the handler uses the code
  // kReqTicketAgent for it, and the message is the catalogue's for that code.
  constexpr Case kCases[] = {
      // The missing id is found before the bad body is read.
      {"/api/v1/customer-service/sessions/handoff", "{", 400, "CS_REQ_4005",
       "ticket_id and agent_id are required"},
      {"/api/v1/customer-service/sessions/web:u1/handoff", "", 400, "CS_REQ_4001", "invalid JSON"},
      {"/api/v1/customer-service/sessions/web:u1/handoff", R"({"reason":"x","queue":"vip"})", 400,
       "CS_REQ_4001", "invalid JSON"},
      {"/api/v1/customer-service/sessions/web:u1/handoff", R"({"reason":1})", 400, "CS_REQ_4001",
       "invalid JSON"},
      {"/api/v1/customer-service/sessions/web:u1/handoff", R"({"reason":" \t "})", 400,
       "CS_REQ_4010", "handoff reason is required"},
      // The blank reason is found before the unknown session.
      {"/api/v1/customer-service/sessions/nobody/handoff", R"({"priority":"P1"})", 400,
       "CS_REQ_4010", "handoff reason is required"},
      {"/api/v1/customer-service/sessions/nobody/handoff", R"({"reason":"angry"})", 404,
       "CS_SES_4001", "session not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto w = post(c.path, c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), errorBody(c.code, c.message));
  }
  // Checked once after all rows, since a single ticket or event left by any of them would show.
  // The last row is the one that reaches the service, and it too must leave nothing behind.
  EXPECT_TRUE(tickets_.ListOpen({}, 0).value().empty());
  EXPECT_TRUE(audits_.Events().empty());
}

TEST_F(SessionHandlerTest, HandoffPriorities) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The priority is free text: "urgent" is accepted and upper-cased like any other, and so is the
  // non-ASCII "é". An empty value counts as missing and becomes "P2". Unlike the reason it is not
  // trimmed.
  constexpr Case kCases[] = {
      {R"({"reason":"r","priority":"p1"})", "P1"},
      {R"({"reason":"r"})", "P2"},
      {R"({"reason":"r","priority":""})", "P2"},
      {R"({"reason":"r","priority":"urgent"})", "URGENT"},
      {R"({"reason":"r","priority":" p0 "})", " P0 "},  // blanks stay
      {R"({"reason":"r","priority":"vip-é"})", "VIP-É"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto w = post("/api/v1/customer-service/sessions/web:u1/handoff", c.body);
    // Fatal, because an error body has no "priority" key and the lookup below would throw.
    ASSERT_EQ(w.status(), 200) << w.body();
    auto answer = boost::json::parse(w.body()).as_object();
    EXPECT_EQ(answer.at("priority").as_string(), c.want);
    // Looked up by the id from the answer, so the client's answer and the stored ticket are shown
    // to agree.
    auto stored = tickets_.GetByID({}, std::string(answer.at("ticket_id").as_string()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Priority, c.want);
  }
}

TEST_F(SessionHandlerTest, HandoffStoresAnOpenTicketAndOneEvent) {
  // Blanks around the reason, a lower-case priority, a named actor and a peer address of its own
  // make each conversion and each default visible in the checks that follow.
  auto w = post("/api/v1/customer-service/sessions/web:u1/handoff",
                R"({"reason":"  wants a human  ","priority":"p1"})", "actor_id=agent-7",
                "10.0.0.9:4000");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto answer = boost::json::parse(w.body()).as_object();
  const std::string ticket_id(answer.at("ticket_id").as_string());
  // A ticket id is the session id, "-" and a number of nanoseconds that may run ahead of the
  // frozen clock.
  EXPECT_GE(nanosAfter(ticket_id, "web:u1-"), kNow.UnixNano()) << ticket_id;
  // The id cannot be known beforehand, so it is put back into the expected text; the rest of the
  // body is still compared exactly.
  EXPECT_EQ(w.body(),
            R"({"priority":"P1","session_id":"web:u1","ticket_id":")" + ticket_id + "\"}\n");

  auto open = tickets_.ListOpen({}, 0).value();
  ASSERT_EQ(open.size(), 1u);
  const auto& t = open[0];
  EXPECT_EQ(t.ID, ticket_id);
  EXPECT_EQ(t.SessionID, "web:u1");
  EXPECT_EQ(t.UserID, "user-42");
  EXPECT_EQ(t.Priority, "P1");
  EXPECT_EQ(t.Status, "open");
  EXPECT_EQ(t.HandoffReason, "wants a human");
  EXPECT_EQ(t.AssignedTo, "");
  EXPECT_EQ(t.Resolution, "");
  EXPECT_FALSE(t.ResolvedAt.has_value());
  EXPECT_EQ(t.CreatedAt, kNow);
  EXPECT_EQ(t.UpdatedAt, kNow);
  ASSERT_TRUE(t.ContextSnapshot.has_value());
  std::string snapshot;
  domain::json::Writer(snapshot).Object(*t.ContextSnapshot);
  // The request carried neither channel nor open id: both come from the saved session, while the
  // actor comes from the query.
  EXPECT_EQ(snapshot, R"({"actor_id":"agent-7","channel":"web","manual":true,"open_id":"u1",)"
                      R"("source":"customer_service_api"})");

  auto events = audits_.Events();
  // The handler and the service write to the same store, so exactly one event means that the
  // handler adds none of its own to the service's.
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_GE(nanosAfter(e.ID, "handoff-"), kNow.UnixNano()) << e.ID;
  EXPECT_EQ(e.SessionID, "web:u1");
  EXPECT_EQ(e.TicketID, ticket_id);
  EXPECT_EQ(e.Type, "manual_handoff");
  EXPECT_EQ(e.Action, "create");
  EXPECT_EQ(e.ActorID, "agent-7");
  EXPECT_EQ(e.SourceIP, "10.0.0.9");
  EXPECT_EQ(e.CreatedAt, kNow);
  ASSERT_TRUE(e.AfterState.has_value());
  std::string after;
  domain::json::Writer(after).Object(*e.AfterState);
  EXPECT_EQ(after,
            R"({"priority":"P1","reason":"wants a human","ticket_id":")" + ticket_id + "\"}");
  // A handoff describes its ticket in AfterState and leaves Payload unset, the reverse of a
  // feedback event.
  EXPECT_FALSE(e.Payload.has_value());

  // The session itself is left as it was; a second handoff opens a second
  // ticket with an id of its own.
  auto sess = sessions_.GetByID({}, "web:u1").value();
  EXPECT_EQ(sess.Status, "idle");
  EXPECT_EQ(sess.TurnCount, 3);
  ASSERT_EQ(
      post("/api/v1/customer-service/sessions/web:u1/handoff", R"({"reason":"again"})").status(),
      200);
  auto both = tickets_.ListOpen({}, 0).value();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0].ID, both[1].ID);
  // Relies on ListOpen returning the later ticket last. The second request named no actor, hence
  // "system".
  EXPECT_EQ(both[1].ContextSnapshot->at("actor_id").as_string(), "system");
}

// A body that hands on `head` and then fails with `err`.
class BrokenBody final : public platform::httpx::BodyReader {
 public:
  BrokenBody(std::string head, domain::Error err) : head_(std::move(head)), err_(std::move(err)) {}
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override {
    // Hands the head out in pieces of at most max_bytes, with given_ marking where the next one
    // starts. Once it is used up, each further call fails, so the body never reports a normal end.
    // An empty head fails on the first call.
    if (given_ < head_.size()) {
      auto chunk = std::string_view(head_).substr(given_, max_bytes);
      given_ += chunk.size();
      return chunk;
    }
    return domain::Fail(err_);
  }

 private:
  std::string head_;
  size_t given_ = 0;
  domain::Error err_;
};

TEST_F(SessionHandlerTest, BodyPastTheLimitIs413AndOtherReadFailures400) {
  const domain::Error too_large("http: request body too large", domain::ErrorCode::kTooLarge);
  const domain::Error reset("connection reset by peer");
  struct Case {
    const char* action;
    const char* head;  // what the body hands on before it fails
    const domain::Error* err;
    int status;
    const char* code;
    const char* message;
  };
  // The heads that are not empty stop inside a string, so the JSON value is incomplete and the
  // decoder has to read on into the failure. The error's code alone decides the status: the same
  // feedback head gives 413 with kTooLarge and 400 with a reset connection.
  const Case kCases[] = {
      {"feedback", R"({"score":3,"comment":"aaaa)", &too_large, 413, "CS_REQ_4131",
       "request body too large"},
      {"handoff", R"({"reason":"aaaa)", &too_large, 413, "CS_REQ_4131", "request body too large"},
      {"feedback", "", &too_large, 413, "CS_REQ_4131", "request body too large"},
      {"feedback", R"({"score":3,"comment":"aaaa)", &reset, 400, "CS_REQ_4001", "invalid JSON"},
      {"handoff", "", &reset, 400, "CS_REQ_4001", "invalid JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.head + " " + c.err->Text());
    RecordingWriter w;
    auto r =
        newRequest("POST", std::string("/api/v1/customer-service/sessions/web:u1/") + c.action);
    // The post helper only builds bodies from text, so the failing reader is put in here and the
    // handler is called directly.
    r.body = std::make_unique<BrokenBody>(c.head, *c.err);
    if (std::string_view(c.action) == "handoff") {
      handler_.Handoff(w, r);
    } else {
      handler_.Feedback(w, r);
    }
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), errorBody(c.code, c.message));
  }
  // Feedback had already received a valid score of 3 in two of the rows, and still nothing may be
  // recorded.
  EXPECT_TRUE(tickets_.ListOpen({}, 0).value().empty());
  EXPECT_TRUE(audits_.Events().empty());
}

TEST_F(SessionHandlerTest, StoreAndTrailFailures) {
  // Runs one handoff through a handler built around the given service. The handler gets no trail,
  // so an event found in audits_ afterwards could only be the service's.
  const auto handoff = [](service::handoff::ManualHandoff& service) {
    service.SetClock([] { return kNow; });
    SessionHandler h(service, nullptr);
    RecordingWriter w;
    auto r =
        newRequest("POST", "/api/v1/customer-service/sessions/web:u1/handoff", R"({"reason":"r"})");
    h.Handoff(w, r);
    return w;
  };

  // A session that cannot be read is not found, whatever the store's reason.
  FailingSessions unreachable;
  service::handoff::ManualHandoff no_sessions(unreachable, tickets_, &audits_);
  auto lost = handoff(no_sessions);
  EXPECT_EQ(lost.status(), 404);
  // The body holds the catalogue's text, not the store's "connection refused".
  EXPECT_EQ(lost.body(), errorBody("CS_SES_4001", "session not found"));

  FailingTickets broken;
  service::handoff::ManualHandoff no_tickets(sessions_, broken, &audits_);
  auto unstored = handoff(no_tickets);
  EXPECT_EQ(unstored.status(), 500);
  EXPECT_EQ(unstored.body(), errorBody("CS_SYS_5002", "list tickets failed"));
  EXPECT_TRUE(audits_.Events().empty()) << "no event for a ticket that was not stored";

  // The same failing trail goes to the service and to the handler, because a handoff event is
  // written by the former and a feedback event by the latter.
  FailingAudit trail;
  service::handoff::ManualHandoff unaudited_handoff(sessions_, tickets_, &trail);
  SessionHandler unaudited(unaudited_handoff, &trail);
  unaudited.SetClock([] { return kNow; });
  for (const char* action : {"feedback", "handoff"}) {
    SCOPED_TRACE(action);
    RecordingWriter ok;
    auto req = newRequest("POST", std::string("/api/v1/customer-service/sessions/web:u1/") + action,
                          R"({"score":3})");
    if (std::string_view(action) == "handoff") {
      // The score body would be refused here, as a handoff does not know that key and needs a
      // reason.
      req.body = std::make_unique<platform::httpx::MemoryBody>(R"({"reason":"r"})");
      unaudited.Handoff(ok, req);
    } else {
      unaudited.Feedback(ok, req);
    }
    EXPECT_EQ(ok.status(), 200) << ok.body();
  }
  // One call for each action: both events were attempted, and both requests still got 200 although
  // the trail failed.
  EXPECT_EQ(trail.calls, 2);
}

}  // namespace
}  // namespace tolvane::http::handlers
