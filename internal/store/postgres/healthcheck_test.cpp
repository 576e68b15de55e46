/*
 * Checks DBChecker without a pool, through an outage of a real database, and beside a pool with no
 * connection to spare. The outage is made on the server through admin_, while one checker is asked
 * before, during and after it. The busy pool is staged with a holder thread and a simulated clock,
 * so the order of events does not hang on real time.
 */
#include "internal/store/postgres/healthcheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

using domain::Context;

TEST(PostgresHealth, WithoutAPoolIsDown) {
  DBChecker checker(nullptr);
  EXPECT_EQ(checker.Name(), "postgres");
  auto checked = checker.Check(Context());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "postgres db is nil");
}

class PostgresHealthCheck : public testing::PostgresTest {
 protected:
  // Ends every connection to the test's database and waits until they are gone.
  void DropAllConnections() {
    // pg_terminate_backend only signals a session, which may show up for a moment longer, so the
    // query repeats until it finds none. 200 passes with 50 ms between them give up after about 10
    // seconds.
    for (int i = 0; i < 200; ++i) {
      auto rows = admin_->Exec(Context(),
                               "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                               "WHERE datname = $1",
                               {dbname_});
      ASSERT_TRUE(rows) << rows.error().Text();
      if (rows->Int(0, 0).value_or(-1) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "connections to " << dbname_ << " remain";
  }
};

TEST_F(PostgresHealthCheck, FollowsTheDatabaseDownAndBackUp) {
  DBChecker checker(db_.get());
  auto check = [&] { return checker.Check(Context().WithTimeout(std::chrono::seconds(2))); };
  auto up = check();
  EXPECT_TRUE(up) << up.error().Text();

  // New connections are refused before the old ones are ended; in the other order a client could
  // reconnect in between and the check might still succeed.
  ASSERT_TRUE(
      admin_->ExecScript(Context(), "ALTER DATABASE " + dbname_ + " WITH ALLOW_CONNECTIONS false"));
  DropAllConnections();
  auto down = check();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Text().find("is not currently accepting connections"), std::string::npos)
      << down.error().Text();

  ASSERT_TRUE(
      admin_->ExecScript(Context(), "ALTER DATABASE " + dbname_ + " WITH ALLOW_CONNECTIONS true"));
  // The checker that saw the outage is asked again, so recovery must not need a new one.
  auto back = check();
  EXPECT_TRUE(back) << back.error().Text();
}

TEST_F(PostgresHealthCheck, StaysUpWhileEveryPoolConnectionIsBusy) {
  auto pool = MustOpen(Config{.DSN = "", .MaxOpenConns = 1});
  ASSERT_TRUE(pool);
  DBChecker checker(pool.get());

  // The pool's only connection stays taken until the checks are done.
  std::promise<void> taken, done;
  // WithConnection keeps the connection until its callback returns, so the callback blocks on a
  // thread of its own while the test goes on.
  std::thread holder([&] {
    auto held = pool->WithConnection(Context(), [&](const Context&) -> domain::Result<> {
      taken.set_value();
      done.get_future().wait();
      return domain::Ok();
    });
    EXPECT_TRUE(held) << held.error().Text();
  });
  taken.get_future().wait();

  // A statement on the pool has to wait for the connection...
  base::SimulatedClock clock;
  auto queued = std::async(std::launch::async, [&] {
    return pool->Ping(Context(clock).WithTimeout(std::chrono::milliseconds(300)));
  });
  // The ping must have its timer on the simulated clock before Advance moves it; a deadline set
  // afterwards would count from the later time and never pass.
  ASSERT_NE(testing::AwaitTimer(clock), base::TimePoint::max());
  // ...the health check does not, twice over (the second reuses its connection).
  for (int i = 0; i < 2; ++i) {
    auto up = checker.Check(Context().WithTimeout(std::chrono::seconds(2)));
    EXPECT_TRUE(up) << up.error().Text();
  }
  // Reaches the ping's 300 ms deadline exactly. The timeout proves that the pool was busy during
  // both checks.
  clock.Advance(std::chrono::milliseconds(300));
  auto timed_out = queued.get();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(domain::ErrorCode::kDeadlineExceeded));
  // Released only after the ping has ended, since a freed connection could let it succeed.
  done.set_value();
  holder.join();
}

}  // namespace
}  // namespace tolvane::store::postgres
