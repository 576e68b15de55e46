/*
 * Tests the router from the outside: a test fills a RouterDeps, builds the handler, passes it a
 * request made in memory and compares status, headers and body with literal values. Real handlers
 * run over memory stores, so an answer can also be checked against what the stores hold
 * afterwards. Limits, queue waits and log quotas are tested on simulated clocks, which move when a
 * test advances them. One test starts the real server on a loopback port to race concurrent
 * requests, and the last two drive the observation layer alone around small handlers. Stores,
 * clocks and limiters are lent to the router, so they are declared before the router that uses
 * them.
 */
#include "internal/http/router.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/handlers/agent_auth.h"
#include "internal/http/observe.h"
#include "internal/http/server.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/handoff/manual.h"
#include "internal/service/intent/intent.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;

// The router's own answer, without a line feed. The handlers end their JSON bodies with one, so
// the exact bytes tell which of the two answered.
constexpr std::string_view kChannelRequired =
    R"({"error":{"code":"CS_REQ_4008","message":"channel is required"}})";
// Also without a line feed; the webhook handler's own 405 is this text plus "\n", which
// ChannelDispatcher relies on to tell them apart.
constexpr std::string_view kMethodNotAllowed =
    R"({"error":{"code":"CS_HTTP_405","message":"method not allowed"}})";

// A message without a channel of its own: on the channel routes the path
// supplies it.
constexpr std::string_view kMessage = R"({"open_id":"u1","content":"hello there"})";
// kMessage is 40 bytes, so the limit is 56: the plain message fits on every route, and a test has
// to pad a body to get past it.
constexpr size_t kBodyLimit = kMessage.size() + 16;

// The smallest router: only the two required handlers are set. The ticket and session routes
// therefore do not exist, and there is no signature check, rate limit or token gate in front of
// the webhook.
class RouterTest : public ::testing::Test {
 protected:
  // Runs the request through the handler on the calling thread, so the recorded answer is complete
  // when this returns.
  RecordingWriter serve(std::string method, std::string path, std::string body = "") {
    RecordingWriter w;
    auto r = newRequest(std::move(method), std::move(path), std::move(body));
    router_(w, r);
    return w;
  }

  // The channel of the session that a 200 answer names.
  std::string channelOf(const RecordingWriter& w) {
    // The channel is read from the stored session, not from the answer, so a match proves what the
    // message was filed under. Call it only for a 200: other bodies carry no session_id, and at()
    // throws on a missing key.
    auto v = boost::json::parse(w.body());
    auto s = sessions_.GetByID({}, std::string(v.at("session_id").as_string()));
    if (!s) return "<no session>";
    return s->Channel;
  }

  // Members are built in this order and destroyed in reverse. dialog_ takes references to the
  // stores and services above it, and router_ keeps pointers to the handlers, so router_ has to
  // stay last.
  store::memory::SessionStore sessions_;
  store::memory::AuditStore audits_;
  store::memory::TicketStore tickets_;
  service::intent::Service intent_;
  service::handoff::Service handoff_;
  service::dialog::Service dialog_{sessions_, audits_, &tickets_, nullptr, intent_, handoff_};
  platform::health::Probe probe_;
  handlers::HealthHandler health_{&probe_, {}};
  handlers::WebhookHandler webhook_{dialog_, nullptr, &audits_};
  // Built once per test from the defaults. MaxBodyBytes must be given here, since its default is
  // 0.
  platform::httpx::Handler router_ =
      NewRouter({.Health = &health_, .Webhook = &webhook_, .MaxBodyBytes = kBodyLimit});
};

// Pins the two bodies the router writes itself down to their length, so that an added line feed or
// a reordered key is noticed.
TEST_F(RouterTest, FixedBodiesAreConstantBytes) {
  // The path ends right after "webhook/", so it names no channel. The answer comes from the
  // dispatcher even though the body is a valid message.
  auto w = serve("POST", "/api/v1/customer-service/webhook/", std::string(kMessage));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), kChannelRequired);
  EXPECT_EQ(w.body().size(), 64u);

  // Calls the function directly, without a router, to see what it does with headers that are
  // already set.
  RecordingWriter m;
  // A value set beforehand has to be replaced by the JSON type, not kept or joined by a second
  // one.
  m.Header().Set("Content-Type", "text/html");
  writeMethodNotAllowed(m);
  EXPECT_EQ(m.status(), 405);
  EXPECT_EQ(m.header("Content-Type"), "application/json");
  // No Allow header is sent with the 405; a client that expects the list of methods does not get
  // one.
  EXPECT_EQ(m.header("Allow"), "");
  EXPECT_EQ(m.body(), kMethodNotAllowed);
  EXPECT_EQ(m.body().size(), 63u);
}

// Covers how the path below /webhook/ becomes a channel and who answers when it cannot.
TEST_F(RouterTest, ChannelDispatcher) {
  struct Case {
    const char* method;
    const char* path;  // below /api/v1/customer-service
    int status;
    const char* channel;  // for 200: the channel the message got
  };
  // The channel is the whole rest of the path less one trailing slash, so "/webhook/a/b/" gives
  // "a/b" and not "a". The missing channel is noticed before the method is looked at, which is why
  // GET on "/webhook/" is 400 while GET on "/webhook/web" is 405.
  constexpr Case kCases[] = {
      {"POST", "/webhook/web", 200, "web"},
      {"POST", "/webhook/web/", 200, "web"},
      {"POST", "/webhook/a/b", 200, "a/b"},
      {"POST", "/webhook/a/b/", 200, "a/b"},
      {"POST", "/webhook/ wx ", 200, "wx"},  // a decoded blank is trimmed by the handler
      {"POST", "/webhook/", 400, nullptr},
      {"GET", "/webhook/", 400, nullptr},  // the dispatcher ignores the method
      {"GET", "/webhook/web", 405, nullptr},
      {"POST", "/webhook", 400, nullptr},  // exact route: the body has no channel
  };
  // The rows share one store and one open_id, so the sessions differ by channel alone; channelOf
  // follows the id in each answer and does not depend on the rows before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w =
        serve(c.method, std::string("/api/v1/customer-service") + c.path, std::string(kMessage));
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 200) {
      // Compared for 200 rows only: the others have a null channel and an answer without a
      // session.
      EXPECT_EQ(channelOf(w), c.channel);
    }
  }
  // The 405 of the channel route is the handler's own, with its line feed.
  EXPECT_EQ(serve("GET", "/api/v1/customer-service/webhook/web").body(),
            std::string(kMethodNotAllowed) + "\n");
  // The exact route reads the channel from the body.
  auto w = serve("POST", "/api/v1/customer-service/webhook",
                 R"({"channel":"app","open_id":"u1","content":"hi"})");
  // Asserted, not expected, because channelOf parses the body and would throw on an error answer.
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(channelOf(w), "app");
}

