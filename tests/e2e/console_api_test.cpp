// The console's read API on the running binary, in memory and in database
// mode alike: per-agent tokens naming who acts, the ticket list paged by its
// cursor with filters, a conversation read back, a ticket's history after
// moves made through the ticket API, and a tokens file that stops the start.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

// A fixture starts one server for each test run, with or without a database, and sends it HTTP
// requests that carry amy's token unless the caller passes other headers. The flow test is a
// single ordered scenario: webhook messages produce the session and ticket ids that the later
// list, conversation and move requests use, and the expected history depends on exactly the moves
// made before it. The tokens file test launches processes that should exit on their own and judges
// them by exit code and log, not over HTTP.
constexpr std::string_view kAgentAPI = "/api/v1/agent";
constexpr std::string_view kAPI = "/api/v1/customer-service";
// The SHA-256 of "tok-amy" and of "tok-bob".
constexpr std::string_view kTokens =
    "# the console's agents\n"
    "amy 5b180a9e4ef61b2ed4a58ed958cc6ece5eda8b228becb3cafd6775f6bbc400d9\n"
    "bob 6bae0362848af71bf9dde2924116bee5375e8a4da437494e3588dfee8b35d0cc\n";
constexpr std::string_view kAmy = "Authorization: Bearer tok-amy\r\n";
constexpr std::string_view kBob = "Authorization: Bearer tok-bob\r\n";

// A string comes back without its JSON quotes; any other kind is serialized, so 2 gives "2" and
// null gives "null", not an empty string.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

