// A shutdown in database mode whose drain runs out of time: a turn waiting on a
// session row that another session has locked must not commit after the
// process has gone. The turn is rolled back, the process exits with status 1,
// and the channel's redelivery of the message is processed as new.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/pgserver.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";

std::string message(std::string_view user, std::string_view id, std::string_view text) {
  return R"({"channel":"web","open_id":")" + std::string(user) + R"(","message_id":")" +
         std::string(id) + R"(","content":")" + std::string(text) + R"("})";
}

boost::json::object body(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

class PostgresShutdownTest : public DatabaseModeTest {
 protected:
  // Polls `sql` until it answers `want` or `timeout` passes.
  bool waitFor(const std::string& sql, std::string_view want, Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (scalar(sql) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(PostgresShutdownTest, ATurnCutOffByTheShutdownDeadlineIsRolledBack) {
  auto srv = ServerProcess::Start(env());
  ASSERT_TRUE(srv);
  auto first = roundTrip(srv->port(), "POST", kWebhook, message("u-locked", "m-first", "hello"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string audits_before = scalar("SELECT count(*) FROM cs_audit_logs");

  // Another session locks the user's session row and keeps its transaction
  // open; the next turn's last round trip (ticket, session save, audit row,
  // COMMIT) then waits on that lock.
  auto locker = pg_->OpenSession();
  ASSERT_TRUE(locker);
  ASSERT_TRUE(
      locker->Send("BEGIN; SELECT id FROM cs_sessions WHERE open_id = 'u-locked' FOR UPDATE;"));
  ASSERT_TRUE(
      waitFor("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction' "
              "AND query LIKE '%FOR UPDATE%'",
              "1", 10s));

  const std::string handoff = message("u-locked", "m-locked", "我要退款");
  std::optional<HttpResponse> blocked;
  std::thread client([&] {
    auto conn = Conn::Dial(srv->port());
    if (conn && conn->Send(rawRequest("POST", kWebhook, handoff))) {
      blocked = conn->ReadResponse(30s);
    }
  });
  ASSERT_TRUE(
      waitFor("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
              "query LIKE 'UPDATE cs_sessions%'",
              "1", 10s))
      << "the turn does not wait on the locked row";

  srv->Signal(SIGTERM);
  EXPECT_EQ(srv->WaitExit(30s), 1);
  auto failed = srv->WaitForLog("graceful shutdown failed", 1s);
  EXPECT_TRUE(failed);
  client.join();
  if (blocked) {
    EXPECT_NE(blocked->status, 200) << "answered although it was cut off";
  }

  // The lock goes; a turn still alive on the server would commit now. Once
  // no backend but psql's own is left, nothing more can happen.
  locker.reset();
  EXPECT_TRUE(
      waitFor("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client "
              "backend' AND pid <> pg_backend_pid()",
              "0", 10s));
  EXPECT_EQ(scalar("SELECT count(*) FROM cs_tickets"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM cs_message_dedup WHERE message_id = 'm-locked'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM cs_audit_logs"), audits_before);

  // The channel's redelivery reaches a new instance and is processed.
  auto next = ServerProcess::Start(env());
  ASSERT_TRUE(next);
  auto again = roundTrip(next->port(), "POST", kWebhook, handoff);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  auto answer = body(*again);
  EXPECT_NE(answer["reply"], "duplicate message ignored") << again->body;
  EXPECT_EQ(answer["handoff"], true) << again->body;
  EXPECT_EQ(scalar("SELECT count(*) FROM cs_tickets"), "1");
}

}  // namespace
}  // namespace tolvane::e2e