// Health routes answer any method, match their exact path only, and everything not registered
// falls through to the plain 404.
TEST_F(RouterTest, HealthRoutesAndUnknownPaths) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The DELETE and POST rows show that the method is ignored. A trailing slash makes
  // "/actuator/health/" a different, unknown path. The ticket and session rows are 404 because
  // this fixture leaves those handlers null, so their routes were never registered.
  constexpr Case kCases[] = {
      {"GET", "/actuator/health/live", 200, "{\"status\":\"UP\"}\n"},
      {"DELETE", "/actuator/health/live", 200, "{\"status\":\"UP\"}\n"},
      {"POST", "/actuator/health/ready", 200, "{\"checks\":null,\"status\":\"UP\"}\n"},
      {"GET", "/actuator/health/", 404, "404 page not found\n"},
      {"GET", "/actuator/health/other", 404, "404 page not found\n"},
      {"GET", "/api/v1/customer-service", 404, "404 page not found\n"},
      {"GET", "/api/v1/customer-service/tickets", 404, "404 page not found\n"},
      {"POST", "/api/v1/customer-service/sessions/S1/feedback", 404, "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  // Apart from the live and ready bodies above, this one carries the current time, so only the
  // part before the time's value can be compared.
  auto h = serve("PUT", "/actuator/health");
  EXPECT_EQ(h.status(), 200);
  EXPECT_TRUE(h.body().starts_with(R"({"checks":null,"status":"UP","time":")")) << h.body();
}

// Checks both sides of the limit: a body of exactly the limit passes, one byte more is refused,
// and a route that never reads its body never notices.
TEST_F(RouterTest, BodyLimitOnWebhookRoutesOnly) {
  const size_t limit = kBodyLimit;
  // A message of `size` bytes whose JSON value runs to its last byte, so that
  // reading the value means reading the whole body.
  auto messageOfSize = [](size_t size) {
    const std::string head = R"({"open_id":"u1","content":")";
    // The 2 is the closing quote and brace. For 56 bytes: head is 27, so 56 - 27 - 2 = 27 x's are
    // added. The subtraction is unsigned, so size must be at least 29 here.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string exact = messageOfSize(limit);
  const std::string over = messageOfSize(limit + 1);
  // Guards the helper itself: if its arithmetic were off, the cases below would no longer sit on
  // the boundary.
  ASSERT_EQ(exact.size(), limit);
  struct Case {
    const char* path;
    const std::string* body;
    int status;
  };
  // The limit shows when a handler reads past it, not when the request arrives. The third row has
  // no channel, so it is answered 400 before the oversized body is touched.
  const Case cases[] = {
      {"/api/v1/customer-service/webhook/web", &exact, 200},
      {"/api/v1/customer-service/webhook/web", &over, 413},
      {"/api/v1/customer-service/webhook/", &over, 400},  // nothing reads the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body->size()));
    auto w = serve("POST", c.path, *c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
  }
  // Same on the exact route, whose body names its channel.
  std::string big =
      R"({"channel":"web","open_id":"u1","content":")" + std::string(limit, 'x') + "\"}";
  // The x's alone fill the 56 bytes, so the JSON around them takes the body over the limit before
  // its value is complete.
  auto w = serve("POST", "/api/v1/customer-service/webhook", big);
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(w.body(), R"({"error":{"code":"CS_REQ_4131","message":"request body too large"}})"
                      "\n");
}

// One body for two limits: the webhook's message rate and the count of failed agent tokens both
// answer 429 with these bytes.
constexpr std::string_view kRateLimited =
    R"({"error":{"code":"CS_SES_4002","message":"message rate limit exceeded"}})";
// The answer of the agents' token gate. The line feed belongs to the expected bytes.
constexpr std::string_view kAccessDenied =
    R"({"error":{"code":"CS_AUTH_4001","message":"access denied"}})"
    "\n";
// The wall clock of the signature check: the timestamps below are its seconds.
constexpr domain::Instant kWallNow = domain::Instant::FromUnix(1767225600, 0);

// The whole service over the memory stores, with a router built per test
// from a RouterDeps whose optional parts the test chooses.
class AgentRoutesTest : public ::testing::Test {
 protected:
  // Returns a fresh value, so a test edits its own copy and then builds a router from it; changes
  // made after NewRouter have no effect on that router. Left out on purpose are AgentReads, the
  // limiter, the secret and both kinds of token, so by default every registered route is open and
  // unlimited.
  RouterDeps allDeps() {
    return RouterDeps{.Health = &health_,
                      .Webhook = &webhook_,
                      .Tickets = &ticket_handler_,
                      .TicketStats = &stats_handler_,
                      .Sessions = &session_handler_,
                      .MaxBodyBytes = 1 << 20};
  }

  // Like the other fixture's helper, but the router is a parameter, since each test builds its own
  // and some build several.
  RecordingWriter serve(const platform::httpx::Handler& router, std::string method,
                        std::string target, std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    RecordingWriter w;
    // Splits at the first '?'. Without one, find gives npos, substr(0, npos) is the whole target
    // and raw_query stays empty. The '?' itself goes into neither part.
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    auto r = newRequest(std::move(method), path, std::move(body));
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    router(w, r);
    return w;
  }

  // An open ticket T1, opened by the manual handoff of session web:u1.
  void seedTicket() {
    domain::ticket::Ticket t;
    t.ID = "T1";
    t.SessionID = "web:u1";
    t.Status = "open";
    t.Priority = "P1";
    // ASSERT leaves only this helper, not the test that called it. The failure is still recorded,
    // but the calling test goes on without its ticket.
    ASSERT_TRUE(tickets_.Create({}, t).has_value());
  }

  // The same order rule as in RouterTest: references point upwards. The routers are locals of the
  // tests, so they are gone before any of these members is destroyed.
  store::memory::SessionStore sessions_;
  store::memory::AuditStore audits_;
  store::memory::TicketStore tickets_;
  service::intent::Service intent_;
  service::handoff::Service handoff_;
  service::dialog::Service dialog_{sessions_, audits_, &tickets_, nullptr, intent_, handoff_};
  platform::health::Probe probe_;
  handlers::HealthHandler health_{&probe_, {}};
  handlers::WebhookHandler webhook_{dialog_, nullptr, &audits_};
  handlers::TicketHandler ticket_handler_{tickets_, &audits_};
  handlers::TicketStatsHandler stats_handler_{tickets_, &audits_};
  service::handoff::ManualHandoff manual_handoff_{sessions_, tickets_, &audits_};
  handlers::SessionHandler session_handler_{manual_handoff_, &audits_};
  handlers::AgentReadHandler reads_{tickets_, sessions_, true};
};

// Walks the console's read routes with a valid per-agent token and a wrong one, then uses the
// failures collected on the way to test the count, and ends with a ticket move under the token's
// identity.
TEST_F(AgentRoutesTest, ConsoleReadsBehindPerAgentTokens) {
  seedTicket();
  // The row that reads sessions/web:u1 needs this session; its id is the channel and the user
  // joined by a colon.
  ASSERT_TRUE(sessions_.GetOrCreate({}, "web", "u1", kWallNow).has_value());
  auto deps = allDeps();
  // Without the handler its prefix is nobody's.
  EXPECT_EQ(serve(NewRouter(deps), "GET", "/api/v1/agent/whoami").status(), 404);

  deps.AgentReads = &reads_;
  // Time stands still here, so all the failed attempts below fall into one counting window however
  // slowly the test runs.
  base::SimulatedClock monotonic;
  deps.Clock = &monotonic;
  deps.AgentAPIToken = "shared";  // replaced by the per-agent tokens
  deps.AgentTokens = std::make_shared<const handlers::AgentTokens>(*handlers::AgentTokens::Parse(
      // "tok-amy"
      "amy 5b180a9e4ef61b2ed4a58ed958cc6ece5eda8b228becb3cafd6775f6bbc400d9\n"));
  auto router = NewRouter(deps);
  const std::pair<std::string, std::string> amy{"Authorization", "Bearer tok-amy"};
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The statuses are those seen with the right token. With the wrong one each row is 401, the 404
  // and 405 rows too: the gate stands before the path and method are judged, so a caller without a
  // token learns nothing about which routes exist.
  constexpr Case kCases[] = {
      {"GET", "/api/v1/agent/whoami", 200},
      {"GET", "/api/v1/agent/tickets?status=open", 200},
      {"GET", "/api/v1/agent/tickets?status=nope", 400},
      {"GET", "/api/v1/agent/tickets/T1/history", 200},
      {"GET", "/api/v1/agent/sessions/web:u1", 200},
      {"GET", "/api/v1/agent/tickets/T1", 404},
      {"GET", "/api/v1/agent/elsewhere", 404},
      {"POST", "/api/v1/agent/tickets", 405},
      {"HEAD", "/api/v1/agent/whoami", 405},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The good calls alternate with the bad ones and do not clear the count: otherwise the 429
    // after the loop would not come.
    EXPECT_EQ(serve(router, c.method, c.target, "", {amy}).status(), c.status);
    EXPECT_EQ(serve(router, c.method, c.target, "", {{"Authorization", "Bearer shared"}}).status(),
              401);
  }
  EXPECT_EQ(serve(router, "GET", "/api/v1/agent/whoami", "", {amy}).body(),
            "{\"agent_id\":\"amy\"}\n");
  // Those were nine failures of one client; the tenth is the last answered
  // 401, and the right token still passes.
  static_assert(std::size(kCases) + 1 == handlers::kTokenFailureLimit);
  // A request with no token at all is counted like one with a wrong token; it makes the tenth
  // failure.
  EXPECT_EQ(serve(router, "GET", "/api/v1/agent/tickets").status(), 401);
  EXPECT_EQ(serve(router, "GET", "/api/v1/agent/tickets").status(), 429);
  EXPECT_EQ(serve(router, "GET", "/api/v1/agent/tickets", "", {amy}).status(), 200);

  // A move names the token's agent, which the history then shows; another
  // agent id is refused.
  EXPECT_EQ(
      serve(router, "POST", "/api/v1/customer-service/tickets/T1/assign?agent_id=bob", "", {amy})
          .status(),
      403);
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/tickets/T1/assign", "", {amy}).status(),
            200);
  // Read from the store directly, so the check does not depend on the history route tested above.
  auto history = tickets_.History({}, "T1");
  ASSERT_TRUE(history);
  // Asserted before index 1 is read. The assign is the last entry, and the refused call for bob
  // has not added one of its own after it.
  ASSERT_EQ(history->size(), 2u);
  // ActorID is who made the move and AssignedTo who got the ticket. The call sent no agent_id, so
  // both come from the token.
  EXPECT_EQ((*history)[1].ActorID, "amy");
  EXPECT_EQ((*history)[1].AssignedTo, "amy");
}

// The wait is the clock's time minus the arrival in the request's context, so the test fakes a
// queue by setting the arrival back instead of waiting.
TEST_F(AgentRoutesTest, AnAPIRequestQueuedPastTheBoundIsAnsweredBusy) {
  seedTicket();
  auto deps = allDeps();
  base::SimulatedClock monotonic;
  deps.Clock = &monotonic;
  deps.QueueBound = std::chrono::seconds(2);
  auto router = NewRouter(deps);
  struct Case {
    const char* path;
    std::chrono::milliseconds queued;
    int status;
  };
  // The bound is inclusive: 1999 ms is served, 2000 ms is refused. The row for "t1" names a ticket
  // that does not exist, as ids are case-sensitive and T1 was seeded, so its 503 also shows that
  // the lookup was never made.
  const Case kCases[] = {
      {"/api/v1/customer-service/tickets", std::chrono::milliseconds(1999), 200},
      {"/api/v1/customer-service/tickets", std::chrono::milliseconds(2000), 503},
      {"/api/v1/customer-service/tickets/t1", std::chrono::milliseconds(5000), 503},
      {"/actuator/health/live", std::chrono::milliseconds(5000), 200},  // not an API route
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " after " + std::to_string(c.queued.count()) + " ms");
    RecordingWriter w;
    auto r = newRequest("GET", c.path, "");
    // The arrival has to be measured on the same clock that the router was given, or the
    // difference would mean nothing.
    r.ctx = domain::Context(monotonic).WithArrival(monotonic.Now() - c.queued);
    router(w, r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 503) {
      EXPECT_EQ(w.header("Retry-After"), "1");
      EXPECT_EQ(w.body(),
                R"({"error":{"code":"CS_SYS_5031","message":"service busy, retry later"}})"
                "\n");
    }
  }
  // A request without an arrival (outside the server) is never refused.
  EXPECT_EQ(serve(router, "GET", "/api/v1/customer-service/tickets").status(), 200);
}