class E2eConsoleAPI : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Env env = {{"TOLVANE_AGENT_TOKENS_FILE", tokens_}};
    if (GetParam()) {
      StartPgServer(&pg_);
      // A fatal failure or skip inside a helper returns only from that helper, so it is checked
      // here before pg_ is dereferenced.
      if (IsSkipped() || HasFatalFailure()) return;
      for (auto& kv : DatabaseEnv(pg_->DSN())) env.push_back(kv);
    }
    server_ = ServerProcess::Start(env);
    ASSERT_NE(server_, nullptr);
  }

  // The headers are raw lines that each end in CRLF, and passing "" sends the request with no
  // token. A missing response is a non-fatal failure and yields a default HttpResponse, so the
  // caller carries on with that.
  HttpResponse call(std::string_view method, std::string target, std::string_view headers = kAmy,
                    std::string_view body = {}) {
    auto r = roundTrip(server_->port(), method, target, body, headers);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no response";
    return r.value_or(HttpResponse{});
  }

  // A webhook message; returns the answer.
  boost::json::object say(std::string_view channel, std::string_view user, std::string_view text) {
    const std::string body = R"({"channel":")" + std::string(channel) + R"(","open_id":")" +
                             std::string(user) + R"(","content":")" + std::string(text) + R"("})";
    auto r = call("POST", std::string(kAPI) + "/webhook", "", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonBody(r);
  }

  // The ids of each page of the list for `query`, following the cursors.
  std::vector<std::vector<std::string>> pages(const std::string& query) {
    std::vector<std::vector<std::string>> out;
    std::string cursor;
    // Ten requests at most, so a cursor that never runs out makes the comparison fail instead of
    // hanging the test.
    for (int guard = 0; guard < 10; ++guard) {
      std::string target = std::string(kAgentAPI) + "/tickets?" + query;
      // The filters go out again with each cursor, and the cursor is appended without escaping, so
      // it has to be usable in a URL as it stands.
      if (!cursor.empty()) target += "&cursor=" + cursor;
      auto r = call("GET", target);
      EXPECT_EQ(r.status, 200) << r.body;
      auto page = jsonBody(r);
      EXPECT_EQ(keysOf(page), (std::vector<std::string>{"items", "next_cursor"}));
      // A page gets its entry even when it has no items, so a needless empty last page shows up as
      // an extra {} in the result.
      out.emplace_back();
      for (const auto& t : page["items"].as_array()) out.back().push_back(str(t.at("id")));
      cursor = str(page["next_cursor"]);
      if (cursor.empty()) break;
    }
    return out;
  }

  TempDir dir_;
  // Members are initialized in declaration order, so dir_ must stay above this line. Destruction
  // runs in reverse: the server goes first, then the database, then the directory.
  const std::string tokens_ = dir_.Write("agents.txt", kTokens);
  std::unique_ptr<PgServer> pg_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(E2eConsoleAPI, TheConsoleFlowReadsTheSameInBothModes) {
  // Who the token names; no token or a wrong one is refused.
  EXPECT_EQ(call("GET", std::string(kAgentAPI) + "/whoami").body, "{\"agent_id\":\"amy\"}\n");
  EXPECT_EQ(call("GET", std::string(kAgentAPI) + "/whoami", "").status, 401);
  EXPECT_EQ(
      call("GET", std::string(kAgentAPI) + "/whoami", "Authorization: Bearer tok-eve\r\n").status,
      401);

  // Two conversations that end in a handoff each.
  auto hello = say("web", "u-1", "你好");
  const std::string session = str(hello["session_id"]);
  auto refund = say("web", "u-1", "我要退款 <img src=x onerror=alert(1)>");
  // Fatal, because the ticket id read next is used by the rest of the test.
  ASSERT_EQ(refund["handoff"], true);
  const std::string t1 = str(refund["ticket_id"]);
  auto human = say("app", "u-2", "human please");
  ASSERT_EQ(human["handoff"], true);
  const std::string t2 = str(human["ticket_id"]);

  // With no order given the newest ticket comes first: t2 was opened after t1, and limit=1 puts
  // each on a page of its own.
  EXPECT_EQ(pages("status=open&limit=1"), (std::vector<std::vector<std::string>>{{t2}, {t1}}));
  EXPECT_EQ(pages("order=oldest"), (std::vector<std::vector<std::string>>{{t1, t2}}));
  EXPECT_EQ(pages("channel=web"), (std::vector<std::vector<std::string>>{{t1}}));
  EXPECT_EQ(call("GET", std::string(kAgentAPI) + "/tickets?limit=0").status, 400);

  // The conversation behind the first ticket, oldest first.
  auto conv = call("GET", std::string(kAgentAPI) + "/sessions/" + session);
  ASSERT_EQ(conv.status, 200) << conv.body;
  auto c = jsonBody(conv);
  EXPECT_EQ(keysOf(c["session"]), (std::vector<std::string>{"id", "channel", "open_id", "status",
                                                            "turn_count", "last_message_at"}));
  EXPECT_EQ(str(c["session"].at("status")), "handoff");
  // Two messages from u-1 make two turns, and each turn stores the user's text and the reply,
  // hence four messages below.
  EXPECT_EQ(c["session"].at("turn_count"), 2);
  const auto& messages = c["messages"].as_array();
  ASSERT_EQ(messages.size(), 4u);
  // The replies are compared with what the webhook returned, so the test does not depend on their
  // wording.
  const std::string want[][2] = {{"user", "你好"},
                                 {"assistant", str(hello["reply"])},
                                 {"user", "我要退款 <img src=x onerror=alert(1)>"},
                                 {"assistant", str(refund["reply"])}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keysOf(messages[i]), (std::vector<std::string>{"direction", "content", "at"}));
    EXPECT_EQ(str(messages[i].at("direction")), want[i][0]);
    EXPECT_EQ(str(messages[i].at("content")), want[i][1]);
  }
  // Checked on the raw body, since parsing the JSON turns the escape back into "<".
  EXPECT_NE(conv.body.find("\\u003cimg"), std::string::npos);  // escaped as every body is
  EXPECT_EQ(call("GET", std::string(kAgentAPI) + "/sessions/nobody").status, 404);

  // Moves through the ticket API act as the token's agent.
  const std::string tickets = std::string(kAPI) + "/tickets/";
  // Bob's token with amy as the agent_id is refused; the close below names amy under amy's own
  // token and passes.
  EXPECT_EQ(call("POST", tickets + t2 + "/assign?agent_id=amy", kBob).status, 403);
  EXPECT_EQ(call("POST", tickets + t1 + "/assign").status, 200);
  // Bob acts for himself here, so the refusal is a conflict over a ticket amy already holds, not a
  // 403.
  EXPECT_EQ(call("POST", tickets + t1 + "/assign", kBob).status, 409);
  EXPECT_EQ(call("POST", tickets + t1 + "/resolve?resolution=refunded").status, 200);
  EXPECT_EQ(call("POST", tickets + t1 + "/close?resolution=done&actor_id=amy").status, 200);
  auto ticket = jsonBody(call("GET", tickets + t1));
  EXPECT_EQ(str(ticket["ticket"].at("assigned_to")), "amy");

  auto h = call("GET", std::string(kAgentAPI) + "/tickets/" + t1 + "/history");
  ASSERT_EQ(h.status, 200) << h.body;
  auto history = jsonBody(h);
  const auto& items = history["items"].as_array();
  // Columns are action, actor, then status, assignee and resolution as they stand after the move.
  // Bob's refused attempt must leave no row, and closing replaces "refunded" with "done".
  const std::string moves[][5] = {{"create", "system", "open", "", ""},
                                  {"assign", "amy", "assigned", "amy", ""},
                                  {"resolve", "amy", "resolved", "amy", "refunded"},
                                  {"close", "amy", "closed", "amy", "done"}};
  ASSERT_EQ(items.size(), 4u) << h.body;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keysOf(items[i]), (std::vector<std::string>{"action", "actor_id", "at", "status",
                                                          "assigned_to", "resolution"}));
    EXPECT_EQ(str(items[i].at("action")), moves[i][0]);
    EXPECT_EQ(str(items[i].at("actor_id")), moves[i][1]);
    EXPECT_EQ(str(items[i].at("status")), moves[i][2]);
    EXPECT_EQ(str(items[i].at("assigned_to")), moves[i][3]);
    EXPECT_EQ(str(items[i].at("resolution")), moves[i][4]);
  }
  EXPECT_EQ(call("GET", std::string(kAgentAPI) + "/tickets/" + t1 + "x/history").status, 404);
  EXPECT_EQ(pages("assignee=amy&status=closed"), (std::vector<std::vector<std::string>>{{t1}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eConsoleAPI, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Database" : "Memory";
                         });

TEST(E2eConsoleTokens, AMalformedTokensFileStopsTheStart) {
  TempDir dir;
  const std::string bad = dir.Write(
      "bad.txt", "amy 5b180a9e4ef61b2ed4a58ed958cc6ece5eda8b228becb3cafd6775f6bbc400d9\nbob\n");
  // Written only to get a path in the temporary directory; the case appends ".missing", a name
  // that is never created.
  const std::string gone = dir.Write("gone.txt", "");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case kCases[] = {
      {bad,
       "TOLVANE_AGENT_TOKENS_FILE: agent tokens file line 2: want an agent id and the SHA-256 of "
       "its token"},
      {gone + ".missing", "TOLVANE_AGENT_TOKENS_FILE: cannot read " + gone + ".missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto proc =
        ServerProcess::Launch({{"TOLVANE_AGENT_TOKENS_FILE", c.path},
                               {"TOLVANE_ADDR", "127.0.0.1:" + std::to_string(freePort())}});
    ASSERT_NE(proc, nullptr);
    ASSERT_EQ(proc->WaitExit(10s), 1);
    // Once the output is closed no more lines can arrive, so the log lookup below needs no waiting
    // time and a count of zero "tolvane listening" lines is final.
    ASSERT_TRUE(proc->WaitOutputClosed(5s));
    auto line = proc->WaitForLog("build app failed", 0ms);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(stringField(*line, "error"), c.error);
    EXPECT_EQ(proc->CountLog("tolvane listening"), 0u);
  }
}

}  // namespace
}  // namespace tolvane::e2e
