// The HTTP surface of the running binary: the route table, the fixed error
// bodies, webhook outcomes and the health bodies, all over real sockets.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {
namespace {

// This path names no channel, so bodies posted to it carry a "channel" member.
constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";

// GoogleTest builds a new fixture for each TEST_F, so each test gets its own server process and
// sessions from one test cannot show up in another. It also restarts the client counter at 0.
class E2eHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty environment the child receives TOLVANE_ADDR alone and runs on its defaults. If
    // the start fails, the fatal assertion below keeps the test body from running with a null
    // server_.
    server_ = ServerProcess::Start({});
    ASSERT_NE(server_, nullptr);
  }

  // Each request comes from a client of its own, as the server sees it
  // through its loopback proxy, so that the webhook's rate limit never
  // decides an answer here.
  HttpResponse request(std::string_view method, std::string_view target,
                       std::string_view body = {}) {
    const std::string client = "X-Forwarded-For: 198.18.0." + std::to_string(++clients_) + "\r\n";
    auto r = roundTrip(server_->port(), method, target, body, client);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no response";
    // Without an answer the caller gets status 0 and an empty body, so its own checks fail instead
    // of reading an empty optional.
    return r.value_or(HttpResponse{});
  }

  std::unique_ptr<ServerProcess> server_;
  int clients_ = 0;
};

// Pins down how paths and methods are matched. Health paths answer whatever the method, but a
// trailing slash there is a 404. Under the webhook, a bare trailing slash means an empty channel
// and gives 400 even for GET, while "wechat/" is accepted like "wechat". Paths with "//", "." or
// ".." are answered with a 301 to the cleaned path, the query kept, for POST as well. The client
// does not follow redirects, so the 301 itself is what gets checked.
TEST_F(E2eHttp, RouteTable) {
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    int status;
    std::string_view location;  // checked for redirects
  };
  static constexpr Case kCases[] = {
      {"GET", "/actuator/health", "", 200, ""},
      {"DELETE", "/actuator/health", "", 200, ""},
      {"POST", "/actuator/health/live", "", 200, ""},
      {"PUT", "/actuator/health/ready", "", 200, ""},
      {"GET", "/actuator/health/", "", 404, ""},
      {"GET", "/api/v1/customer-service", "", 404, ""},
      {"GET", "/nowhere", "", 404, ""},
      {"GET", "/api/v1/customer-service/webhook", "", 405, ""},
      {"GET", "/api/v1/customer-service/webhook/web", "", 405, ""},
      {"GET", "/api/v1/customer-service/webhook/", "", 400, ""},
      {"POST", "/api/v1/customer-service/webhook/", R"({"open_id":"u","content":"hi"})", 400, ""},
      {"POST", "/api/v1/customer-service/webhook",
       R"({"channel":"web","open_id":"u","content":"hi"})", 200, ""},
      // The channel comes from the path; the body needs none.
      {"POST", "/api/v1/customer-service/webhook/wechat", R"({"open_id":"u","content":"hi"})", 200,
       ""},
      {"POST", "/api/v1/customer-service/webhook/wechat/", R"({"open_id":"u","content":"hi"})", 200,
       ""},
      {"GET", "/actuator//health/live?probe=1", "", 301, "/actuator/health/live?probe=1"},
      {"GET", "/actuator/health/./ready?a=1&b=2", "", 301, "/actuator/health/ready?a=1&b=2"},
      {"POST", "/api/v1/customer-service/x/../webhook?ch=web", R"({})", 301,
       "/api/v1/customer-service/webhook?ch=web"},
  };
  for (const auto& c : kCases) {
    // Adds the row to failure messages, which would otherwise point at the same line for the whole
    // table.
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto r = request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
    // Unlike the 400 and 405 bodies, the 404 body is plain text and ends in a line feed.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST_F(E2eHttp, ErrorBodiesByteForByte) {
  // The router's own bodies carry no line feed; the intake's come from the
  // JSON writer and end in one.
  static constexpr std::string_view kChannelRequired =
      R"({"error":{"code":"CS_REQ_4008","message":"channel is required"}})";
  static constexpr std::string_view kMethodNotAllowed =
      R"({"error":{"code":"CS_HTTP_405","message":"method not allowed"}})";
  // Fixing the lengths at compile time makes an accidental edit of the expected text break the
  // build. The 405 body is sent with a line feed, so both bodies travel as 64 bytes.
  static_assert(kChannelRequired.size() == 64);
  static_assert(kMethodNotAllowed.size() == 63);

  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    int status;
    std::string_view want;
    bool line_feed;
  };
  // Some rows look alike but take different paths: lower-case "post" is not POST and gives 405, a
  // body of nothing but whitespace counts as empty, an unknown member is reported as invalid JSON,
  // and a channel of one space counts as missing.
  static constexpr Case kCases[] = {
      {"POST", "/api/v1/customer-service/webhook/", "{}", 400, kChannelRequired, false},
      {"GET", "/api/v1/customer-service/webhook/", "", 400, kChannelRequired, false},
      {"GET", "/api/v1/customer-service/webhook", "", 405, kMethodNotAllowed, true},
      {"post", "/api/v1/customer-service/webhook", "{}", 405, kMethodNotAllowed, true},
      {"POST", "/api/v1/customer-service/webhook", "", 400,
       R"({"error":{"code":"CS_REQ_4001","message":"empty body"}})", true},
      {"POST", "/api/v1/customer-service/webhook", " \r\n\t ", 400,
       R"({"error":{"code":"CS_REQ_4001","message":"empty body"}})", true},
      {"POST", "/api/v1/customer-service/webhook", R"({"channel":"web","open_id":"u","content":)",
       400, R"({"error":{"code":"CS_REQ_4001","message":"invalid JSON"}})", true},
      {"POST", "/api/v1/customer-service/webhook",
       R"({"channel":"web","open_id":"u","content":"hi","extra":1})", 400,
       R"({"error":{"code":"CS_REQ_4001","message":"invalid JSON"}})", true},
      {"POST", "/api/v1/customer-service/webhook", R"({"channel":" ","open_id":"u","content":"x"})",
       400,
       R"({"error":{"code":"CS_REQ_4002","message":"channel, open_id and content are required"}})",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " " + std::string(c.body));
    auto r = request(c.method, c.target, c.body);
    std::string want(c.want);
    // Added before the comparisons below, so the expected Content-Length includes the line feed.
    if (c.line_feed) want += "\n";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Header returns the first value only, so a second Content-Type would go unnoticed without
    // this count.
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
    // The 405 rows are covered too: the server is expected to send no Allow header with them.
    EXPECT_EQ(r.HeaderCount("Allow"), 0u);
  }
}