// Covers every method and path shape below /tickets with one router and one store; the rows change
// the ticket as they go.
TEST_F(AgentRoutesTest, TicketDispatcher) {
  seedTicket();
  auto router = NewRouter(allDeps());
  struct Case {
    const char* method;
    const char* target;  // below /api/v1/customer-service
    int status;
    const char* expect;  // the whole body for 405, else a part of it
  };
  // The order of the POST rows matters. Closing T1 while it is open is a 409; then assign, resolve
  // and close succeed in turn, and the statistics row after them counts one closed ticket and none
  // open. A row that moves T1 must not be put in between. Methods are compared exactly, so "post"
  // and HEAD are refused like any other wrong method.
  constexpr Case kCases[] = {
      {"GET", "/tickets", 200, R"({"items":[{"id":"T1")"},
      {"GET", "/tickets?limit=1", 200, R"({"items":[{"id":"T1")"},
      {"POST", "/tickets", 405, nullptr},
      {"PUT", "/tickets", 405, nullptr},
      {"DELETE", "/tickets", 405, nullptr},
      {"GET", "/tickets/T1", 200, R"({"ticket":{"id":"T1")"},
      {"GET", "/tickets/T1/", 200, R"({"ticket":{"id":"T1")"},
      {"GET", "/tickets/", 400, "CS_REQ_4005"},
      {"GET", "/tickets/T1/assign", 404, "CS_TICKET_4001"},  // a read of "T1/assign"
      {"HEAD", "/tickets/T1", 405, nullptr},                 // HEAD is not GET
      {"POST", "/tickets/T1", 405, nullptr},
      {"DELETE", "/tickets/T1", 405, nullptr},
      {"PUT", "/tickets/T1/assign", 405, nullptr},
      {"PATCH", "/tickets/T1/resolve", 405, nullptr},
      {"PUT", "/tickets/T1/close", 405, nullptr},
      {"post", "/tickets/T1/assign", 405, nullptr},
      {"POST", "/tickets/T1/close?resolution=x", 409, "CS_TICKET_4093"},  // still open
      {"POST", "/tickets/T1/assign?agent_id=a1", 200, R"({"assigned":true})"},
      {"POST", "/tickets/T1/resolve?resolution=done", 200, R"({"resolved":true})"},
      {"POST", "/tickets/T1/close?resolution=done", 200, R"({"closed":true})"},
      {"GET", "/tickets/stats", 200, R"({"total_tickets":1,"open":0,"resolved":0,"closed":1,)"},
      {"POST", "/tickets/stats", 405, nullptr},
      {"GET", "/tickets/stats/", 404, "CS_TICKET_4001"},  // not the exact path
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = serve(router, c.method, std::string("/api/v1/customer-service") + c.target);
    EXPECT_EQ(w.status(), c.status) << w.body();
    // Here expect is null and the whole body is compared. The missing line feed shows that the
    // router refused the method itself, before the handler ran.
    if (c.status == 405) {
      EXPECT_EQ(w.body(), kMethodNotAllowed);
      EXPECT_EQ(w.header("Content-Type"), "application/json");
    } else {
      EXPECT_NE(w.body().find(c.expect), std::string::npos) << w.body();
    }
  }
}

// "stats" has no special meaning to the ticket dispatcher. Without the exact route it is read as a
// ticket id: GET looks for a ticket called "stats" and finds none, and POST is a method that a
// single ticket does not take.
TEST_F(AgentRoutesTest, StatisticsPathIsATicketReadWithoutItsHandler) {
  auto deps = allDeps();
  deps.TicketStats = nullptr;
  auto router = NewRouter(deps);
  auto w = serve(router, "GET", "/api/v1/customer-service/tickets/stats");
  EXPECT_EQ(w.status(), 404);
  EXPECT_NE(w.body().find("CS_TICKET_4001"), std::string::npos);
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/tickets/stats").body(),
            kMethodNotAllowed);
}

