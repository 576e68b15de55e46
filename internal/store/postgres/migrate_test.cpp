/*
 * Exercises the migration runner on an empty database with files written by the tests, and then
 * the shipped schema with statements like those of the stores. The migration fixture keeps its
 * base class from applying the shipped files and owns a temporary directory. Its helpers read back
 * which versions were recorded, which tables exist, in what order files ran and whether an
 * advisory lock is left. A file meant to fail or to be passed over holds a division by zero, so
 * running it shows up as an error.
 */
#include "internal/store/postgres/migrate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

using domain::Context;
using domain::ErrorCode;

namespace fs = std::filesystem;

// Starts from an empty database and a migration directory of its own.
class PostgresMigrate : public testing::PostgresTest {
 protected:
  // This has to happen in the constructor, which GoogleTest runs before SetUp, where the base
  // class would otherwise apply the shipped schema.
  PostgresMigrate() { apply_migrations_ = false; }

  void SetUp() override {
    PostgresTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "tolvane-migrate-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp stopped before the directory was made, and then there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
    PostgresTest::TearDown();
  }

  // Replaces a file of the same name, which tests use to change a migration between two runs. The
  // temporary stream is closed at the end of the statement, so the text is on disk before a run
  // reads it.
  void Write(const std::string& name, const std::string& sql) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << sql;
  }

  // Applied versions with their time stamps, in version order.
  std::vector<std::string> Applied() {
    std::vector<std::string> out;
    // With the time stamp in each entry, comparing two snapshots also catches a row that was
    // deleted and written again.
    auto rows = MustExec(
        "SELECT version || ' ' || applied_at::text FROM cs_schema_migrations ORDER BY version");
    for (int i = 0; i < rows.Count(); ++i) out.emplace_back(rows.Text(i, 0));
    return out;
  }
  std::vector<std::string> Versions() {
    std::vector<std::string> out;
    auto rows = MustExec("SELECT version FROM cs_schema_migrations ORDER BY version");
    for (int i = 0; i < rows.Count(); ++i) out.emplace_back(rows.Text(i, 0));
    return out;
  }
  std::vector<std::string> Tables() {
    std::vector<std::string> out;
    auto rows = MustExec(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
        "ORDER BY table_name");
    for (int i = 0; i < rows.Count(); ++i) out.emplace_back(rows.Text(i, 0));
    return out;
  }
  std::vector<std::string> RunLog() {
    std::vector<std::string> out;
    // n is a serial column, so this is the order in which the files ran, whatever their names are.
    auto rows = MustExec("SELECT file FROM run_log ORDER BY n");
    for (int i = 0; i < rows.Count(); ++i) out.emplace_back(rows.Text(i, 0));
    return out;
  }
  int64_t AdvisoryLocksHeld() {
    // pg_locks covers the whole server, so the count is narrowed to the test's own database.
    auto rows = admin_->Exec(Context(),
                             "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                             "database = (SELECT oid FROM pg_database WHERE datname = $1)",
                             {dbname_});
    EXPECT_TRUE(rows) << rows.error().Text();
    // A failed query gives -1, which cannot pass for "no locks held".
    return rows ? rows->Int(0, 0).value_or(-1) : -1;
  }

  fs::path dir_;
};

// A statement that notes in run_log that its file ran. The name goes into the SQL as it stands, so
// it must not contain a single quote.
std::string logs(const std::string& file) {
  return "INSERT INTO run_log(file) VALUES ('" + file + "');";
}