TEST_F(E2eHttp, WebhookAnswersAndKeepsTheSession) {
  auto first = request("POST", kWebhook,
                       R"({"channel":"web","open_id":"u-1","message_id":"m-1","content":"hello"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  ASSERT_FALSE(first.body.empty());
  EXPECT_EQ(first.body.back(), '\n');
  auto a = jsonBody(first);
  // The comparison includes the order, so the members must arrive sorted by name as well as
  // complete.
  EXPECT_EQ(keysOf(a), (std::vector<std::string>{"handoff", "intent", "received", "reply",
                                                 "session_id", "ticket_id"}));
  // On a non-const object, operator[] inserts null for a missing key, so an absent member fails
  // the comparison instead of throwing.
  EXPECT_EQ(a["received"], true);
  EXPECT_EQ(a["handoff"], false);
  EXPECT_EQ(a["intent"], "general");
  EXPECT_EQ(a["ticket_id"], "");
  // Fatal, because the next line calls as_string, which needs a string.
  ASSERT_TRUE(a["reply"].is_string());
  EXPECT_FALSE(a["reply"].as_string().empty());
  ASSERT_TRUE(a["session_id"].is_string());
  EXPECT_FALSE(a["session_id"].as_string().empty());

  // The same user on the same channel continues the session; a redelivered
  // message is recognised as such.
  auto again = jsonBody(
      request("POST", kWebhook,
              R"({"channel":"web","open_id":"u-1","message_id":"m-1","content":"hello"})"));
  // An equal session id shows that the repeat reached the existing session, and the fixed reply
  // shows that the message id was recognised.
  EXPECT_EQ(again["session_id"], a["session_id"]);
  EXPECT_EQ(again["reply"], "duplicate message ignored");

  // Only the user differs in what identifies the sender here, so the new session must come from
  // the open_id.
  auto other =
      jsonBody(request("POST", kWebhook, R"({"channel":"web","open_id":"u-2","content":"hello"})"));
  EXPECT_NE(other["session_id"], a["session_id"]);
}

TEST_F(E2eHttp, RefundMessageHandsOffWithTicket) {
  auto r = request("POST", kWebhook,
                   R"({"channel":"web","open_id":"u-9","content":"我要退款，订单 42"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = jsonBody(r);
  EXPECT_EQ(a["handoff"], true);
  EXPECT_EQ(a["intent"], "refund");
  EXPECT_EQ(a["reply"], "已为您转人工客服，请稍候，我们会尽快处理。");
  ASSERT_TRUE(a["ticket_id"].is_string() && a["session_id"].is_string());
  std::string ticket(a["ticket_id"].as_string());
  std::string session(a["session_id"].as_string());
  // The ticket is named after the session and the moment it was opened.
  ASSERT_GT(ticket.size(), session.size() + 1) << ticket;
  // For session "abc", a ticket "abc-1700" passes: the first 4 characters are "abc-" and only
  // digits follow. The length assertion above guarantees at least one character after the dash,
  // since an empty rest would satisfy the digit check.
  EXPECT_EQ(ticket.substr(0, session.size() + 1), session + "-");
  EXPECT_EQ(ticket.find_first_not_of("0123456789", session.size() + 1), std::string::npos)
      << ticket;
}

// Patterns are used because the full health body carries the current time. It is expected in whole
// seconds with a "Z", without a fraction.
TEST_F(E2eHttp, HealthBodies) {
  struct Case {
    std::string_view target;
    std::string_view body_pattern;
  };
  static constexpr Case kCases[] = {
      {"/actuator/health/live", R"(\{"status":"UP"\}\n)"},
      {"/actuator/health/ready", R"(\{"checks":null,"status":"UP"\}\n)"},
      {"/actuator/health",
       R"(\{"checks":null,"status":"UP","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = request("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // regex_match has to cover the entire body, so extra text before or after, or a missing line
    // feed, fails the test.
    EXPECT_TRUE(std::regex_match(r.body, std::regex(std::string(c.body_pattern)))) << r.body;
  }
}

// Starts its own server instead of using the fixture, because the limit is set through the child's
// environment.
TEST(E2eBodyLimit, BodyOverTheLimitIs413AndClosesTheConnection) {
  constexpr size_t kLimit = 96;
  auto server = ServerProcess::Start({{"TOLVANE_MAX_BODY_BYTES", std::to_string(kLimit)}});
  ASSERT_NE(server, nullptr);
  // A valid message padded to a chosen size.
  auto message = [](size_t size) {
    // The fixed parts take 44 and 2 bytes, so a size of 96 gets 50 letters of padding and 97 gets
    // 51. Sizes below 46 must not be passed: the unsigned subtraction would wrap around.
    std::string head = R"({"channel":"web","open_id":"u-1","content":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };

  // The limit is inclusive: a body of exactly 96 bytes is still accepted, which also shows that
  // the padded message is valid in itself.
  auto exact = roundTrip(server->port(), "POST", kWebhook, message(kLimit));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->status, 200) << exact->body;

  auto conn = Conn::Dial(server->port());
  ASSERT_NE(conn, nullptr);
  // Sent without "Connection: close", which roundTrip would add. The close awaited at the end is
  // therefore the server's own decision after the 413, not something the client asked for.
  ASSERT_TRUE(conn->Send(rawRequest("POST", kWebhook, message(kLimit + 1))));
  auto over = conn->ReadResponse();
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, R"({"error":{"code":"CS_REQ_4131","message":"request body too large"}})"
                        "\n");
  EXPECT_TRUE(conn->WaitClosed(5s));
}

}  // namespace
}  // namespace tolvane::e2e