// Session paths end in an action, feedback or handoff, and both take POST alone.
TEST_F(AgentRoutesTest, SessionDispatcher) {
  // The handoff row needs a stored session; the one for "nobody" has none and gets the 404.
  ASSERT_TRUE(sessions_.GetOrCreate({}, "web", "u1", kWallNow).has_value());
  auto router = NewRouter(allDeps());
  struct Case {
    const char* method;
    const char* path;  // below /api/v1/customer-service/sessions
    const char* body;
    int status;
    const char* expect;  // for other than 405: a part of the body
  };
  // A path whose end is not a known action is answered 405, not 404, as "/web:u1" and
  // "/web:u1/other" show. "/feedback" has the action but no id before it, which is the handler's
  // 400.
  constexpr Case kCases[] = {
      {"POST", "/web:u1/feedback", R"({"score":5})", 200, R"("submitted":true)"},
      {"GET", "/web:u1/feedback", "", 405, nullptr},
      {"PUT", "/web:u1/feedback", R"({"score":5})", 405, nullptr},
      {"POST", "/web:u1/handoff", R"({"reason":"r"})", 200, R"("priority":"P2")"},
      {"GET", "/web:u1/handoff", "", 405, nullptr},
      {"POST", "/web:u1", R"({"score":5})", 405, nullptr},
      {"POST", "/web:u1/other", "", 405, nullptr},
      {"POST", "/feedback", R"({"score":5})", 400, "CS_REQ_4005"},
      {"POST", "/nobody/handoff", R"({"reason":"r"})", 404, "CS_SES_4001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w =
        serve(router, c.method, std::string("/api/v1/customer-service/sessions") + c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 405) {
      EXPECT_EQ(w.body(), kMethodNotAllowed);
    } else {
      EXPECT_NE(w.body().find(c.expect), std::string::npos) << w.body();
    }
  }
  // The subtree root without its slash is the mux's redirect.
  auto root = serve(router, "POST", "/api/v1/customer-service/sessions");
  // The redirect happens before any dispatcher sees the request, so it comes for a POST too.
  EXPECT_EQ(root.status(), 301);
  EXPECT_EQ(root.header("Location"), "/api/v1/customer-service/sessions/");
}

// Each gated route is tried without a token, with a wrong one and with the right one, in that
// order, so a refused attempt that had changed something would show in the last answer.
TEST_F(AgentRoutesTest, TokenGateCoversTheAgentRoutesOnly) {
  seedTicket();
  ASSERT_TRUE(sessions_.GetOrCreate({}, "web", "u1", kWallNow).has_value());
  auto deps = allDeps();
  // The blanks around the token are not part of it: the client sends "tok-1" and is let in. The
  // scheme may be written in lower case, as the last call of each row does.
  deps.AgentAPIToken = " tok-1 ";
  auto router = NewRouter(deps);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int open_status;  // with the right token, or on an ungated route
  };
  // The two 405 rows answer 401 until the token is right, so the gate runs before the method
  // check.
  constexpr Case kCases[] = {
      {"GET", "/api/v1/customer-service/tickets", "", 200},
      {"GET", "/api/v1/customer-service/tickets/T1", "", 200},
      {"GET", "/api/v1/customer-service/tickets/stats", "", 200},
      {"DELETE", "/api/v1/customer-service/tickets", "", 405},
      {"POST", "/api/v1/customer-service/tickets/T1/assign?agent_id=a", "", 200},
      {"POST", "/api/v1/customer-service/sessions/web:u1/feedback", R"({"score":3})", 200},
      {"GET", "/api/v1/customer-service/sessions/web:u1/feedback", "", 405},
  };
  // Every row makes two failed attempts. The seven rows together would make 14 from one address,
  // past the limit of 10, and later rows would see 429 instead of 401. The header is believed
  // because the test peer is among the default trusted proxies.
  int client = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A client of its own per case, far from the count of failed attempts.
    const std::pair<std::string, std::string> from{"X-Forwarded-For",
                                                   "198.51.100." + std::to_string(++client)};
    auto refused = serve(router, c.method, c.target, c.body, {from});
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(refused.body(), kAccessDenied);
    // HTTP asks a 401 to name the scheme the client should use.
    EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
    auto wrong =
        serve(router, c.method, c.target, c.body, {from, {"Authorization", "Bearer tok-2"}});
    EXPECT_EQ(wrong.status(), 401);
    auto ok = serve(router, c.method, c.target, c.body, {from, {"Authorization", "bearer tok-1"}});
    EXPECT_EQ(ok.status(), c.open_status) << ok.body();
  }
  // Neither the health route nor the webhook asks for the agents' token; the calls here send none.
  EXPECT_EQ(serve(router, "GET", "/actuator/health/live").status(), 200);
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web",
                  R"({"open_id":"u2","content":"hi"})")
                .status(),
            200);
}

// One count per client spans all gated routes, so trying a token on several routes buys no extra
// attempts.
TEST_F(AgentRoutesTest, FailedTokensAreCountedAcrossTheAgentRoutes) {
  seedTicket();
  base::SimulatedClock monotonic;
  auto deps = allDeps();
  deps.AgentAPIToken = "tok-1";
  deps.Clock = &monotonic;
  auto router = NewRouter(deps);
  const char* kTargets[] = {
      "/api/v1/customer-service/tickets",
      "/api/v1/customer-service/tickets/T1",
      "/api/v1/customer-service/tickets/stats",
      "/api/v1/customer-service/sessions/web:u1/feedback",
  };
  const std::pair<std::string, std::string> wrong{"Authorization", "Bearer tok-2"};
  // i % 4 spreads the ten attempts over the four targets as 3, 3, 2 and 2. No route gets near ten
  // by itself, so the 429s that follow can only come from a shared count.
  for (int i = 0; i < handlers::kTokenFailureLimit; ++i) {
    EXPECT_EQ(serve(router, "GET", kTargets[i % 4], "", {wrong}).status(), 401) << i;
  }
  // Past the limit wrong tokens get 429 on each route, while the right one still works: someone
  // sharing an address with a guesser is not locked out.
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    auto limited = serve(router, "GET", target, "", {wrong});
    EXPECT_EQ(limited.status(), 429);
    EXPECT_EQ(limited.body(), kRateLimited);
    // The fourth target is a POST route called with GET. Its 405 means the gate was passed, so it
    // counts as success here.
    EXPECT_EQ(serve(router, "GET", target, "", {{"Authorization", "Bearer tok-1"}}).status(),
              target == std::string_view(kTargets[3]) ? 405 : 200);
  }
  // The webhook and health routes know nothing of it.
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web",
                  R"({"open_id":"u2","content":"hi"})")
                .status(),
            200);
  EXPECT_EQ(serve(router, "GET", "/actuator/health/live").status(), 200);

  // After one whole window the old failures no longer count, and a wrong token is a plain 401
  // again.
  monotonic.Advance(handlers::kTokenFailureWindow);
  EXPECT_EQ(serve(router, "GET", kTargets[0], "", {wrong}).status(), 401);
}

// The session routes read up to 1 MiB or the webhook limit, whichever is larger, so a small
// webhook limit does not cut off long comments.
TEST_F(AgentRoutesTest, SessionRoutesHaveABodyLimitOfTheirOwn) {
  ASSERT_TRUE(sessions_.GetOrCreate({}, "web", "u1", kWallNow).has_value());
  constexpr int64_t kMiB = 1 << 20;
  // A body of exactly `size` bytes whose JSON value runs to its last byte.
  auto bodyOfSize = [](std::string_view head, size_t size) {
    return std::string(head) + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // These heads stop inside a string value; bodyOfSize fills it with x's and closes the string and
  // the object.
  constexpr std::string_view kFeedback = R"({"score":4,"comment":")";
  constexpr std::string_view kHandoff = R"({"reason":")";
  constexpr std::string_view kWebhook = R"({"open_id":"u1","content":")";
  struct Case {
    const char* name;
    int64_t webhook_limit;
    const char* path;  // below /api/v1/customer-service
    std::string_view head;
    size_t size;
    int status;
  };
  // With a webhook limit of 300 the session limit is max(1048576, 300), so 1048576 bytes pass and
  // 1048577 do not, while the webhook refuses 301. With 2 MiB the larger value applies to both,
  // and the edge moves to 2097152.
  const Case kCases[] = {
      {"a long comment under a small webhook limit", 300, "/sessions/web:u1/feedback", kFeedback,
       5000, 200},
      {"exactly the agents' limit", 300, "/sessions/web:u1/feedback", kFeedback, kMiB, 200},
      {"one byte past it", 300, "/sessions/web:u1/feedback", kFeedback, kMiB + 1, 413},
      {"handoff past it", 300, "/sessions/web:u1/handoff", kHandoff, kMiB + 1, 413},
      {"the webhook keeps its own limit", 300, "/webhook/web", kWebhook, 301, 413},
      {"a larger webhook limit is the agents' too", 2 * kMiB, "/sessions/web:u1/feedback",
       kFeedback, 2 * kMiB, 200},
      {"past the larger limit", 2 * kMiB, "/sessions/web:u1/handoff", kHandoff, 2 * kMiB + 1, 413},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The limit is fixed when the router is built, so each row needs a router of its own.
    auto deps = allDeps();
    deps.MaxBodyBytes = c.webhook_limit;
    auto router = NewRouter(deps);
    auto w = serve(router, "POST", std::string("/api/v1/customer-service") + c.path,
                   bodyOfSize(c.head, c.size));
    EXPECT_EQ(w.status(), c.status) << w.body().substr(0, 200);
    // The fixed body and the headers below belong to the refusal alone.
    if (c.status != 413) continue;
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), R"({"error":{"code":"CS_REQ_4131","message":"request body too large"}})"
                        "\n");
    // The rest of the body may still be on its way.
    EXPECT_EQ(w.Header().Get("Connection"), "close");
  }
}

