// The agents' side of the running binary: tickets opened by the webhook and by
// the manual handoff, worked through the ticket API, the statistics after a
// known sequence of moves, the dispatchers' method rules, the bearer-token
// gate and the session routes' body limit.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kApi = "/api/v1/customer-service";
// Has no newline at the end, unlike the bodies built by errorBody. Bodies are compared byte for
// byte, so the two forms are not interchangeable.
constexpr std::string_view kMethodNotAllowed =
    R"({"error":{"code":"CS_HTTP_405","message":"method not allowed"}})";

// Joins the parts without JSON escaping, so neither argument may hold a quote or a backslash.
std::string errorBody(std::string_view code, std::string_view message) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}}\n";
}

// Each test gets a server process of its own, which is what lets the workflow test expect exact
// totals. The fatal check in SetUp keeps a test body from running without a server.
class E2eAgentApi : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::Start({});
    ASSERT_NE(server_, nullptr);
  }

  // One request below /api/v1/customer-service.
  HttpResponse call(std::string_view method, std::string_view path, std::string_view body = {},
                    std::string_view headers = {}) {
    auto r =
        roundTrip(server_->port(), method, std::string(kApi) + std::string(path), body, headers);
    // A missing response is recorded as a failure and replaced by an empty one, so the test goes
    // on to its own comparisons.
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": no response";
    return r.value_or(HttpResponse{});
  }

  boost::json::object json(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << r.body;
      return {};
    }
    return v.as_object();
  }

  // A missing key, a value of another type and an empty string all give "". Where presence
  // matters, a test has to ask contains().
  std::string text(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return "";
    return std::string(it->value().as_string());
  }

  std::vector<std::string> openTicketIDs() {
    auto list = call("GET", "/tickets");
    EXPECT_EQ(list.status, 200) << list.body;
    std::vector<std::string> ids;
    auto answer = json(list);
    // Indexing a non-const object inserts a null for a missing key, so an answer without "items"
    // ends here with no ids.
    if (!answer["items"].is_array()) return ids;
    for (const auto& t : answer["items"].as_array()) ids.push_back(text(t.as_object(), "id"));
    return ids;
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(E2eAgentApi, TicketsFromWebhookAndHandoffWorkedThroughTheApi) {
  // A refund on the web channel and a request for a person on the app
  // channel each open a ticket in the dialog.
  auto refund =
      json(call("POST", "/webhook", R"({"channel":"web","open_id":"u-1","content":"我要退款"})"));
  ASSERT_EQ(refund["handoff"], true);
  const std::string web_session = text(refund, "session_id");
  const std::string a = text(refund, "ticket_id");
  // The channel comes from the path here, while the first request names it in the body.
  auto human = json(call("POST", "/webhook/app", R"({"open_id":"u-2","content":"human please"})"));
  ASSERT_EQ(human["handoff"], true);
  const std::string b = text(human, "ticket_id");

  // An agent hands the web conversation over by hand as well.
  auto handoff = call("POST", "/sessions/" + web_session + "/handoff?actor_id=lead",
                      R"({"reason":" VIP customer ","priority":"p0"})");
  ASSERT_EQ(handoff.status, 200) << handoff.body;
  auto manual = json(handoff);
  const std::string c = text(manual, "ticket_id");
  // The priority was sent as "p0" and is stored in upper case.
  EXPECT_EQ(text(manual, "priority"), "P0");
  EXPECT_TRUE(c.starts_with(web_session + "-")) << c;
  EXPECT_EQ(call("POST", "/sessions/web:nobody/handoff", R"({"reason":"x"})").body,
            errorBody("CS_SES_4001", "session not found"));

  // Compared as a list, so the order counts too: the tickets come back in the order they were
  // opened.
  EXPECT_EQ(openTicketIDs(), (std::vector<std::string>{a, b, c}));
  auto read = json(call("GET", "/tickets/" + c));
  auto ticket = read["ticket"].as_object();
  EXPECT_EQ(text(ticket, "status"), "open");
  EXPECT_EQ(text(ticket, "handoff_reason"), "VIP customer");
  // Compares serialized text, so the order of the keys is part of what is checked, not only their
  // values.
  EXPECT_EQ(boost::json::serialize(ticket["context_snapshot"]),
            R"({"actor_id":"lead","channel":"web","manual":true,"open_id":"u-1",)"
            R"("source":"customer_service_api"})");

  // The workflow: A assigned then closed, B resolved straight away; C stays.
  EXPECT_EQ(call("POST", "/tickets/" + b + "/close?resolution=early").body,
            errorBody("CS_TICKET_4093", "ticket close conflict"));
  EXPECT_EQ(call("POST", "/tickets/" + a + "/assign?agent_id=agent-1").body,
            "{\"assigned\":true}\n");
  // The first assign took the ticket out of "open", so a second one is refused even for another
  // agent; "agent-1" is still there when the ticket is read below.
  EXPECT_EQ(call("POST", "/tickets/" + a + "/assign?agent_id=agent-2").body,
            errorBody("CS_TKT_4002", "ticket already assigned"));
  EXPECT_EQ(call("POST", "/tickets/" + b + "/resolve?resolution=refunded").body,
            "{\"resolved\":true}\n");
  EXPECT_EQ(call("POST", "/tickets/" + a + "/close?resolution=done").body, "{\"closed\":true}\n");
  EXPECT_EQ(call("POST", "/tickets/" + a + "/close?resolution=again").status, 409);
  EXPECT_EQ(openTicketIDs(), (std::vector<std::string>{c}));

  // `auto` copies the ticket out. A reference would point into the temporary object returned by
  // json() and dangle after this statement.
  auto closed = json(call("GET", "/tickets/" + a))["ticket"].as_object();
  EXPECT_EQ(text(closed, "status"), "closed");
  EXPECT_EQ(text(closed, "assigned_to"), "agent-1");
  EXPECT_EQ(text(closed, "resolution"), "done");
  // This ticket was closed without ever being resolved, so the close itself must have set the
  // time.
  EXPECT_TRUE(closed.contains("resolved_at"));

  auto stats_answer = call("GET", "/tickets/stats");
  ASSERT_EQ(stats_answer.status, 200) << stats_answer.body;
  auto stats = json(stats_answer);
  // One ticket ends in each state: C open, B resolved and A closed, which makes 3.
  EXPECT_EQ(stats["total_tickets"], 3);
  EXPECT_EQ(stats["open"], 1);
  EXPECT_EQ(stats["resolved"], 1);
  EXPECT_EQ(stats["closed"], 1);
  // A and C belong to the web session and B to the app channel. By priority, C is the P0 of the
  // manual handoff, and the two from the dialog are P1.
  EXPECT_EQ(boost::json::serialize(stats["by_channel"]), R"({"app":1,"web":2})");
  EXPECT_EQ(boost::json::serialize(stats["by_priority"]), R"({"P0":1,"P1":2})");
  EXPECT_EQ(stats["handoff_count"], 3);
  // Both were closed within moments of being opened.
  ASSERT_TRUE(stats["avg_resolution_time_minutes"].is_number());
  // to_number takes an integer or a floating-point value, so the check does not depend on how the
  // server writes a round average.
  const double avg = stats["avg_resolution_time_minutes"].to_number<double>();
  EXPECT_GE(avg, 0.0);
  EXPECT_LT(avg, 1.0);

  auto feedback = call("POST", "/sessions/" + web_session + "/feedback", R"({"score":4.5})");
  // A fractional score is refused as invalid JSON although the text parses as JSON; the whole
  // number that follows is accepted.
  EXPECT_EQ(feedback.body, errorBody("CS_REQ_4001", "invalid JSON"));
  EXPECT_EQ(call("POST", "/sessions/" + web_session + "/feedback", R"({"score":5})").status, 200);
}

TEST_F(E2eAgentApi, DispatcherMethodRules) {
  struct Case {
    std::string_view method;
    std::string_view path;
    int status;
    std::string_view body;  // empty: not compared
  };
  // The method decides between two refusals on one path: PUT on a ticket's assign is 405, but GET
  // on it is 404. Changing the routing order can turn one into the other without breaking any
  // successful call.
  static constexpr Case kCases[] = {
      {"POST", "/tickets", 405, kMethodNotAllowed},
      {"PUT", "/tickets", 405, kMethodNotAllowed},
      {"DELETE", "/tickets", 405, kMethodNotAllowed},
      {"POST", "/tickets/T1", 405, kMethodNotAllowed},
      {"DELETE", "/tickets/T1", 405, kMethodNotAllowed},
      {"PUT", "/tickets/T1/assign", 405, kMethodNotAllowed},
      {"GET", "/tickets/T1/close/x", 404, ""},
      {"POST", "/tickets/stats", 405, kMethodNotAllowed},
      {"GET", "/tickets/T1/assign", 404, ""},
      {"GET", "/tickets/", 400, ""},
      {"GET", "/sessions/S1/feedback", 405, kMethodNotAllowed},
      {"GET", "/sessions/S1/handoff", 405, kMethodNotAllowed},
      {"POST", "/sessions/S1", 405, kMethodNotAllowed},
      {"POST", "/sessions/feedback", 400, ""},
      {"GET", "/sessions", 301, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      // The 405 answers are expected to come without an Allow header, so a router that adds one by
      // itself would fail here.
      EXPECT_EQ(r.HeaderCount("Allow"), 0u);
    }
  }
  EXPECT_EQ(call("GET", "/sessions").Header("Location"), "/api/v1/customer-service/sessions/");
}

TEST(E2eAgentToken, GateOnTheAgentRoutesOnly) {
  // The token is configured with blanks around it and sent without them, so the server has to trim
  // the setting for the good header to match.
  auto server = ServerProcess::Start({{"TOLVANE_AGENT_API_TOKEN", " e2e-agent-token "}});
  ASSERT_NE(server, nullptr);
  const std::string good = "Authorization: Bearer e2e-agent-token\r\n";
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    int status;  // with the token
  };
  // With the token, 404, 405 and 409 are as good as 200: they show that the request got past the
  // gate to its handler. T1 does not exist, so reading it is 404 and assigning it is 409.
  static constexpr Case kCases[] = {
      {"GET", "/api/v1/customer-service/tickets", "", 200},
      {"GET", "/api/v1/customer-service/tickets/stats", "", 200},
      {"GET", "/api/v1/customer-service/tickets/T1", "", 404},
      {"POST", "/api/v1/customer-service/tickets/T1/assign?agent_id=a", "", 409},
      {"POST", "/api/v1/customer-service/sessions/S1/feedback", R"({"score":3})", 200},
      {"GET", "/api/v1/customer-service/sessions/S1/feedback", "", 405},
  };
  int client = 0;
  for (const auto& c : kCases) {
    // Three refused attempts go first in each case: no header, a wrong token, and the right token
    // under the Basic scheme. Each must be 401, even for the route that answers 405 with the
    // token, so the gate comes before the method check.
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    for (std::string_view refused :
         {std::string_view(), std::string_view("Authorization: Bearer wrong\r\n"),
          std::string_view("Authorization: Basic e2e-agent-token\r\n")}) {
      // A client key of its own per attempt, so that the count of failed
      // attempts stays out of the way.
      const std::string from = "X-Forwarded-For: 198.51.100." + std::to_string(++client) + "\r\n";
      auto r = roundTrip(server->port(), c.method, c.target, c.body, from + std::string(refused));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 401) << refused;
      EXPECT_EQ(r->body, R"({"error":{"code":"CS_AUTH_4001","message":"access denied"}})"
                         "\n");
      EXPECT_EQ(r->Header("WWW-Authenticate"), "Bearer");
    }
    auto ok = roundTrip(server->port(), c.method, c.target, c.body, good);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, c.status) << ok->body;
  }
  // Channels and monitors never carry the agents' token.
  auto hook = roundTrip(server->port(), "POST", "/api/v1/customer-service/webhook/web",
                        R"({"open_id":"u-1","content":"hi"})");
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(hook->status, 200);
  auto live = roundTrip(server->port(), "GET", "/actuator/health/live");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->status, 200);
}