TEST_F(PostgresMigrate, AppliesTheUpFilesInByteOrderOfTheirNames) {
  // ".up.sql" sorts first ('.' < '0') and has the empty version.
  Write(".up.sql", "CREATE TABLE run_log (n serial PRIMARY KEY, file text NOT NULL);" + logs(""));
  Write("001_init.up.sql", logs("001_init"));
  Write("001_init.down.sql", "SELECT 1/0;");
  Write("002_tickets.up.sql", logs("002_tickets"));
  // Digits are compared as bytes, not as numbers: 10_b runs before 2_a because '1' sorts before
  // '2'.
  Write("10_b.up.sql", logs("10_b"));
  Write("2_a.up.sql", logs("2_a"));
  Write("2_B.up.sql", logs("2_B"));  // 'B' < 'a' in bytes, whatever the locale says
  Write("README", "SELECT 1/0;");
  Write("x.up.sq", "SELECT 1/0;");
  // The name matches the suffix, but a directory is no regular file and must be left out of the
  // list.
  fs::create_directory(dir_ / "003_x.up.sql");

  auto migrated = RunMigrations(db_.get(), dir_.string());
  ASSERT_TRUE(migrated) << migrated.error().Text();
  EXPECT_EQ(RunLog(),
            (std::vector<std::string>{"", "001_init", "002_tickets", "10_b", "2_B", "2_a"}));
  // A version is the file name without its seven-byte suffix: 001_init.up.sql becomes 001_init,
  // and .up.sql becomes the empty string.
  EXPECT_EQ(Versions(),
            (std::vector<std::string>{"", "001_init", "002_tickets", "10_b", "2_B", "2_a"}));
  // A session-level advisory lock outlives the transactions, so zero here shows that the run
  // unlocked it.
  EXPECT_EQ(AdvisoryLocksHeld(), 0);
}

TEST_F(PostgresMigrate, RunningAgainAppliesNothing) {
  Write("001_init.up.sql",
        "CREATE TABLE run_log (n serial PRIMARY KEY, file text);" + logs("001_init"));
  Write("002_more.up.sql", logs("002_more"));
  ASSERT_TRUE(RunMigrations(db_.get(), dir_.string()));
  const auto applied = Applied();
  ASSERT_EQ(applied.size(), 2u);

  // An applied file is never run again, even when its text changed.
  Write("002_more.up.sql", "SELECT 1/0;");
  auto again = RunMigrations(db_.get(), dir_.string());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Applied(), applied);
  EXPECT_EQ(RunLog(), (std::vector<std::string>{"001_init", "002_more"}));
}

TEST_F(PostgresMigrate, AFailingFileLeavesNoTraceAndStopsTheRun) {
  Write("001_init.up.sql", "CREATE TABLE first_table ();");
  // The table is created before the failing statement, so its absence afterwards shows that the
  // whole file was rolled back.
  Write("002_tickets.up.sql", "CREATE TABLE second_table (); SELECT 1/0;");
  Write("003_later.up.sql", "CREATE TABLE third_table ();");

  auto failed = RunMigrations(db_.get(), dir_.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "apply migration 002_tickets.up.sql: ERROR:  division by zero");
  EXPECT_EQ(Versions(), (std::vector<std::string>{"001_init"}));
  // first_table stays because its file was committed in its own transaction, and third_table is
  // missing because the run stopped at the failure.
  EXPECT_EQ(Tables(), (std::vector<std::string>{"cs_schema_migrations", "first_table"}));
  EXPECT_EQ(AdvisoryLocksHeld(), 0) << "the run's lock is released on failure";

  // Fixed, the rest applies on the next start.
  Write("002_tickets.up.sql", "CREATE TABLE second_table ();");
  // The retry skips 001_init, which is recorded. Running it again would fail, since first_table
  // exists.
  auto fixed = RunMigrations(db_.get(), dir_.string());
  ASSERT_TRUE(fixed) << fixed.error().Text();
  EXPECT_EQ(Versions(), (std::vector<std::string>{"001_init", "002_tickets", "003_later"}));
}

TEST_F(PostgresMigrate, AVersionRecordedMeanwhileFailsTheRun) {
  Write("001_init.up.sql", "CREATE TABLE first_table ();");
  // The file records its own version, as a second process would have.
  Write("002_self.up.sql",
        "CREATE TABLE second_table (); INSERT INTO cs_schema_migrations(version) VALUES "
        "('002_self');");
  // The lookup finds 002_self unrecorded, then the file inserts it, and the runner's own insert in
  // the same transaction violates the primary key.
  auto failed = RunMigrations(db_.get(), dir_.string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorCode::kConflict)) << failed.error().Text();
  // rfind with position 0 tests for a prefix. The text has no "apply migration" in front, because
  // only errors from a file's own statements get it.
  EXPECT_EQ(failed.error().Text().rfind("ERROR:  duplicate key value", 0), 0u)
      << "returned as the database wrote it: " << failed.error().Text();
  // The rollback removes the row written by the file itself, together with second_table.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"001_init"}));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"cs_schema_migrations", "first_table"}));
}