// Shows the order of the layers by what each refusal leaves behind: a request stopped by an outer
// layer must not use up the allowance of an inner one.
TEST_F(AgentRoutesTest, WebhookLayersSignatureThenRateLimitThenBodyLimit) {
  base::SimulatedClock monotonic;
  // Two requests per second for each key. The limiter takes the simulated clock declared above it,
  // so the second ends only when the test advances the time.
  platform::httpx::RateLimiter limiter(1s, 2, platform::httpx::TrustedProxies::Default(),
                                       monotonic);
  auto deps = allDeps();
  deps.WebhookAuth.Secret = "k1";
  // The check compares the timestamp header with this clock. Pinned to kWallNow, the signed
  // requests never grow old.
  deps.WebhookAuth.now = [] { return kWallNow; };
  // msg is 31 bytes and fits; big below is 27 + 64 + 2 = 93 bytes and does not.
  deps.MaxBodyBytes = 64;
  deps.RateLimiter = &limiter;
  auto router = NewRouter(deps);
  const std::string ts = std::to_string(kWallNow.UnixSeconds());
  // The signature covers the timestamp and the body, so each body needs headers of its own;
  // reusing those of another message would be a 403.
  auto signedHeaders = [&](std::string_view body) {
    return std::vector<std::pair<std::string, std::string>>{
        {"X-CS-Timestamp", ts},
        {"X-CS-Signature", handlers::computeWebhookSignature("k1", ts, body)}};
  };
  const std::string msg = R"({"open_id":"u1","content":"hi"})";

  // Refused signatures are answered by the check and never counted.
  for (int i = 0; i < 3; ++i) {
    // Three tries are one more than the limiter allows. If they were counted, the signed request
    // after the loop would get 429 instead of 200.
    auto forged = serve(router, "POST", "/api/v1/customer-service/webhook/web", msg,
                        {{"X-CS-Timestamp", ts}, {"X-CS-Signature", std::string(64, '0')}});
    EXPECT_EQ(forged.status(), 403);
  }
  // Two signed requests pass. A body past the routes' bound is refused by the
  // check, which reads the body whole under that same bound, before the rate
  // limit counts it.
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web", msg, signedHeaders(msg))
                .status(),
            200);
  const std::string big = R"({"open_id":"u1","content":")" + std::string(64, 'x') + "\"}";
  // The signature is valid, so size is the only reason left for a refusal. The 200 that follows
  // shows the refusal was not counted either: it is the second of two allowed.
  auto too_big =
      serve(router, "POST", "/api/v1/customer-service/webhook/web", big, signedHeaders(big));
  EXPECT_EQ(too_big.status(), 413);
  EXPECT_EQ(too_big.body(), R"({"error":{"code":"CS_REQ_4131","message":"request body too large"}})"
                            "\n");
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web", msg, signedHeaders(msg))
                .status(),
            200);
  // The third is limited on either route, before the channel is looked at.
  for (const char* path :
       {"/api/v1/customer-service/webhook/web", "/api/v1/customer-service/webhook/",
        "/api/v1/customer-service/webhook"}) {
    SCOPED_TRACE(path);
    // "/webhook/" would be a 400 for its missing channel if the request got that far; the 429
    // shows that the limit is asked first.
    auto limited = serve(router, "POST", path, msg, signedHeaders(msg));
    EXPECT_EQ(limited.status(), 429);
    EXPECT_EQ(limited.header("Content-Type"), "application/json");
    EXPECT_EQ(limited.body(), kRateLimited);
  }
  // Other methods skip the check but count: the key is still at its limit.
  EXPECT_EQ(serve(router, "GET", "/api/v1/customer-service/webhook").status(), 429);
  // The agents' and health routes are never limited.
  EXPECT_EQ(serve(router, "GET", "/api/v1/customer-service/tickets").status(), 200);
  EXPECT_EQ(serve(router, "GET", "/actuator/health/live").status(), 200);

  // One full period later the key has its allowance back.
  monotonic.Advance(1s);
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web", msg, signedHeaders(msg))
                .status(),
            200);
}

// Counted per sender: users behind one gateway address each have a limit
// of their own, the same on both routes (the path's channel in place of the
// body's). A body that names no sender counts against the client key, and
// the layers after the limit get the body as it was sent: the intake still
// refuses what does not decode, the body limit what is too large.
TEST_F(AgentRoutesTest, UserKeyCountsEachSenderAndFallsBackToTheClientKey) {
  // The clock is never advanced in this test, so all steps share one period and the counts only
  // grow.
  base::SimulatedClock monotonic;
  platform::httpx::RateLimiter limiter(1s, 2, platform::httpx::TrustedProxies::Default(),
                                       monotonic);
  auto deps = allDeps();
  // Room for the ordinary messages, while the step that adds 96 x's to a user name is over it.
  deps.MaxBodyBytes = 96;
  deps.RateLimiter = &limiter;
  deps.RateLimitByUser = true;
  auto router = NewRouter(deps);
  // Values are pasted in without escaping, which is enough for the plain names used here.
  auto msg = [](std::string_view channel, std::string_view user) {
    return R"({"channel":")" + std::string(channel) + R"(","open_id":")" + std::string(user) +
           R"(","content":"hi"})";
  };
  const std::string hook = "/api/v1/customer-service/webhook";
  // The gateway is a trusted proxy, so this header moves the client key to another address with a
  // count of its own.
  const std::pair<std::string, std::string> other_peer{"X-Forwarded-For", "203.0.113.9"};
  struct Step {
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The steps depend on their order, with two allowed per key. Steps 0 and 1 both count for web
  // and u1, since the blanks are trimmed, so step 2 is the third and gets 429. u2 on web and u1 on
  // mail are keys of their own. The bodies at steps 5 and 6 name no sender and use up the
  // gateway's two, so step 7 is refused although u3, behind the same address, still passes at step
  // 8.
  const std::vector<Step> steps = {
      {hook + "/web", msg("", "u1"), {}, 200},
      {hook, msg(" web ", " u1 "), {}, 200},
      {hook + "/web", msg("mail", "u1"), {}, 429},  // the path's channel counts
      {hook + "/web", msg("web", "u2"), {}, 200},
      {hook, msg("mail", "u1"), {}, 200},
      // No sender: the gateway's address, 10.0.0.7, is the key.
      {hook + "/web", "not json", {}, 400},
      {hook, msg("web", ""), {}, 400},
      {hook, "not json", {}, 429},
      {hook, msg("web", "u3"), {}, 200},
      // Past the bound: counted against the client, refused by the body limit.
      {hook, msg("web", "u4" + std::string(96, 'x')), {other_peer}, 413},
      {hook, msg("web", "u4"), {other_peer}, 200},
      {hook, "{}", {other_peer}, 400},
      {hook, "{}", {other_peer}, 429},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // The index is put in the trace because several steps have the same path and body and differ
    // only in what came before.
    const Step& step = steps[i];
    SCOPED_TRACE(std::to_string(i) + " " + step.path + " " + step.body);
    auto w = serve(router, "POST", step.path, step.body, step.headers);
    EXPECT_EQ(w.status(), step.status) << w.body();
    if (step.status == 413) {
      // The server may not have read all of a body that is too large, so the connection cannot
      // carry another request.
      EXPECT_EQ(w.Header().Get("Connection"), "close");
    }
  }
}

