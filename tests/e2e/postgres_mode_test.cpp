// The real binary in database mode against a private PostgreSQL server: a
// webhook handoff seen by the ticket and statistics APIs, de-duplication that
// survives a restart, the database going away and coming back under a running
// service, an unreachable database at start, and two instances starting at
// once on an empty database.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

// A JSON value as text: a string's own characters, anything else serialised.
std::string text(const boost::json::value& v) {
  // Serialising a string would keep its quotes, so a status would read "\"UP\"" and miss a plain
  // comparison. The number 1 becomes "1" and an object becomes compact JSON such as {"web":1}.
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
constexpr std::string_view kTickets = "/api/v1/customer-service/tickets";

// The base fixture creates a new database server for each test, so exact counts such as one ticket
// hold whatever other tests wrote.
class PostgresModeTest : public DatabaseModeTest {
 protected:
  // The values are pasted in without JSON escaping, so arguments must not contain quotes or
  // backslashes.
  static std::string message(std::string_view user, std::string_view id, std::string_view text) {
    return R"({"channel":"web","open_id":")" + std::string(user) + R"(","message_id":")" +
           std::string(id) + R"(","content":")" + std::string(text) + R"("})";
  }

  // Unparsable or non-object bodies come back as an empty object. Indexing a missing key then
  // yields null, which text() turns into "null", so an equality check fails with a readable value.
  static boost::json::object body(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }

  // Polls `path` until it answers `status` or `timeout` passes.
  static bool waitStatus(uint16_t port, std::string_view path, int status, Millis timeout) {
    // The deadline is tested only before each request, so one already in flight can run past it. A
    // missing answer counts as not yet, like a wrong status.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto r = roundTrip(port, "GET", path);
      if (r && r->status == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(PostgresModeTest, HandoffTicketReachesTheTicketAndStatisticsAPIs) {
  auto srv = ServerProcess::Start(env());
  ASSERT_TRUE(srv);

  auto health = roundTrip(srv->port(), "GET", "/actuator/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  // body() returns a temporary, so the value must be copied out with plain auto; a reference would
  // dangle after this statement.
  auto checks = body(*health)["checks"];
  ASSERT_TRUE(checks.is_array()) << health->body;
  ASSERT_EQ(checks.as_array().size(), 1u);
  EXPECT_EQ(text(checks.as_array()[0].as_object().at("name")), "postgres");
  EXPECT_EQ(text(checks.as_array()[0].as_object().at("status")), "UP");

  auto turn = roundTrip(srv->port(), "POST", kWebhook, message("u1", "m1", "我要退款"));
  ASSERT_TRUE(turn);
  ASSERT_EQ(turn->status, 200) << turn->body;
  const std::string ticket_id(body(*turn)["ticket_id"].as_string());
  const std::string session_id(body(*turn)["session_id"].as_string());
  // A UUID in text form has 32 hex digits and 4 hyphens, hence 36.
  EXPECT_EQ(session_id.size(), 36u) << "database-assigned UUID: " << session_id;
  // rfind with position 0 can only match at the start, which makes this a prefix test: the ticket
  // id is the session id, a hyphen and a suffix.
  EXPECT_EQ(ticket_id.rfind(session_id + "-", 0), 0u) << ticket_id;

  auto list = roundTrip(srv->port(), "GET", kTickets);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  auto items = body(*list)["items"].as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text(items[0].as_object().at("id")), ticket_id);
  EXPECT_EQ(text(items[0].as_object().at("status")), "open");

  auto assigned = roundTrip(srv->port(), "POST",
                            std::string(kTickets) + "/" + ticket_id + "/assign?agent_id=a1");
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->status, 200) << assigned->body;
  // A different agent asks for the ticket already assigned to a1, and the conflict shows that the
  // second move is refused.
  auto again = roundTrip(srv->port(), "POST",
                         std::string(kTickets) + "/" + ticket_id + "/assign?agent_id=a2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);

  auto stats = roundTrip(srv->port(), "GET", std::string(kTickets) + "/stats");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200);
  auto figures = body(*stats);
  EXPECT_EQ(text(figures["total_tickets"]), "1");
  // The ticket was assigned above and still counts as open in these figures.
  EXPECT_EQ(text(figures["open"]), "1");
  EXPECT_EQ(text(figures["by_channel"]), R"({"web":1})");

  // The move left its audit row, and the turn its own.
  std::string out;
  ASSERT_TRUE(
      pg_->Psql("SELECT action FROM cs_audit_logs WHERE object_type = 'ticket' ORDER BY "
                "created_at, action",
                &out));
  EXPECT_NE(out.find("assign"), std::string::npos) << out;

  srv->Signal(SIGTERM);
  EXPECT_EQ(srv->WaitExit(10s), 0);
}

TEST_F(PostgresModeTest, DuplicateDetectionSurvivesARestart) {
  const std::string msg = message("u2", "m-restart", "hello");
  {
    // The first process must have exited before the second starts, so that nothing held in its
    // memory can explain the duplicate answer; only the database spans both.
    auto srv = ServerProcess::Start(env());
    ASSERT_TRUE(srv);
    auto first = roundTrip(srv->port(), "POST", kWebhook, msg);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    // Without this check, a service that called every message a duplicate would pass.
    EXPECT_NE(text(body(*first)["reply"]), "duplicate message ignored");
    srv->Signal(SIGTERM);
    ASSERT_EQ(srv->WaitExit(10s), 0);
  }
  auto srv = ServerProcess::Start(env());
  ASSERT_TRUE(srv);
  auto again = roundTrip(srv->port(), "POST", kWebhook, msg);
  ASSERT_TRUE(again);
  // A duplicate is still answered 200; only the reply text tells it apart.
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(text(body(*again)["reply"]), "duplicate message ignored");
}

TEST_F(PostgresModeTest, DatabaseAwayAndBackWithoutRestart) {
  auto srv = ServerProcess::Start(env());
  ASSERT_TRUE(srv);
  // Seeing readiness at 200 first ties the later 503 to the stop.
  ASSERT_TRUE(waitStatus(srv->port(), "/actuator/health/ready", 200, 5s));

  ASSERT_TRUE(pg_->Stop());
  // Readiness reports the database down within about the check's deadline.
  const auto stopped = std::chrono::steady_clock::now();
  // Asked once rather than polled: the very first answer after the stop must already be 503.
  auto ready = roundTrip(srv->port(), "GET", "/actuator/health/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503) << ready->body;
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4s);
  EXPECT_NE(ready->body.find(R"("DOWN")"), std::string::npos) << ready->body;
  // Liveness stays at 200 with the database gone, unlike readiness.
  auto live = roundTrip(srv->port(), "GET", "/actuator/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);

  auto turn = roundTrip(srv->port(), "POST", kWebhook, message("u3", "m-away", "hello"));
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->status, 500);
  EXPECT_NE(turn->body.find("CS_SYS_5001"), std::string::npos) << turn->body;
  // With the database down, a ticket move is answered 409, while the webhook turn gets 500.
  auto move = roundTrip(srv->port(), "POST", std::string(kTickets) + "/x-1/assign?agent_id=a");
  ASSERT_TRUE(move);
  EXPECT_EQ(move->status, 409);

  ASSERT_TRUE(pg_->Start());
  // The service may need time to reconnect once the server is up, so readiness is polled before
  // the redelivery.
  EXPECT_TRUE(waitStatus(srv->port(), "/actuator/health/ready", 200, 10s));
  // The turn that failed left nothing behind: its redelivery is processed.
  auto retried = roundTrip(srv->port(), "POST", kWebhook, message("u3", "m-away", "hello"));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200) << retried->body;
  EXPECT_NE(text(body(*retried)["reply"]), "duplicate message ignored");
  EXPECT_TRUE(srv->Running());
}