TEST(E2eAgentBodyLimit, TheWebhookLimitIsNotTheSessionRoutes) {
  // A webhook limit far below what a feedback may carry.
  auto server = ServerProcess::Start({{"TOLVANE_MAX_BODY_BYTES", "300"}});
  ASSERT_NE(server, nullptr);
  const std::string path = std::string(kApi) + "/sessions/S1/feedback";
  // The fixed text around the comment is 24 bytes, so feedback(5000) is 5024 bytes, far above the
  // webhook's 300.
  auto feedback = [](size_t comment) {
    return R"({"score":4,"comment":")" + std::string(comment, 'x') + "\"}";
  };
  auto long_comment = roundTrip(server->port(), "POST", path, feedback(5000));
  ASSERT_TRUE(long_comment.has_value());
  EXPECT_EQ(long_comment->status, 200) << long_comment->body;

  auto conn = Conn::Dial(server->port());
  ASSERT_NE(conn, nullptr);
  // The body is 1048576 + 24 = 1048600 bytes, just over 1 MiB. The test keeps the connection in
  // its own hands so that it can also watch it being closed after the answer.
  ASSERT_TRUE(conn->Send(rawRequest("POST", path, feedback(size_t{1} << 20))));
  auto over = conn->ReadResponse();
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, errorBody("CS_REQ_4131", "request body too large"));
  EXPECT_EQ(over->Header("Content-Type"), "application/json");
  // The refusal must end the connection, and within five seconds, so it is not kept open for
  // another request.
  EXPECT_TRUE(conn->WaitClosed(5s));

  // The webhook keeps its own limit.
  auto hook = roundTrip(server->port(), "POST", std::string(kApi) + "/webhook/web",
                        R"({"open_id":"u-1","content":")" + std::string(300, 'x') + "\"}");
  ASSERT_TRUE(hook.has_value());
  // This body is 330 bytes, 30 over the setting, and is refused, while the session route took 5024
  // bytes from the same server.
  EXPECT_EQ(hook->status, 413);
}

}  // namespace
}  // namespace tolvane::e2e