// Sends one request on a fresh loopback connection and returns the status of
// the answer, or 0 when none came.
int requestStatus(uint16_t port, const std::string& raw) {
  // Plain sockets, so that the request takes the server's real path through its accepting, parsing
  // and worker threads.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  // Ten seconds at most for each receive: a server that never answers gives 0 and a failed test
  // instead of a hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
  // by the peer into an error return; otherwise SIGPIPE would end the whole test program.
  for (size_t sent = 0; sent < raw.size();) {
    auto n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  // Only the status line is needed, so reading stops at the first line end. It may arrive in
  // pieces, so the search runs over all that was received. A closed connection or the timeout ends
  // the loop too.
  while (got.find("\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 200 OK"
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return 0;
  // "HTTP/1.1 " is 9 characters and the code takes the next 3, so at least 12 must be there before
  // this line is reached.
  return std::stoi(got.substr(9, 3));
}

// The same fixture under another suite name, so that the threaded test can be chosen or left out
// with a gtest filter such as RouterConcurrency.*.
class RouterConcurrency : public AgentRoutesTest {};

// Sixteen clients assign the same open ticket at once. The check for an open ticket and the change
// to it must be one step in the store: exactly one may get 200, the others 409.
TEST_F(RouterConcurrency, OneOfManyConcurrentAssignsWins) {
  seedTicket();
  ServerSettings settings;
  // Port 0 lets the system pick a free one, so parallel test runs do not collide; server.Port()
  // tells which it was.
  settings.Addr = "127.0.0.1:0";
  settings.Handler = NewRouter(allDeps());
  settings.IOThreads = 2;
  settings.WorkerThreads = 8;
  Server server(std::move(settings));
  // Listening starts before the serving thread does, so the port is known and clients can connect
  // even if Serve has not begun yet.
  ASSERT_TRUE(server.Listen().has_value());
  std::thread serving([&server] { (void)server.Serve(); });

  constexpr int kAgents = 16;
  // A starting gate: each thread adds one and spins until all sixteen have, so that the requests
  // go out as close together as possible.
  std::atomic<int> go{0};
  // Sized in advance, with one slot per thread. No two threads write the same element and the
  // vector never grows, so no lock is needed.
  std::vector<int> statuses(kAgents, 0);
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] {
      // Built before the gate, so that string work does not spread out the start. Each agent uses
      // its own id, which makes the winner recognisable.
      const std::string raw = "POST /api/v1/customer-service/tickets/T1/assign?agent_id=agent-" +
                              std::to_string(i) +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n";
      go.fetch_add(1);
      while (go.load() < kAgents) std::this_thread::yield();
      statuses[i] = requestStatus(server.Port(), raw);
    });
  }
  // All answers are in before the shutdown begins, so it cannot cut off a request and turn its
  // status into 0.
  for (auto& t : agents) t.join();
  (void)server.Shutdown(domain::Context().WithTimeout(10s));
  // Serve must have returned before server goes out of scope, and a thread that is still joinable
  // would end the program in its destructor.
  serving.join();

  int won = 0;
  int conflicts = 0;
  for (int s : statuses) {
    // Any other status, including 0 for no answer, adds to neither sum, so the sums miss 1 and 15
    // and the test fails.
    won += s == 200 ? 1 : 0;
    conflicts += s == 409 ? 1 : 0;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicts, kAgents - 1);
  auto t = tickets_.GetByID({}, "T1").value();
  EXPECT_EQ(t.Status, "assigned");
  // Which agent wins depends on timing, so only the prefix is fixed.
  EXPECT_TRUE(t.AssignedTo.starts_with("agent-")) << t.AssignedTo;
}

// The page loads without a token even when the agents' routes need one, and its prefix does not
// capture neighbouring paths.
TEST_F(AgentRoutesTest, ConsoleIsPublicAndLeavesOtherPathsAsTheyWere) {
  auto deps = allDeps();
  deps.AgentAPIToken = "tok-1";
  auto router = NewRouter(deps);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  };
  // "/console" and the doubled slash are redirected to the clean path. "/" and "/consoles/" stay
  // unknown, so the console is matched by its full first segment and not by a common beginning.
  constexpr Case kCases[] = {
      {"GET", "/console/", 200, ""},  // no token needed for the page itself
      {"HEAD", "/console/app.js", 200, ""},
      {"GET", "/console", 301, "/console/"},
      {"GET", "/console//app.js", 301, "/console/app.js"},
      {"GET", "/console/nope.js", 404, ""},
      {"POST", "/console/", 405, ""},
      {"GET", "/", 404, ""},
      {"GET", "/api/v1/customer-service/", 404, ""},
      {"GET", "/consoles/", 404, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w = serve(router, c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    // An absent header reads as "", so this also checks that answers other than redirects carry no
    // Location.
    EXPECT_EQ(w.header("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
    } else if (c.status == 405) {
      EXPECT_EQ(w.body(), kMethodNotAllowed);
    } else if (c.status == 200) {
      EXPECT_EQ(w.header("Cache-Control"), "no-cache");
    }
  }
}

// The lines a test's logger wrote, one string each.
std::vector<std::string> linesOf(std::FILE* f) {
  // A stream that has just been written must be repositioned before it is read. rewind does that
  // and writes out what is still buffered.
  std::rewind(f);
  std::vector<std::string> out;
  std::string line;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // Text after the last line feed is dropped, so a line that was not finished shows up as a
  // missing one.
  return out;
}

// A caller's id is kept if it is short and printable, otherwise a new one is made; either way the
// same id reaches the answer and the audit log.
TEST_F(AgentRoutesTest, RequestIDsAreKeptWhenPrintableAndShortElseReplaced) {
  auto router = NewRouter(allDeps());
  struct Case {
    std::string sent;  // "" for no header
    bool kept;
  };
  // 128 characters is the longest id kept. The tab row shows that control characters are refused,
  // the last one that bytes outside ASCII are.
  const Case cases[] = {
      {"", false},
      {"abc-123", true},
      {"with blanks and ~!", true},
      {std::string(128, 'r'), true},
      {std::string(129, 'r'), false},
      {"tab\there", false},
      {"caf\xc3\xa9", false},
  };
  std::vector<std::string> fresh;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.sent.empty()) headers.push_back({"X-Request-ID", c.sent});
    // Feedback is used because it writes an audit event, and it is accepted although no session s1
    // was stored.
    auto w = serve(router, "POST", "/api/v1/customer-service/sessions/s1/feedback",
                   R"({"score":5})", headers);
    EXPECT_EQ(w.status(), 200);
    const std::string id(w.header("X-Request-ID"));
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_EQ(id.size(), 15u);
      // A generated id must pass the same test as one sent in, so that it survives being forwarded
      // to another service with this rule.
      EXPECT_TRUE(AcceptableRequestID(id));
      fresh.push_back(id);
    }
    // The feedback's audit event carries the id the request was answered with.
    auto events = audits_.Events();
    // back() on an empty list is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().RequestID, id);
  }
  // Sorting puts equal ids next to each other, so finding no equal neighbours means the four
  // generated ids all differ.
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(std::adjacent_find(fresh.begin(), fresh.end()), fresh.end());
  // Answers the router and the server's path rules write carry one too.
  EXPECT_NE(serve(router, "GET", "/nowhere").header("X-Request-ID"), "");
  // The PUT is refused by the router itself, so this answer never went through a handler that
  // could have added the id.
  EXPECT_NE(serve(router, "PUT", "/api/v1/customer-service/tickets").header("X-Request-ID"), "");
}