TEST_F(PostgresModeTest, UnreachableDatabaseEndsTheStart) {
  Env e = env();
  // Index 1 is the DSN entry, which relies on the order of the list in env().
  e[1].second = "host=127.0.0.1 port=" + std::to_string(freePort()) + " user=postgres";
  e.emplace_back("TOLVANE_ADDR", "127.0.0.1:" + std::to_string(freePort()));
  const auto started = std::chrono::steady_clock::now();
  auto srv = ServerProcess::Launch(e);
  ASSERT_TRUE(srv);
  // The wait is longer than the limit checked next, so an exit after 12 seconds passes here and
  // fails only the time check.
  EXPECT_EQ(srv->WaitExit(15s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(srv->WaitForLog("build app failed", 1s));
}

TEST_F(PostgresModeTest, TwoInstancesStartTogetherOnAnEmptyDatabase) {
  Env e = env();
  // Launched without waiting for its log, so that its start can overlap with the second
  // instance's. The address goes into a copy, because b is started from e and must not receive it.
  auto a = ServerProcess::Launch([&] {
    Env x = e;
    x.emplace_back("TOLVANE_ADDR", "127.0.0.1:" + std::to_string(freePort()));
    return x;
  }());
  auto b = ServerProcess::Start(e);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->WaitForLog("tolvane listening", 15s)) << "first instance did not start";
  EXPECT_TRUE(a->Running());
  EXPECT_TRUE(b->Running());
  std::string out;
  // No exact count is expected, so adding a migration does not break the test.
  ASSERT_TRUE(pg_->Psql("SELECT count(*) FROM cs_schema_migrations", &out));
  EXPECT_NE(out.find_first_of("123456789"), std::string::npos) << out;
}

TEST_F(PostgresModeTest, TwoInstancesShareDeduplicationAndTicketMoves) {
  auto a = ServerProcess::Start(env());
  ASSERT_TRUE(a);
  auto b = ServerProcess::Start(env());
  ASSERT_TRUE(b);

  // The same delivery reaching both instances at once is processed once.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Each round has its own user and message id, such as u-both-3 and m-both-3, so no earlier
    // round can cause a duplicate.
    const std::string msg =
        message("u-both-" + std::to_string(i), "m-both-" + std::to_string(i), "hello");
    std::optional<HttpResponse> ra, rb;
    // A client key of its own per delivery, past the per-key rate limit.
    const std::string key = "X-Forwarded-For: 10.7.0." + std::to_string(i) + "\r\n";
    // Each thread writes its own optional, and both are read only after the joins, so no lock is
    // needed.
    std::thread ta([&] { ra = roundTrip(a->port(), "POST", kWebhook, msg, key); });
    std::thread tb([&] { rb = roundTrip(b->port(), "POST", kWebhook, msg, key); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra && rb);
    ASSERT_EQ(ra->status, 200) << ra->body;
    ASSERT_EQ(rb->status, 200) << rb->body;
    // A sum of 0 would mean both instances processed the message, and 2 that neither did.
    const int duplicates = (text(body(*ra)["reply"]) == "duplicate message ignored" ? 1 : 0) +
                           (text(body(*rb)["reply"]) == "duplicate message ignored" ? 1 : 0);
    EXPECT_EQ(duplicates, 1) << ra->body << " / " << rb->body;
  }

  // Concurrent assigns of one ticket through both instances: one winner.
  auto turn = roundTrip(a->port(), "POST", kWebhook, message("u-assign", "m-assign", "转人工"),
                        "X-Forwarded-For: 10.7.1.1\r\n");
  ASSERT_TRUE(turn);
  ASSERT_EQ(turn->status, 200) << turn->body;
  const std::string ticket_id(body(*turn)["ticket_id"].as_string());
  std::vector<std::thread> threads;
  std::atomic<int> won{0}, lost{0};
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while threads run. Odd values go through
    // a and even ones through b, eight requests each, with agents a0 to a15.
    threads.emplace_back([&, i] {
      auto r = roundTrip(
          (i % 2 ? a : b)->port(), "POST",
          std::string(kTickets) + "/" + ticket_id + "/assign?agent_id=a" + std::to_string(i));
      // Missing answers and other statuses raise neither counter, so 1 won and 15 lost also proves
      // that all 16 requests were answered as expected.
      if (r && r->status == 200) ++won;
      if (r && r->status == 409) ++lost;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 15);
}

}  // namespace
}  // namespace tolvane::e2e