TEST_F(PostgresMigrate, AnEmptyDirectoryOnlyCreatesTheBookkeepingTable) {
  // The bookkeeping table is created before the loop over the files, so an empty list still leaves
  // it behind.
  ASSERT_TRUE(RunMigrations(db_.get(), dir_.string()));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"cs_schema_migrations"}));
  EXPECT_TRUE(Versions().empty());
}

TEST_F(PostgresMigrate, AMissingDirectoryFailsBeforeTheDatabaseIsTouched) {
  const std::string missing = (dir_ / "nope").string();
  auto failed = RunMigrations(db_.get(), missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "open " + missing + ": No such file or directory");
  // The directory is listed before a connection is taken, so not even the bookkeeping table
  // exists.
  EXPECT_TRUE(Tables().empty());

  auto empty = RunMigrations(db_.get(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "migration dir is required");
  EXPECT_TRUE(Tables().empty());
}

TEST(PostgresMigrateArgs, RefusesAMissingPool) {
  // The pool is tested before the directory is read, so this path need not exist.
  auto failed = RunMigrations(nullptr, "db/migration");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "db is nil");
}

TEST_F(PostgresMigrate, TwoProcessesStartingTogetherBothSucceed) {
  // The first file takes a while, so that the two runs overlap.
  Write("001_init.up.sql", "SELECT pg_sleep(0.5); CREATE TABLE first_table ();");
  Write("002_more.up.sql", "CREATE TABLE second_table ();");
  // Two pools stand in for two processes: advisory locks exclude each other between server
  // sessions, and each run gets a session of its own.
  auto a = MustOpen(Config{});
  auto b = MustOpen(Config{});
  ASSERT_TRUE(a && b);
  std::promise<void> go;
  // A shared future lets one promise release both threads at once.
  std::shared_future<void> start = go.get_future().share();
  auto run = [&](DB* db) {
    start.wait();
    return RunMigrations(db, dir_.string());
  };
  auto first = std::async(std::launch::async, run, a.get());
  auto second = std::async(std::launch::async, run, b.get());
  go.set_value();
  auto r1 = first.get();
  auto r2 = second.get();
  // The run that gets the lock second waits, then finds both versions recorded. If it ran 001_init
  // again, CREATE TABLE would fail.
  EXPECT_TRUE(r1) << r1.error().Text();
  EXPECT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(Versions(), (std::vector<std::string>{"001_init", "002_more"}));
  EXPECT_EQ(AdvisoryLocksHeld(), 0);
}

// The shipped schema (applied by the fixture) serves the stores' statements.
class PostgresSchema : public testing::PostgresTest {};

TEST_F(PostgresSchema, SessionsGetDatabaseIdsAndOneOpenSessionPerUser) {
  auto created = MustExec(
      "INSERT INTO cs_sessions(channel, open_id, status, turn_count, last_message_at) "
      "VALUES ('web','u1','idle',0,$1) RETURNING id::text, status, turn_count, created_at, "
      "updated_at",
      {TimeParam(domain::Instant::FromUnix(1797743823, 0))});
  ASSERT_EQ(created.Count(), 1);
  const std::string id(created.Text(0, 0));
  // A UUID in text form has 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(created.Time(0, 3)) << "created_at has a default";
  EXPECT_TRUE(created.Time(0, 4)) << "updated_at has a default";

  // Uses Exec rather than MustExec because the insert is expected to fail. It names no status and
  // still collides, so the column's default counts as open.
  auto second = db_->Exec(Context(),
                          "INSERT INTO cs_sessions(channel, open_id, last_message_at) "
                          "VALUES ('web','u1',NOW())");
  ASSERT_FALSE(second) << "two open sessions of one user";
  EXPECT_TRUE(second.error().Is(ErrorCode::kConflict));

  // The same user on another channel is a different pair and may have an open session too.
  MustExec("INSERT INTO cs_sessions(channel, open_id, last_message_at) VALUES ('app','u1',NOW())");
  // Closing the first session takes it out of the unique index, which makes room for the next
  // insert.
  MustExec("UPDATE cs_sessions SET status = 'closed' WHERE id = $1::uuid", {id});
  MustExec("INSERT INTO cs_sessions(channel, open_id, last_message_at) VALUES ('web','u1',NOW())");
  // The three are the closed web session, the app session and the new web session; the refused
  // insert left no row.
  EXPECT_EQ(MustExec("SELECT count(*) FROM cs_sessions").Int(0, 0).value_or(0), 3);
}