// Every refusal is counted in the metrics, but only the first five of a second are logged; the
// next line then says how many were left out.
TEST_F(AgentRoutesTest, RefusedWebhookCallsAreCountedAndLoggedAFewPerSecond) {
  if constexpr (!platform::metrics::kEnabled) GTEST_SKIP() << "built without metrics updates";
  base::SimulatedClock clock;
  // Moves to 1 ms past a whole second of the clock. From 250 ms past, for example, it adds 1000 -
  // 250 + 1 = 751 ms. The twelve calls then share one second whatever the clock's starting value
  // is.
  clock.Advance(1s - clock.Now().time_since_epoch() % 1s + 1ms);
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  // The logger's time is fixed at kWallNow, which is printed as 2026-01-01T00:00:00Z, so whole
  // lines can be compared.
  platform::logging::Logger logger(log_file, [] { return kWallNow; });
  platform::metrics::Registry registry;
  platform::metrics::DialogMetrics dialog(registry, {"general"}, 4);
  auto deps = allDeps();
  deps.WebhookAuth.Secret = "k1";
  deps.WebhookAuth.now = [] { return kWallNow; };
  deps.Clock = &clock;
  deps.Logger = &logger;
  deps.Metrics = &registry;
  deps.Dialog = &dialog;
  auto router = NewRouter(deps);
  const std::string ts = std::to_string(kWallNow.UnixSeconds());

  // The timestamp is current but the signature is wrong, which gives the code CS_AUTH_4034 and not
  // one for an old or missing header.
  const auto forged = [&] {
    return serve(router, "POST", "/api/v1/customer-service/webhook", R"({"content":"x"})",
                 {{"X-CS-Timestamp", ts}, {"X-CS-Signature", std::string(64, '0')}});
  };
  std::vector<std::string> ids;
  // Twelve refusals in one second: five get a line and seven do not. The ids are kept to show
  // which calls were logged.
  for (int i = 0; i < 12; ++i) ids.emplace_back(forged().header("X-Request-ID"));
  // Answers the intake gives (here a 405) are not the guard's refusals.
  EXPECT_EQ(serve(router, "GET", "/api/v1/customer-service/webhook").status(), 405);
  clock.Advance(1s);
  // The thirteenth refusal falls into the next second, so it is logged again and reports the
  // seven.
  ids.emplace_back(forged().header("X-Request-ID"));

  const auto lines = linesOf(log_file);
  // Five lines from the first second and one from the next. The 405 in between has added none.
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i],
              R"({"time":"2026-01-01T00:00:00Z","level":"INFO","msg":"webhook call refused",)"
              R"("code":"CS_AUTH_4034","status":"403","route":"/api/v1/customer-service/webhook",)"
              R"("request_id":")" +
                  ids[i] + "\"}");
  }
  // left_out covers the second before this line, and ids[12] is the thirteenth call.
  EXPECT_EQ(lines[5],
            R"({"time":"2026-01-01T00:00:00Z","level":"INFO","msg":"webhook call refused",)"
            R"("code":"CS_AUTH_4034","status":"403","route":"/api/v1/customer-service/webhook",)"
            R"("left_out":"7","request_id":")" +
                ids[12] + "\"}");
  std::fclose(log_file);

  const std::string text = registry.Scrape();
  // 13 and not 6: the log quota has no effect on the counter.
  EXPECT_NE(text.find(R"(tolvane_webhook_refusals_total{code="CS_AUTH_4034"} 13)"),
            std::string::npos)
      << text;
  // A code that has not occurred is still listed with 0, so a dashboard can tell "none yet" from
  // "no such series".
  EXPECT_NE(text.find(R"(tolvane_webhook_refusals_total{code="CS_AUTH_4031"} 0)"),
            std::string::npos);
  // Refusals are also ordinary requests in the general count. The GET makes a series of its own,
  // so it does not raise this one.
  EXPECT_NE(text.find(R"(tolvane_http_requests_total{route="/api/v1/customer-service/webhook",)"
                      R"(method="POST",status_class="4xx"} 13)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(tolvane_http_requests_total{route="/api/v1/customer-service/webhook",)"
                      R"(method="GET",status_class="4xx"} 1)"),
            std::string::npos);
}

