/*
 * Gives each PostgreSQL test a database of its own. SetUp connects to the server through admin_,
 * creates a uniquely named database, derives its DSN from the server's and opens db_ on it,
 * migrating it unless apply_migrations_ is off. Tests then work through db_, while admin_ watches
 * the server's activity from outside. TearDown goes in reverse: db_ closes first, then the
 * database is dropped through admin_, which goes last.
 */
#include "internal/store/postgres/testdb_test.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/store/postgres/migrate.h"

namespace tolvane::store::postgres::testing {

namespace {

// Within single quotes libpq reads a backslash as an escape, so both quote and backslash get one
// in front: it's becomes 'it\'s'.
std::string quoteConninfo(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The process id keeps parallel test processes apart and the counter the tests within one, as in
// tolvane_test_4321_1. Only lower-case letters, digits and underscores occur, so SetUp can put the
// name into SQL unquoted.
std::string uniqueDatabaseName() {
  static std::atomic<int> counter{0};
  return "tolvane_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

base::TimePoint AwaitTimer(const base::SimulatedClock& clock) {
  // 20000 polls 1 ms apart give a waiter at least 20 seconds of real time.
  for (int i = 0; i < 20000; ++i) {
    if (auto next = clock.NextTimer(); next != base::TimePoint::max()) return next;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "nobody waits on the clock";
  return base::TimePoint::max();
}

std::string MigrationDir() { return std::string(TOLVANE_SOURCE_DIR) + "/db/migration"; }

std::string ServerDSN() {
  const char* dsn = std::getenv("TOLVANE_TEST_POSTGRES_DSN");
  return dsn != nullptr ? dsn : "";
}

std::string DSNForDatabase(std::string_view dsn, std::string_view dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (opts == nullptr) {
    ADD_FAILURE() << "cannot parse the test DSN: " << (err != nullptr ? err : "out of memory");
    PQfreemem(err);
    return "";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // A null value marks an option the DSN did not give. The old dbname is left out so that the
    // one appended at the end is the only one.
    if (o->val == nullptr || std::string_view(o->keyword) == "dbname") continue;
    out += std::string(o->keyword) + "=" + quoteConninfo(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + quoteConninfo(dbname);
}

void PostgresTest::SetUp() {
  const std::string server = ServerDSN();
  if (server.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << "TOLVANE_TEST_POSTGRES_DSN is not set; run the tests through scripts/with-postgres";
    }
    GTEST_SKIP() << "no test database: TOLVANE_TEST_POSTGRES_DSN is not set "
                    "(make test starts a throwaway server)";
  }
  auto admin = DB::Open(Config{.DSN = server});
  ASSERT_TRUE(admin) << admin.error().Text();
  admin_ = std::move(*admin);

  // Set only once admin_ is open: TearDown takes an empty name to mean that there is nothing to
  // drop.
  dbname_ = uniqueDatabaseName();
  const domain::Context ctx;
  // A database left behind by an earlier process with the same id goes first.
  auto dropped = admin_->ExecScript(ctx, "DROP DATABASE IF EXISTS " + dbname_ + " WITH (FORCE)");
  ASSERT_TRUE(dropped) << dropped.error().Text();
  auto created = admin_->ExecScript(ctx, "CREATE DATABASE " + dbname_);
  ASSERT_TRUE(created) << created.error().Text();

  dsn_ = DSNForDatabase(server, dbname_);
  auto db = DB::Open(Config{.DSN = dsn_});
  ASSERT_TRUE(db) << db.error().Text();
  db_ = std::move(*db);
  if (apply_migrations_) {
    auto migrated = RunMigrations(db_.get(), MigrationDir());
    ASSERT_TRUE(migrated) << migrated.error().Text();
  }
}

// GoogleTest calls this after a failed or skipped SetUp too, so either pool may be null here.
// FORCE ends connections still open on the database, such as those of a pool from MustOpen.
void PostgresTest::TearDown() {
  if (db_) db_->Close();
  db_.reset();
  if (admin_ && !dbname_.empty()) {
    auto dropped = admin_->ExecScript(domain::Context().WithTimeout(std::chrono::seconds(30)),
                                      "DROP DATABASE IF EXISTS " + dbname_ + " WITH (FORCE)");
    EXPECT_TRUE(dropped) << dropped.error().Text();
  }
  admin_.reset();
}

// Polls 400 times, 25 ms apart, so for about 10 seconds. Asking through admin_ leaves db_'s
// connections alone, and the datname filter keeps out this query itself and tests running in other
// databases. The prefix is compared with left(), so % and _ in `sql` stand for themselves.
void PostgresTest::AwaitStatementRunning(std::string_view sql, std::string_view wait_event_type) {
  for (int i = 0; i < 400; ++i) {
    auto rows = admin_->Exec(domain::Context(),
                             "SELECT count(*) FROM pg_stat_activity WHERE "
                             "left(query, length($1)) = $1 AND state = 'active' AND "
                             "datname = $2 AND ($3 = '' OR wait_event_type = $3)",
                             {sql, dbname_, wait_event_type});
    ASSERT_TRUE(rows) << rows.error().Text();
    if (rows->Int(0, 0).value_or(0) > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  FAIL() << "not seen running on the server: " << sql;
}

Rows PostgresTest::MustExec(std::string_view sql, std::initializer_list<Param> params) {
  auto rows = db_->Exec(domain::Context(), sql, params);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().Text();
    return Rows();
  }
  return std::move(*rows);
}

std::unique_ptr<DB> PostgresTest::MustOpen(Config cfg, base::Clock& clock) {
  // The caller's DSN is replaced; the rest of `cfg`, such as pool limits, is kept.
  cfg.DSN = dsn_;
  auto db = DB::Open(cfg, clock);
  if (!db) {
    ADD_FAILURE() << "open " << dbname_ << ": " << db.error().Text();
    return nullptr;
  }
  return std::move(*db);
}

}  // namespace tolvane::store::postgres::testing