TEST_F(PostgresSchema, DedupTicketAndAuditRowsTakeTheSystemsIds) {
  const std::string session =
      std::string(MustExec("INSERT INTO cs_sessions(channel, open_id, last_message_at) "
                           "VALUES ('web','u1',NOW()) RETURNING id::text")
                      .Text(0, 0));
  auto first = MustExec(
      "INSERT INTO cs_message_dedup(channel, message_id, session_id) "
      "VALUES ($1,$2,NULLIF($3,'')::uuid) ON CONFLICT DO NOTHING",
      {"web", "m-1", session});
  EXPECT_EQ(first.Affected(), 1);
  // The repeat carries no session id, yet it is skipped like any other, since only channel and
  // message id decide.
  auto again = MustExec(
      "INSERT INTO cs_message_dedup(channel, message_id, session_id) "
      "VALUES ($1,$2,NULLIF($3,'')::uuid) ON CONFLICT DO NOTHING",
      {"web", "m-1", ""});
  EXPECT_EQ(again.Affected(), 0);
  auto unknown_session = MustExec(
      "INSERT INTO cs_message_dedup(channel, message_id, session_id) VALUES ($1,$2,$3::uuid)",
      {"web", "m-2", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(unknown_session.Affected(), 1) << "no other constraint refuses a pair";

  // The id is the session's UUID, a hyphen and a time in nanoseconds, 36 + 1 + 19 = 56 characters,
  // so the id column cannot be of type uuid.
  const std::string ticket = session + "-1797743823000000000";
  // Empty strings become NULL for user_id, assigned_to and resolution, while handoff_reason keeps
  // its empty string. The snapshot is passed as nullopt because an empty string is not valid JSON.
  MustExec(
      "INSERT INTO cs_tickets(id, session_id, user_id, priority, status, handoff_reason, "
      "assigned_to, context_snapshot, resolution, created_at, resolved_at, updated_at) VALUES "
      "($1,$2::uuid,NULLIF($3,''),$4,$5,$6,NULLIF($7,''),$8::jsonb,NULLIF($9,''),$10,$11,$12)",
      {ticket, session, "", "P1", "open", "", "", std::nullopt, "", "2026-12-20T05:17:03Z",
       std::nullopt, "2026-12-20T05:17:03Z"});
  auto read = MustExec(
      "SELECT id::text, COALESCE(user_id,''), context_snapshot, resolved_at FROM cs_tickets "
      "WHERE id = $1",
      {ticket});
  ASSERT_EQ(read.Count(), 1);
  EXPECT_EQ(read.Text(0, 0), ticket);
  EXPECT_TRUE(read.IsNull(0, 2));
  EXPECT_TRUE(read.IsNull(0, 3));

  MustExec(
      "INSERT INTO cs_audit_logs(id, tenant_id, object_type, object_id, action, before_state, "
      "after_state, actor_id, source_ip, created_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, "
      "$7::jsonb, $8, NULLIF($9,''), $10)",
      {"wf-1797743823000000001", "default", "ticket", ticket, "assign", "{}",
       "{\"status\":\"assigned\"}", "agent-7", "[::1]", "2026-12-20T05:17:03Z"});
  // The brackets come back unchanged, so the column holds plain text; a network address type would
  // not keep them.
  EXPECT_EQ(MustExec("SELECT source_ip FROM cs_audit_logs").Text(0, 0), "[::1]");
}

}  // namespace
}  // namespace tolvane::store::postgres