// Checks that the route table is complete and in registration order, and that requests are counted
// under the template and not the path, which keeps ticket ids out of the metric's labels.
TEST_F(AgentRoutesTest, RoutesAreListedAndCountedByTheirTemplate) {
  if constexpr (!platform::metrics::kEnabled) GTEST_SKIP() << "built without metrics updates";
  seedTicket();
  platform::metrics::Registry registry;
  auto deps = allDeps();
  deps.Metrics = &registry;
  deps.OpenAPI = R"({"openapi":"3.1.0"})";
  deps.MetricsToken = "scrape";
  // BuildRouter and not NewRouter, because the table is needed along with the handler.
  Router router = BuildRouter(deps);

  std::vector<std::string> listed;
  // One entry for each method of a row, so the console's row gives two. The health routes accept
  // any method but are listed as GET.
  for (const auto& r : router.Routes) {
    for (const auto& m : r.Methods) listed.push_back(m + " " + r.Pattern);
  }
  const std::string p = "/api/v1/customer-service";
  // A new route has to be added here in its place. The console's read routes are absent because
  // allDeps leaves AgentReads null, while /metrics and /openapi.json are present because a
  // registry and a document were set.
  const std::vector<std::string> want = {
      "GET /actuator/health",
      "GET /actuator/health/live",
      "GET /actuator/health/ready",
      "POST " + p + "/webhook",
      "POST " + p + "/webhook/{channel}",
      "GET " + p + "/tickets",
      "GET " + p + "/tickets/stats",
      "GET " + p + "/tickets/{id}",
      "POST " + p + "/tickets/{id}/assign",
      "POST " + p + "/tickets/{id}/resolve",
      "POST " + p + "/tickets/{id}/close",
      "POST " + p + "/sessions/{id}/feedback",
      "POST " + p + "/sessions/{id}/handoff",
      "GET /console/{file}",
      "HEAD /console/{file}",
      "GET /metrics",
      "GET /openapi.json",
  };
  EXPECT_EQ(listed, want);

  struct Case {
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Each row is sent once, so the counts below can be exact. Only POST has assign, so GET on
  // "T1/assign" falls to the {id} rule and is counted there as 4xx, whereas PUT on "T1/close" is
  // counted under the close template. The 405 for POST /metrics comes without a token, so there
  // the method is checked first.
  const Case cases[] = {
      {"GET", p + "/tickets/T1", {}, 200},
      {"GET", p + "/tickets/T1/assign", {}, 404},  // a read of the id "T1/assign"
      {"PUT", p + "/tickets/T1/close", {}, 405},
      {"POST", p + "/tickets/T1/assign?agent_id=a", {}, 200},
      {"GET", "/metrics", {}, 401},
      {"GET", "/metrics", {{"Authorization", "Bearer wrong"}}, 401},
      {"POST", "/metrics", {}, 405},
      {"GET", "/openapi.json", {}, 200},
      {"DELETE", "/openapi.json", {}, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(serve(router.Handler, c.method, c.target, "", c.headers).status(), c.status);
  }
  auto doc = serve(router.Handler, "GET", "/openapi.json");
  EXPECT_EQ(doc.header("Content-Type"), "application/json");
  EXPECT_EQ(doc.body(), R"({"openapi":"3.1.0"})");

  auto scrape = serve(router.Handler, "GET", "/metrics", "", {{"Authorization", "Bearer scrape"}});
  ASSERT_EQ(scrape.status(), 200);
  EXPECT_EQ(scrape.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A reference into scrape, which must stay alive until the loop is done.
  const std::string& text = scrape.body();
  // The two 401s for GET /metrics add up in one series. The refused POST there has another method
  // label and is not among them.
  for (
      const std::string& line : {
          R"(tolvane_http_requests_total{route=")" + p +
              R"(/tickets/{id}",method="GET",status_class="2xx"} 1)",
          R"(tolvane_http_requests_total{route=")" + p +
              R"(/tickets/{id}",method="GET",status_class="4xx"} 1)",
          R"(tolvane_http_requests_total{route=")" + p +
              R"(/tickets/{id}/close",method="PUT",status_class="4xx"} 1)",
          R"(tolvane_http_requests_total{route=")" + p +
              R"(/tickets/{id}/assign",method="POST",status_class="2xx"} 1)",
          std::string(
              R"(tolvane_http_requests_total{route="/metrics",method="GET",status_class="4xx"} 2)"),
      }) {
    // The line feed closes the number: without it "} 1" would also be found in "} 12".
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

// Without a secret no signature check reads the body first, so here the rate limit comes before
// the body limit and counts an oversized request too.
TEST_F(AgentRoutesTest, RateLimitAndBodySizeRefusalsAreCountedUnderTheirCodes) {
  if constexpr (!platform::metrics::kEnabled) GTEST_SKIP() << "built without metrics updates";
  base::SimulatedClock clock;
  platform::httpx::RateLimiter limiter(1s, 2, platform::httpx::TrustedProxies::Default(), clock);
  platform::metrics::Registry registry;
  platform::metrics::DialogMetrics dialog(registry, {"general"}, 4);
  auto deps = allDeps();
  // big is 93 bytes and msg 31, as in the test of the layers.
  deps.MaxBodyBytes = 64;
  deps.RateLimiter = &limiter;
  deps.Clock = &clock;
  deps.Metrics = &registry;
  deps.Dialog = &dialog;
  auto router = NewRouter(deps);
  const std::string big = R"({"open_id":"u1","content":")" + std::string(64, 'x') + "\"}";
  const std::string msg = R"({"open_id":"u1","content":"hi"})";
  // Refused for its size, but already counted as the first of the two allowed. The message after
  // it is the second, so both of the next calls get 429, and on either route.
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web", big).status(), 413);
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web", msg).status(), 200);
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook", msg).status(), 429);
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook/web", msg).status(), 429);
  // A 400 of the intake is not a refusal of the guard.
  clock.Advance(2s);
  // Two seconds later the limit is free again, so the message reaches the intake, and the intake's
  // 400 must not appear among the guard's codes.
  EXPECT_EQ(serve(router, "POST", "/api/v1/customer-service/webhook", "{}").status(), 400);

  const std::string text = registry.Scrape();
  // One body refusal and two rate refusals; the signature code stays at 0 because no check was
  // configured.
  for (const std::string line : {
           R"(tolvane_webhook_refusals_total{code="CS_REQ_4131"} 1)",
           R"(tolvane_webhook_refusals_total{code="CS_SES_4002"} 2)",
           R"(tolvane_webhook_refusals_total{code="CS_AUTH_4031"} 0)",
       }) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

// Drives WithObservation around a small handler, so that the time taken, the bytes written and the
// route are all chosen by the test.
TEST(Observation, AccessLogAndServerErrorLines) {
  base::SimulatedClock clock;
  // The three failures below take 4.5 ms in all, so starting 1 ms into a second keeps them within
  // the same one.
  clock.Advance(1s - clock.Now().time_since_epoch() % 1s + 1ms);
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  platform::logging::Logger logger(log_file, [] { return kWallNow; });
  ObserveSettings s;
  // Routes and Webhook run in parallel: r.route is an index into both. Index 0 is "/slow", which
  // is not a webhook route, so no refusal line is written for it.
  s.Routes = {"/slow"};
  s.Webhook = {false};
  s.Logger = &logger;
  s.Clock = &clock;
  // Caps the lines for server errors but not the access log, so the third failure loses its error
  // line and keeps its request line.
  s.LinesPerSecond = 2;
  s.AccessLog = true;
  auto h = WithObservation(
      [&clock](platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
        // The handler inside reports the route it matched through the request. Left unset for any
        // other path, it is logged as "none".
        if (r.path == "/slow") r.route = 0;
        // This is the whole duration as the clock sees it: 1500 microseconds, logged as 0.001500.
        clock.Advance(1500us);
        w.WriteHeader(r.path == "/slow" ? 503 : 404);
        w.Write("down");
      },
      s);
  for (int i = 0; i < 3; ++i) {
    RecordingWriter w;
    auto r = newRequest("GET", "/slow", "", "10.0.0.7:5000");
    r.header.Add("X-Request-ID", "r" + std::to_string(i));
    // Must not turn up in the log. The lines are compared whole, so any trace of it would fail the
    // test.
    r.header.Add("Authorization", "Bearer very-secret");
    h(w, r);
  }
  RecordingWriter w;
  auto r = newRequest("POST", "/elsewhere", "", "10.0.0.7:5000");
  r.header.Add("X-Request-ID", "r3");
  h(w, r);

  const auto lines = linesOf(log_file);
  std::fclose(log_file);
  const std::string head = R"({"time":"2026-01-01T00:00:00Z",)";
  const std::string access = head + R"("level":"INFO","msg":"request",)";
  const std::string failed = head + R"("level":"ERROR","msg":"request failed",)";
  // bytes is 4 for "down", and client is the peer's address without its port.
  const std::string slow = R"("method":"GET","route":"/slow","path":"/slow","status":"503",)"
                           R"("duration_seconds":"0.001500","bytes":"4","client":"10.0.0.7",)";
  // The error line comes before the request's own line. r3 is a 404, which is no server error, so
  // it has a request line alone.
  const std::vector<std::string> want = {
      failed + R"("method":"GET","route":"/slow","status":"503","request_id":"r0"})",
      access + slow + R"("request_id":"r0"})",
      failed + R"("method":"GET","route":"/slow","status":"503","request_id":"r1"})",
      access + slow + R"("request_id":"r1"})",
      access + slow + R"("request_id":"r2"})",  // the third 5xx line of the second is left out
      access +
          R"("method":"POST","route":"none","path":"/elsewhere","status":"404",)"
          R"("duration_seconds":"0.001500","bytes":"4","client":"10.0.0.7","request_id":"r3"})",
  };
  EXPECT_EQ(lines, want);
}

// A handler that suspends answers in its rest: the request is logged once
// the rest has answered, with its status and the time until then.
TEST(Observation, ASuspendedRequestIsLoggedWhenItsRestHasAnswered) {
  // Nothing but the rest below moves this clock, so the logged duration is exactly the time the
  // rest takes.
  base::SimulatedClock clock;
  clock.Advance(1s - clock.Now().time_since_epoch() % 1s + 1ms);
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  platform::logging::Logger logger(log_file, [] { return kWallNow; });
  ObserveSettings s;
  s.Routes = {"/hook"};
  // Marks route 0 as a webhook route, so a refusal on it gets a line of its own besides the access
  // line.
  s.Webhook = {true};
  s.Logger = &logger;
  s.Clock = &clock;
  s.AccessLog = true;
  auto h = WithObservation(
      [&clock](platform::httpx::ResponseWriter&, platform::httpx::Request& r) {
        r.route = 0;
        // The observation layer must pass a suspender on to the handler; without one the next line
        // would go through a null pointer.
        ASSERT_NE(r.suspender, nullptr);
        // Suspend gives a function that takes the rest of the work. The handler returns without
        // writing, and the answer is given when that rest is run.
        auto resume = r.suspender->Suspend();
        resume([&clock](platform::httpx::ResponseWriter& w, platform::httpx::Request&) {
          // Spent inside the rest, so the 0.002000 in the log shows that the duration runs to the
          // answer and not to the handler's return.
          clock.Advance(2ms);
          w.WriteHeader(429);
          w.Write("slow");
        });
      },
      s);

  // Keeps the rest, as the server does until the handler's answer arrives.
  struct Held final : platform::httpx::Suspender {
    // Stores the rest instead of running it, so that the test can look at the log in between. The
    // field needs this-> because the parameter has the same name.
    Resume Suspend() override {
      return [this](Rest rest) { this->rest = std::move(rest); };
    }
    Rest rest;
  } held;
  RecordingWriter w;
  auto r = newRequest("POST", "/hook", "", "10.0.0.7:5000");
  r.header.Add("X-Request-ID", "s1");
  // Set before the call, since the layer has to find it there to put itself between the handler
  // and the holder.
  r.suspender = &held;
  h(w, r);
  // The logger writes through a buffered stream; flushing first makes the position count what was
  // logged so far.
  std::fflush(log_file);
  EXPECT_EQ(std::ftell(log_file), 0) << "logged before the request was answered";
  // Calling an empty rest would fail, so the test stops here if the handler never suspended.
  ASSERT_TRUE(held.rest);
  // Runs the rest with the same writer and request, both of which must live until then. The
  // layer's wrapper around it writes the log lines.
  held.rest(w, r);
  EXPECT_EQ(w.status(), 429);

  const auto lines = linesOf(log_file);
  std::fclose(log_file);
  const std::string head = R"({"time":"2026-01-01T00:00:00Z","level":"INFO",)";
  // Two lines for the one request, the refusal first. The status 429 on a webhook route is what
  // gives the code CS_SES_4002, as the handler here never names a code.
  const std::vector<std::string> want = {
      head + R"("msg":"webhook call refused","code":"CS_SES_4002","status":"429",)"
             R"("route":"/hook","request_id":"s1"})",
      head + R"("msg":"request","method":"POST","route":"/hook","path":"/hook","status":"429",)"
             R"("duration_seconds":"0.002000","bytes":"4","client":"10.0.0.7","request_id":"s1"})",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace tolvane::http
