/*
 * Exercises the connection pool `DB`: opening, single statements, transactions, held connections,
 * waiting in line for a connection, cancelling and closing. The opening tests talk to loopback
 * sockets of their own, while the others use the PostgresDB fixture, where `db_` or an extra pool
 * from MustOpen is under test and `admin_` looks at its sessions from outside through
 * pg_stat_activity. Tests about time run the blocking call on a second thread, wait until it is
 * seen to be waiting, and only then advance a simulated clock or cancel. Reversing that order
 * could let the call start after the event meant to end it. Where a test must meet the same server
 * session again, it opens a pool of one connection.
 */
#include "internal/store/postgres/db.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

using testing::AwaitTimer;

using domain::Context;
using domain::ErrorCode;
using domain::Instant;
using domain::Ok;
using domain::Result;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// A loopback TCP socket on a free port, listening or not; closed at the end.
class LoopbackSocket {
 public:
  // Binds with the port left at zero, so the kernel picks a free one, and getsockname then reads
  // back which one it was. The socket stays bound for the object's lifetime, so no other process
  // can take the port while a test counts on how it behaves.
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: the port is known only after bind, and listen comes in between only when
    // asked for. The first call that fails stops the chain and is recorded as a test failure.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listening && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot set up a loopback socket";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PostgresOpen, RefusesAnEmptyDSN) {
  auto db = DB::Open(Config{});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "dsn is required");
}

TEST(PostgresOpen, ReturnsTheClientErrorWhenTheServerCannotBeReached) {
  // Bound but not listening: connections are refused at once.
  LoopbackSocket closed_port(false);
  const auto start = SteadyClock::now();
  // Port() stays reserved by `closed_port` during the attempt, so nothing else can start listening
  // there and turn the refusal into a handshake.
  auto db = DB::Open(Config{.DSN = "host=127.0.0.1 port=" + std::to_string(closed_port.Port()) +
                                   " user=nobody dbname=nothing"});
  ASSERT_FALSE(db);
  const std::string& text = db.error().Text();
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  // libpq ends its connection messages with a newline; the error text must come without it.
  EXPECT_NE(text.back(), '\n');
  // Real time is measured here: a refusal has to be reported as it happens, not after the start-up
  // limit of five seconds that the next test checks.
  EXPECT_LT(SteadyClock::now() - start, seconds(5));

  // This string never leads to a connection attempt, because libpq already fails to parse it as
  // key=value pairs. Its own message must reach the caller.
  auto malformed = DB::Open(Config{.DSN = "this is no dsn"});
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().Text().find("connection info string"), std::string::npos)
      << malformed.error().Text();
}

TEST(PostgresOpen, GivesUpAfterFiveSecondsOnASilentServer) {
  // Listening, so the handshake completes, but never answering.
  LoopbackSocket silent(true);
  // The limit is measured on this clock, so the test takes no real five seconds. The clock moves
  // only through Advance.
  base::SimulatedClock clock;
  const base::TimePoint start = clock.Now();
  // Open blocks until the clock moves, so it needs a thread of its own. The lambda refers to
  // `silent` and `clock`, which are declared earlier and so outlive the future.
  auto opening = std::async(std::launch::async, [&] {
    return DB::Open(Config{.DSN = "host=127.0.0.1 port=" + std::to_string(silent.Port())}, clock);
  });
  // Waiting for the timer first makes sure that Open has already fixed its deadline. If the clock
  // were advanced before that, the five seconds would count from the later time and nothing would
  // end the wait.
  EXPECT_EQ(AwaitTimer(clock), start + seconds(5)) << "the start-up wait ends 5 s on";
  clock.Advance(seconds(5));
  auto db = opening.get();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrorCode::kDeadlineExceeded)) << db.error().Text();
}

// Adds helpers that look at server sessions. Each pooled connection has a backend process of its
// own, so comparing process ids shows whether two statements used the same connection.
class PostgresDB : public testing::PostgresTest {
 protected:
  // Returns the process id of the backend that served this one query. With a pool of several
  // connections, another call may be served by another backend. A failure is recorded and gives 0,
  // which is no backend's id.
  int64_t BackendPid(DB& db, const Context& ctx = Context()) {
    auto rows = db.Exec(ctx, "SELECT pg_backend_pid()");
    if (!rows) {
      ADD_FAILURE() << rows.error().Text();
      return 0;
    }
    return rows->Int(0, 0).value_or(0);
  }

  // Waits (bounded) until no backend runs a statement whose text is `sql`.
  void AwaitStatementGone(std::string_view sql) {
    // Up to 200 looks with 50 ms between them, so about ten seconds. That is well under the 60 s
    // sleeps the tests wait for, so a statement that disappears in time was stopped and did not
    // simply finish.
    for (int i = 0; i < 200; ++i) {
      // The state has to be part of the condition: pg_stat_activity goes on showing the last
      // statement of a backend that has become idle, so the text alone would match long after the
      // statement ended.
      auto rows = admin_->Exec(Context(),
                               "SELECT count(*) FROM pg_stat_activity WHERE query = $1 AND "
                               "state = 'active' AND datname = $2",
                               {sql, dbname_});
      ASSERT_TRUE(rows) << rows.error().Text();
      // A count that cannot be read becomes -1, which is not taken for zero, so the loop goes on.
      if (rows->Int(0, 0).value_or(-1) == 0) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    FAIL() << "still running on the server: " << sql;
  }

  // Waits (bounded) until the backend `pid` has exited.
  void AwaitBackendGone(int64_t pid) {
    const std::string text = std::to_string(pid);
    for (int i = 0; i < 200; ++i) {
      auto rows =
          admin_->Exec(Context(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {text});
      ASSERT_TRUE(rows) << rows.error().Text();
      // No condition on the state here, unlike in AwaitStatementGone: the row must be gone
      // altogether, since an idle backend still has its connection.
      if (rows->Int(0, 0).value_or(-1) == 0) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    FAIL() << "backend " << pid << " did not exit";
  }

  // Counts idle connections as well as busy ones. The backend type leaves out server processes
  // such as autovacuum workers, which may also be attached to the database and would make the
  // number vary. Returns -1 after a failure, which no expected count equals.
  int64_t ConnectionsToTestDatabase() {
    auto rows = admin_->Exec(Context(),
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                             "backend_type = 'client backend'",
                             {dbname_});
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? rows->Int(0, 0).value_or(-1) : -1;
  }
};

// Sends each value as text with a cast in the SQL and reads it back through the typed getters.
// Most defaults given to value_or differ from the expected value, so that a getter that fails
// cannot pass for one that returned the right answer.
TEST_F(PostgresDB, ParametersNullsAndColumnTypesRoundTrip) {
  const Instant t = Instant::FromUnix(1797740197, 123456789, 8 * 3600);
  const std::string when = TimeParam(t);
  // The second parameter is used twice: once as a column, to see how a NULL is read back, and once
  // under IS NULL, to see that the server got a real NULL and not an empty string.
  auto rows = db_->Exec(
      Context(),
      "SELECT $1::text, $2::text, $3::timestamptz, $4::int8, $5::float8, "
      "$6::bool, $7::bool, $2::text IS NULL",
      {"héllo 'quoted'", std::nullopt, when, "-9223372036854775808", "0.125", "true", "false"});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Text(0, 0), "héllo 'quoted'");
  EXPECT_FALSE(rows->IsNull(0, 0));
  EXPECT_TRUE(rows->IsNull(0, 1));
  // A NULL reads as empty text, so only IsNull tells it apart from a string that is empty.
  EXPECT_EQ(rows->Text(0, 1), "");
  EXPECT_FALSE(rows->Int(0, 1)) << "a NULL is no integer";
  auto back = rows->Time(0, 2);
  ASSERT_TRUE(back) << back.error().Text();
  // The server keeps microseconds: 123456789 ns is 123456.789 µs, which is rounded to 123457 µs
  // and comes back as 123457000 ns.
  EXPECT_EQ(*back, Instant::FromUnix(1797740197, 123457000)) << "rounded to microseconds";
  // A timestamptz holds a moment and no offset, so the eight hours `t` was built with do not come
  // back.
  EXPECT_EQ(back->OffsetSeconds(), 0);
  // The smallest int64 has no positive counterpart, so a parser that reads the digits first and
  // negates afterwards would overflow on it.
  EXPECT_EQ(rows->Int(0, 3).value_or(0), INT64_MIN);
  EXPECT_EQ(rows->Real(0, 4).value_or(0), 0.125);
  EXPECT_EQ(rows->Bool(0, 5).value_or(false), true);
  // The default is true here and false in the line above, in each case the opposite of what is
  // expected.
  EXPECT_EQ(rows->Bool(0, 6).value_or(true), false);
  EXPECT_EQ(rows->Bool(0, 7).value_or(false), true);
  EXPECT_FALSE(rows->Int(0, 0)) << "text is no integer";
  EXPECT_TRUE(rows->IsNull(1, 0)) << "rows past the end read as NULL";
}

TEST_F(PostgresDB, TimesParseInEverySessionZone) {
  struct Case {
    const char* zone;
    const char* literal;  // as written in that zone
    int64_t unix_seconds;
    int32_t nanos;
  };
  // The first three rows name the same second from different zones: 10:47:03 at +05:30 and
  // 01:47:03 at -03:30 are both 05:17:03 UTC. The others cover offsets with seconds, times before
  // 1970 and years BC. For Amsterdam, midnight UTC is -2208988800, and a local clock 1172 s ahead
  // gives -2208989972.
  static constexpr Case kCases[] = {
      {"UTC", "2026-12-20 05:17:03.5", 1797743823, 500000000},
      {"Asia/Kolkata", "2026-12-20 10:47:03", 1797743823, 0},       // +05:30
      {"America/St_Johns", "2026-12-20 01:47:03", 1797743823, 0},   // -03:30
      {"America/Los_Angeles", "1970-01-01 00:00:00", 8 * 3600, 0},  // -08
      {"Europe/Amsterdam", "1900-01-01 00:00:00", -2208989972, 0},  // +00:19:32 local mean time
      {"UTC", "0044-03-15 12:00:00 BC", -63517780800, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.literal);
    std::string shown;
    // Both statements must run in one transaction, since the zone is set for that transaction
    // only. On its own, the second statement would run without it, and the zone must not stay on
    // the pooled connection for the next case.
    auto r = db_->Run(Context(), [&](const Context& tx) -> Result<> {
      // The last argument of set_config makes the setting local to the transaction, as SET LOCAL
      // does. The function is used because SET itself takes no parameters.
      auto set = db_->Exec(tx, "SELECT set_config('TimeZone', $1, true)", {c.zone});
      if (!set) return domain::Fail(set.error());
      auto rows = db_->Exec(tx, "SELECT $1::timestamptz", {c.literal});
      if (!rows) return domain::Fail(rows.error());
      // Copied out before the text is parsed, so that the message after Run can show what the
      // server wrote even when Time fails.
      shown = std::string(rows->Text(0, 0));
      auto t = rows->Time(0, 0);
      if (!t) return domain::Fail(t.error());
      EXPECT_EQ(*t, Instant::FromUnix(c.unix_seconds, c.nanos)) << shown;
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().Text() << " (server wrote " << shown << ")";
  }
}

TEST_F(PostgresDB, ReportsAffectedRowsAndServerErrors) {
  MustExec("CREATE TABLE items (id int PRIMARY KEY, name text)");
  auto inserted = db_->Exec(Context(), "INSERT INTO items VALUES (1,'a'),(2,'b'),(3,NULL)", {});
  ASSERT_TRUE(inserted) << inserted.error().Text();
  // Rows 1, 2 and 3 now exist; the update below touches those with an id above 1, hence 2.
  EXPECT_EQ(inserted->Affected(), 3);
  auto updated = db_->Exec(Context(), "UPDATE items SET name = $1 WHERE id > $2", {"z", "1"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Affected(), 2);

  auto dup = db_->Exec(Context(), "INSERT INTO items VALUES ($1, $2)", {"1", "again"});
  ASSERT_FALSE(dup);
  // A unique violation has a code of its own, so callers can tell a duplicate from other server
  // errors; the missing table below stays kGeneric.
  EXPECT_TRUE(dup.error().Is(ErrorCode::kConflict));
  EXPECT_NE(dup.error().Text().find("duplicate key value violates unique constraint"),
            std::string::npos)
      << dup.error().Text();

  auto bad = db_->Exec(Context(), "SELECT * FROM no_such_table", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorCode::kGeneric));
  // The whole text is compared, so the line that libpq adds to point at the position in the
  // statement must not be part of it.
  EXPECT_EQ(bad.error().Text(), "ERROR:  relation \"no_such_table\" does not exist");

  auto script = db_->ExecScript(Context(), "INSERT INTO items VALUES (7,'x'); SELECT 1/0");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().Text(), "ERROR:  division by zero");
  EXPECT_EQ(MustExec("SELECT count(*) FROM items WHERE id = 7").Int(0, 0).value_or(-1), 0)
      << "a failing script runs as one implicit transaction";

  // The pool still works after the errors.
  EXPECT_EQ(MustExec("SELECT count(*) FROM items").Int(0, 0).value_or(-1), 3);
}

TEST_F(PostgresDB, CountsEveryFailedStatementWhateverCallRanIt) {
  const std::vector<Param> none;
  // Each closure returns whether its call succeeded. Defer gets a context without a transaction,
  // so it runs at once and its failure is already counted when it returns; inside a unit the
  // failure could come later.
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"Exec", [&] { return bool(db_->Exec(Context(), "SELECT * FROM no_such_table")); }},
      {"ExecList", [&] { return bool(db_->ExecList(Context(), "SELECT 1/0", none)); }},
      {"Defer", [&] { return bool(db_->Defer(Context(), "SELECT * FROM no_such_table")); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Read anew for each call, because the counter keeps growing over the life of the pool.
    const uint64_t before = db_->StatementErrors();
    EXPECT_FALSE(call());
    EXPECT_EQ(db_->StatementErrors(), before + 1);
  }
  const uint64_t before = db_->StatementErrors();
  ASSERT_TRUE(db_->ExecList(Context(), "SELECT 1", none));
  EXPECT_EQ(db_->StatementErrors(), before) << "a statement that ran is no failure";
}

TEST_F(PostgresDB, PreparesEachStatementOncePerConnection) {
  // Prepared statements belong to a session, so the limit of one connection makes all runs, and
  // the look at the catalogue, meet in the same session.
  auto one = MustOpen(Config{.DSN = "", .MaxOpenConns = 1});
  ASSERT_TRUE(one);
  constexpr std::string_view kSql = "SELECT $1::int + 1";
  // Three values with one text: the statement must be found again by its SQL, whatever parameters
  // come with it.
  for (const char* n : {"1", "2", "3"}) {
    auto rows = one->Exec(Context(), kSql, {n});
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->Int(0, 0).value_or(0), std::stoi(n) + 1);
  }
  // pg_prepared_statements shows the current session only, so the question has to go through
  // `one`. The condition on the text leaves out this query, which may be prepared as well.
  auto prepared = one->Exec(
      Context(), "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {kSql});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->Int(0, 0).value_or(-1), 1);
}

TEST_F(PostgresDB, UnnamedStatementsPrepareNothingAndKeepTheUnitWhole) {
  // As behind a transaction pooler: no statement outlives its own batch.
  auto pool = MustOpen(Config{.DSN = "", .MaxOpenConns = 1, .Prepared = false});
  ASSERT_TRUE(pool);
  MustExec("CREATE TABLE unnamed_t (k int PRIMARY KEY)");
  for (const char* n : {"1", "2"}) {
    auto rows = pool->Exec(Context(), "SELECT $1::int + 1", {n});
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->Int(0, 0).value_or(0), std::stoi(n) + 1);
  }
  // Queued statements, one failing in the middle of the pipeline: nothing
  // of the unit stays, and the connection serves the next one.
  auto failed = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    // Both of these inserts use key 1, so the second one violates the primary key. The third is
    // queued behind it, and the server skips what follows a failure in a pipeline.
    if (auto d = pool->Defer(tx, "INSERT INTO unnamed_t VALUES ($1::int)", {"1"}); !d) return d;
    if (auto d = pool->Defer(tx, "INSERT INTO unnamed_t VALUES ($1::int)", {"1"}); !d) return d;
    return pool->Defer(tx, "INSERT INTO unnamed_t VALUES ($1::int)", {"2"});
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorCode::kConflict)) << failed.error().Text();
  auto kept = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    return pool->Defer(tx, "INSERT INTO unnamed_t VALUES ($1::int)", {"3"});
  });
  ASSERT_TRUE(kept) << kept.error().Text();
  // string_agg joins all keys, so this one value shows both that 3 was committed and that neither
  // 1 nor 2 of the failed unit stayed.
  EXPECT_EQ(MustExec("SELECT string_agg(k::text, ',') FROM unnamed_t").Text(0, 0), "3");
  auto prepared = pool->Exec(Context(), "SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(prepared) << prepared.error().Text();
  // Zero covers the counting query too: it runs as an unnamed statement, which the view does not
  // list.
  EXPECT_EQ(prepared->Int(0, 0).value_or(-1), 0);
}

// PostgreSQL refuses to run a prepared statement whose result columns have changed type since it
// was prepared. Outside a transaction the statement alone can be prepared and sent again. Inside
// one the refusal has aborted the transaction, so the function has to run again from its start,
// and functions given to Run must bear that.
TEST_F(PostgresDB, AColumnTypeChangedUnderPreparedStatementsCostsOneMoreRun) {
  // One connection, so that every unit meets the statements it prepared.
  auto pool = MustOpen(Config{.DSN = "", .MaxOpenConns = 1});
  ASSERT_TRUE(pool);
  MustExec("CREATE TABLE replan_t (v int)");
  MustExec("INSERT INTO replan_t VALUES (7)");
  constexpr std::string_view kRead = "SELECT v FROM replan_t WHERE $1::int > 0";
  int runs = 0;
  auto read = [&](const Context& c) -> Result<> {
    ++runs;
    auto rows = pool->Exec(c, kRead, {"1"});
    if (!rows) return Fail(rows.error());
    // The value is compared as text because 7 reads the same as int, bigint, numeric and text, so
    // one function serves each column type.
    if (rows->Text(0, 0) != "7") return domain::Fail("read " + std::string(rows->Text(0, 0)));
    return Ok();
  };
  // The unit that runs again: the statement itself (read runs once), or
  // the function of the transaction or of the held connection.
  struct Case {
    const char* unit;
    const char* type;
    int runs;
    std::function<Result<>()> call;
  };
  // Each row changes the column to a type it does not have yet (int, bigint, numeric, text), so
  // each ALTER really invalidates the statement. The order of the rows is therefore part of the
  // test.
  const Case cases[] = {
      {"a statement alone", "bigint", 1, [&] { return read(Context()); }},
      {"a transaction", "numeric", 2, [&] { return pool->Run(Context(), read); }},
      {"a transaction in a held connection", "text", 2,
       [&] {
         return pool->Hold(Context(),
                           [&](const Context& held) -> Result<> { return pool->Run(held, read); });
       }},
  };
  uint64_t reprepares = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    runs = 0;
    ASSERT_TRUE(c.call());  // prepares the read on the connection
    // One run is expected even from the second case on, because the last call of the case before
    // left the statement prepared for the current type.
    EXPECT_EQ(runs, 1);
    // ALTER TABLE needs the table to itself. It gets it because the call above has ended its
    // transaction, although its connection stays open with the old statement.
    MustExec(std::string("ALTER TABLE replan_t ALTER COLUMN v TYPE ") + c.type);
    runs = 0;
    auto again = c.call();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(runs, c.runs);
    // The counter goes up by exactly one per case: 1, 2 and then 3. A retry that failed again and
    // was repeated would show here.
    EXPECT_EQ(pool->Counters().Reprepares, ++reprepares);
  }
  // Any other failure is not run again.
  runs = 0;
  auto failed = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    ++runs;
    auto bad = pool->Exec(tx, "SELECT 1/0");
    if (!bad) return Fail(bad.error());
    return Ok();
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(runs, 1);
}

TEST_F(PostgresDB, AnEndedContextStopsTheStatementOnTheServer) {
  struct Case {
    const char* name;
    ErrorCode code;
    const char* text;
  };
  static constexpr Case kCases[] = {
      {"deadline", ErrorCode::kDeadlineExceeded, "context deadline exceeded"},
      {"cancel", ErrorCode::kCanceled, "context canceled"},
  };
  constexpr std::string_view kSleep = "SELECT pg_sleep(60)";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::SimulatedClock clock;
    const base::TimePoint start = clock.Now();
    // The context can end in two ways in both cases, and the case decides which one happens. In
    // the cancel case the clock stands still, so the deadline cannot be the cause.
    const Context ctx = Context(clock).WithTimeout(milliseconds(300)).WithCancel();
    auto sleeping = std::async(std::launch::async, [&] { return db_->Exec(ctx, kSleep); });
    // The statement must be running on the server before the context ends; otherwise the call
    // could be given up before it was sent, and nothing would be stopped there.
    AwaitStatementRunning(kSleep);
    if (c.code == ErrorCode::kDeadlineExceeded) {
      EXPECT_EQ(AwaitTimer(clock), start + milliseconds(300));
      // 299 ms is still inside the limit and the statement has to go on; the last millisecond
      // reaches 300 and ends it. wait_for with zero only asks for the state and does not block.
      clock.Advance(milliseconds(299));
      EXPECT_EQ(sleeping.wait_for(milliseconds(0)), std::future_status::timeout);
      clock.Advance(milliseconds(1));
    } else {
      ctx.Cancel();
    }
    auto rows = sleeping.get();
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().Is(c.code));
    EXPECT_EQ(rows.error().Text(), c.text);
    // Returning an error to the caller is not enough: the sleep must end on the server too. It
    // also keeps the next case, which uses the same text, from finding this one still running.
    AwaitStatementGone(kSleep);
    EXPECT_EQ(MustExec("SELECT 1").Int(0, 0).value_or(0), 1);
  }
}

TEST_F(PostgresDB, ReplacesConnectionsTheServerDropped) {
  // An idle pooled connection whose backend was terminated.
  const int64_t first = BackendPid(*db_);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(admin_->Exec(Context(), "SELECT pg_terminate_backend($1)", {std::to_string(first)}));
  // Terminating only sends a signal. Waiting for the exit makes sure the next query meets a
  // connection that is really dead, not one about to die.
  AwaitBackendGone(first);
  const int64_t second = BackendPid(*db_);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);

  // A connection terminated in mid-statement: that statement fails, the
  // next one runs on a new connection.
  auto sleeping =
      std::async(std::launch::async, [&] { return db_->Exec(Context(), "SELECT pg_sleep(60)"); });
  // The other thread may not have sent its statement yet, so the kill is repeated until it hits
  // something. The query both finds and terminates the backend, and counts the rows it matched.
  for (int i = 0; i < 200; ++i) {
    auto killed = admin_->Exec(Context(),
                               "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                               "WHERE query = 'SELECT pg_sleep(60)' AND state = 'active' AND "
                               "datname = $1",
                               {dbname_});
    ASSERT_TRUE(killed) << killed.error().Text();
    if (killed->Int(0, 0).value_or(0) > 0) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Thirty seconds is less than the 60 s of the sleep, so a result within that time comes from the
  // termination and not from the end of the sleep.
  ASSERT_EQ(sleeping.wait_for(seconds(30)), std::future_status::ready);
  auto failed = sleeping.get();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("terminating connection due to administrator command"),
            std::string::npos)
      << failed.error().Text();
  const int64_t third = BackendPid(*db_);
  EXPECT_NE(third, 0);
  EXPECT_NE(third, second);
}

TEST_F(PostgresDB, RunCommitsOrRollsBackTheWholeUnit) {
  MustExec("CREATE TABLE items (id int PRIMARY KEY)");
  // A second pool has sessions of its own, so it sees only what has been committed.
  auto other = MustOpen(Config{});
  ASSERT_TRUE(other);
  // Gives -1 on failure, which none of the expected counts equals.
  auto count = [&](DB& db) {
    auto rows = db.Exec(Context(), "SELECT count(*) FROM items");
    return rows ? rows->Int(0, 0).value_or(-1) : -1;
  };

  auto committed = db_->Run(Context(), [&](const Context& tx) -> Result<> {
    if (auto r = db_->Exec(tx, "INSERT INTO items VALUES (1)"); !r) return domain::Fail(r.error());
    // Read through the other pool while the transaction is still open, with row 1 inserted but not
    // committed.
    EXPECT_EQ(count(*other), 0) << "not visible before the commit";
    // A nested Run joins the transaction.
    return db_->Run(tx, [&](const Context& inner) -> Result<> {
      if (auto r = db_->Exec(inner, "INSERT INTO items VALUES (2)"); !r) {
        return domain::Fail(r.error());
      }
      return Ok();
    });
  });
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(count(*other), 2);

  // Declared outside the unit so that a copy of the transaction's context outlives Run. A
  // statement given that copy must be refused; running it on its own instead would commit a row 4
  // that its caller believed to be part of the unit.
  Context leaked;
  auto failed = db_->Run(Context(), [&](const Context& tx) -> Result<> {
    leaked = tx;
    if (auto r = db_->Exec(tx, "INSERT INTO items VALUES (3)"); !r) return domain::Fail(r.error());
    return domain::Fail("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");
  EXPECT_EQ(count(*other), 2);
  auto late = db_->Exec(leaked, "INSERT INTO items VALUES (4)");
  ASSERT_FALSE(late) << "a transaction's context is dead after Run";
  EXPECT_EQ(count(*other), 2);

  // A failed statement whose error fn swallowed still aborts the unit.
  auto swallowed = db_->Run(Context(), [&](const Context& tx) -> Result<> {
    (void)db_->Exec(tx, "INSERT INTO items VALUES (5)");
    (void)db_->Exec(tx, "INSERT INTO items VALUES (1)");  // duplicate
    // The server answers a COMMIT in an aborted transaction with a rollback and reports no error.
    // Run therefore has to fail even though its function returned Ok, or the caller would believe
    // row 5 was stored.
    return Ok();
  });
  ASSERT_FALSE(swallowed);
  EXPECT_EQ(count(*other), 2);

  // A deadline inside the unit: the statement is cancelled, nothing stays.
  base::SimulatedClock clock;
  auto running = std::async(std::launch::async, [&] {
    return db_->Run(Context(clock), [&](const Context& tx) -> Result<> {
      if (auto r = db_->Exec(tx, "INSERT INTO items VALUES (6)"); !r) {
        return domain::Fail(r.error());
      }
      // Only this statement has a deadline, while the unit around it has none. The context is
      // derived from `tx`, so the sleep still runs inside the transaction.
      auto r = db_->Exec(tx.WithTimeout(milliseconds(200)), "SELECT pg_sleep(60)");
      if (!r) return domain::Fail(r.error());
      return Ok();
    });
  });
  AwaitStatementRunning("SELECT pg_sleep(60)");
  // The deadline was fixed when the timeout was set, before the statement was sent. Once the
  // statement is seen running, 200 ms is sure to reach it.
  clock.Advance(milliseconds(200));
  auto timed = running.get();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(count(*other), 2);
  // Also counted through the pool that ran the unit, whose own uncommitted rows would be visible
  // to it if the transaction were still open.
  EXPECT_EQ(count(*db_), 2);
}

TEST_F(PostgresDB, DeferredStatementsTravelWithTheNextAnswerOrTheCommit) {
  MustExec("CREATE TABLE items (id int PRIMARY KEY)");
  // One connection, so every unit below runs on the one whose pipeline the
  // previous unit left behind.
  auto pool = MustOpen(Config{.DSN = "", .MaxOpenConns = 1});
  ASSERT_TRUE(pool);
  // Counts through `db_`, outside the pool under test, so only committed rows are seen and the
  // pipeline of `pool` is left as it is.
  auto count = [&] {
    auto rows = db_->Exec(Context(), "SELECT count(*) FROM items");
    return rows ? rows->Int(0, 0).value_or(-1) : -1;
  };
  constexpr std::string_view kInsert = "INSERT INTO items VALUES ($1::int)";

  // Deferred writes are seen by the transaction's next query and commit.
  auto committed = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    if (auto d = pool->Defer(tx, kInsert, {"1"}); !d) return domain::Fail(d.error());
    if (auto d = pool->Defer(tx, kInsert, {"2"}); !d) return domain::Fail(d.error());
    auto rows = pool->Exec(tx, "SELECT count(*) FROM items");
    if (!rows) return domain::Fail(rows.error());
    // The query needs an answer, so the two queued inserts go to the server ahead of it and it
    // counts both. Row 3 is queued afterwards, with no query behind it, and reaches the server
    // with the commit.
    EXPECT_EQ(rows->Int(0, 0).value_or(-1), 2);
    return pool->Defer(tx, kInsert, {"3"});
  });
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(count(), 3);

  // A deferred statement that fails: Defer itself succeeds, the server's
  // error comes back unchanged from Run and the whole unit is undone.
  auto refused = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    if (auto d = pool->Defer(tx, kInsert, {"4"}); !d) return domain::Fail(d.error());
    // Key 1 was committed by the unit above. Row 4 before it and row 5 behind it must both be
    // missing afterwards, so the count stays at 3.
    if (auto d = pool->Defer(tx, kInsert, {"1"}); !d) return domain::Fail(d.error());
    return pool->Defer(tx, kInsert, {"5"});
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kConflict)) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(),
            "ERROR:  duplicate key value violates unique constraint \"items_pkey\"");
  EXPECT_EQ(count(), 3);

  // The failure reaches the next Exec of the unit, which did not run.
  auto seen = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    if (auto d = pool->Defer(tx, kInsert, {"2"}); !d) return domain::Fail(d.error());
    // The error that comes back here belongs to the queued insert of key 2, not to this statement.
    // Whoever reads an Exec error inside a unit must allow for an earlier deferred statement as
    // its source.
    auto rows = pool->Exec(tx, "INSERT INTO items VALUES (6)");
    if (rows) {
      ADD_FAILURE() << "the insert ran after a failed one";
      return Ok();
    }
    EXPECT_TRUE(rows.error().Is(ErrorCode::kConflict)) << rows.error().Text();
    return domain::Fail(rows.error());
  });
  ASSERT_FALSE(seen);
  EXPECT_EQ(count(), 3);

  // A statement first used in a unit that failed before it ran is prepared
  // anew later, and the connection is back outside any transaction.
  constexpr std::string_view kFresh = "INSERT INTO items SELECT $1::int";
  auto aborted = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    if (auto d = pool->Defer(tx, "SELECT 1/0 WHERE $1::int > 0", {"1"}); !d) {
      return domain::Fail(d.error());
    }
    // The division fails first, so the server skips this statement together with its preparation.
    // If the pool remembered it as prepared, the later use of the same text on this connection
    // would fail with an unknown statement.
    return pool->Defer(tx, kFresh, {"7"});
  });
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().Text(), "ERROR:  division by zero");
  auto fresh = pool->Exec(Context(), kFresh, {"8"});
  ASSERT_TRUE(fresh) << fresh.error().Text();
  // Rows 1, 2, 3 and now 8.
  EXPECT_EQ(count(), 4);
  // Each transaction gets its own id, so two separate calls give two numbers. If the connection
  // were still inside a transaction, both would return the same one, and two failures would both
  // give -1 and be noticed too.
  auto txid = [&] {
    auto rows = pool->Exec(Context(), "SELECT txid_current()");
    return rows ? rows->Int(0, 0).value_or(-1) : -1;
  };
  EXPECT_NE(txid(), txid()) << "left inside a transaction";

  // Outside a transaction Defer runs at once and reports its own error.
  EXPECT_TRUE(pool->Defer(Context(), kInsert, {"9"}));
  EXPECT_EQ(count(), 5);
  auto direct = pool->Defer(Context(), kInsert, {"9"});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(ErrorCode::kConflict));
}

TEST_F(PostgresDB, CallersInLineWakeOnAHandBackTheirDeadlineOrTheirCancel) {
  base::SimulatedClock clock;
  auto pool = MustOpen(Config{.DSN = "", .MaxOpenConns = 1}, clock);
  ASSERT_TRUE(pool);
  // The two promises hold the only connection for as long as the test wants: `holding` reports
  // that the unit has it, and `release` lets the unit end.
  std::promise<void> holding, release;
  auto held = std::async(std::launch::async, [&] {
    return pool->Run(Context(), [&](const Context&) -> Result<> {
      holding.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  holding.get_future().wait();

  // In line with a deadline: it ends at the deadline on the clock, not before.
  const base::TimePoint start = clock.Now();
  auto timed = std::async(std::launch::async, [&] {
    return pool->Exec(Context(clock).WithTimeout(milliseconds(300)), "SELECT 1");
  });
  // The timer shows that the caller has reached the line, so the clock can be moved.
  ASSERT_EQ(AwaitTimer(clock), start + milliseconds(300));
  clock.Advance(milliseconds(299));
  EXPECT_EQ(timed.wait_for(milliseconds(0)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  auto timed_out = timed.get();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrorCode::kDeadlineExceeded)) << timed_out.error().Text();

  // In line and cancelled: it leaves the line at once.
  const Context cancellable = Context(clock).WithTimeout(seconds(3600)).WithCancel();
  auto cancelled =
      std::async(std::launch::async, [&] { return pool->Exec(cancellable, "SELECT 2"); });
  ASSERT_NE(AwaitTimer(clock), base::TimePoint::max());
  cancellable.Cancel();
  auto gave_up = cancelled.get();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(ErrorCode::kCanceled)) << gave_up.error().Text();

  // In line without an end: it gets the connection given back, and no second
  // one is opened past the limit meanwhile.
  auto waiting = std::async(std::launch::async, [&] {
    return pool->Exec(Context(clock).WithTimeout(seconds(3600)), "SELECT 3");
  });
  ASSERT_NE(AwaitTimer(clock), base::TimePoint::max());
  // Counted while one caller holds the connection and another waits for it. A third connection
  // would mean that the pool had gone past its limit of one.
  EXPECT_EQ(ConnectionsToTestDatabase(), 2) << "db_ and the one of the limited pool";
  release.set_value();
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Int(0, 0).value_or(0), 3);
  EXPECT_TRUE(held.get());
}

TEST_F(PostgresDB, AWaitInLinePastTheAcquireBoundIsRefusedAsBusy) {
  base::SimulatedClock clock;
  auto pool = MustOpen(
      Config{.DSN = "", .MaxOpenConns = 1, .AcquireTimeout = std::chrono::seconds(1)}, clock);
  ASSERT_TRUE(pool);
  std::promise<void> holding, release;
  auto held = std::async(std::launch::async, [&] {
    return pool->Run(Context(), [&](const Context&) -> Result<> {
      holding.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  holding.get_future().wait();

  // The bound counts whatever the caller's own deadline, on the pool's clock.
  const base::TimePoint start = clock.Now();
  // The caller would wait for an hour, but the pool's bound of one second comes first, so the
  // first timer stands at one second.
  auto refused = std::async(std::launch::async, [&] {
    return pool->Exec(Context(clock).WithTimeout(seconds(3600)), "SELECT 1");
  });
  ASSERT_EQ(AwaitTimer(clock), start + seconds(1));
  clock.Advance(milliseconds(999));
  EXPECT_EQ(refused.wait_for(milliseconds(0)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  auto busy = refused.get();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrorCode::kBusy)) << busy.error().Text();
  EXPECT_EQ(busy.error().Kind(), domain::ErrorKind::kBusy);
  // The counter follows each refusal at the bound: 1 here, and 3 after the two requests with an
  // earlier arrival.
  EXPECT_EQ(pool->Counters().AcquireTimeouts, 1u);

  // A request that arrived earlier counts from its arrival: the time it spent
  // queued for a thread is part of its wait. One that arrived 600 ms ago is
  // refused 400 ms from now; one that arrived a bound ago is refused at once.
  auto late = std::async(std::launch::async, [&] {
    return pool->Exec(Context(clock).WithArrival(clock.Now() - milliseconds(600)), "SELECT 1");
  });
  // 1000 ms of bound less the 600 ms already spent leaves 400 ms. The clock stands still between
  // Advance calls, so both threads read the same Now().
  ASSERT_EQ(AwaitTimer(clock), clock.Now() + milliseconds(400));
  clock.Advance(milliseconds(400));
  auto refused_late = late.get();
  ASSERT_FALSE(refused_late);
  EXPECT_TRUE(refused_late.error().Is(ErrorCode::kBusy)) << refused_late.error().Text();
  // Nothing is left of the bound, so the call must return without the clock moving. It can
  // therefore run on the test's own thread.
  auto stale = pool->Exec(Context(clock).WithArrival(clock.Now() - seconds(1)), "SELECT 1");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrorCode::kBusy)) << stale.error().Text();
  EXPECT_EQ(pool->Counters().AcquireTimeouts, 3u);

  // A connection given back within the bound is handed over as before.
  auto waiting = std::async(std::launch::async, [&] { return pool->Exec(Context(), "SELECT 2"); });
  ASSERT_NE(AwaitTimer(clock), base::TimePoint::max());
  // 900 ms is inside the bound of 1000 ms, so the caller is still in line when the connection
  // comes back.
  clock.Advance(milliseconds(900));
  release.set_value();
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Int(0, 0).value_or(0), 2);
  EXPECT_TRUE(held.get());
  EXPECT_EQ(pool->Counters().AcquireTimeouts, 3u);
}

TEST_F(PostgresDB, HoldSharesOneConnectionAndKeepsItAfterAFailure) {
  // One connection in all: statements and a Run inside Hold must share it, or
  // the Run would wait for the connection Hold has and time out.
  auto pool = MustOpen(Config{.DSN = "", .MaxOpenConns = 1});
  ASSERT_TRUE(pool);
  // A real timeout, so that a unit which waited for the connection held by its own caller would
  // fail after five seconds instead of hanging.
  const Context ctx = Context().WithTimeout(std::chrono::seconds(5));
  auto pid = [&](const Context& c) {
    auto rows = pool->Exec(c, "SELECT pg_backend_pid()");
    return rows ? rows->Int(0, 0).value_or(-1) : -1;
  };
  const int64_t before = pid(ctx);
  // Rules out the -1 that stands for a failed query; otherwise the comparisons below could hold
  // with every query failing.
  ASSERT_GT(before, 0);
  int64_t outside = 0, inside = 0;
  // The inner contexts must be passed on: `c` carries the held connection into Run, and `tx`
  // carries the transaction into Exec. With the outer `ctx` instead, each call would ask the pool
  // for a connection of its own.
  auto held = pool->Hold(ctx, [&](const Context& c) -> Result<> {
    outside = pid(c);
    return pool->Run(c, [&](const Context& tx) -> Result<> {
      inside = pid(tx);
      auto bad = pool->Exec(tx, "SELECT 1/0");
      if (!bad) return Fail(bad.error());
      return Ok();
    });
  });
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().Text().find("division by zero"), std::string::npos) << held.error().Text();
  EXPECT_EQ(outside, before);
  EXPECT_EQ(inside, before);
  // The failed unit was rolled back and the connection went back to the pool.
  EXPECT_EQ(pid(ctx), before);
}

TEST_F(PostgresDB, RetiresConnectionsPastTheirLifetime) {
  base::SimulatedClock clock;
  auto pool = MustOpen(Config{.DSN = "", .ConnMaxLifetime = seconds(10)}, clock);
  ASSERT_TRUE(pool);
  const int64_t first = BackendPid(*pool);
  // One millisecond short of ten seconds the connection is still reused; at exactly ten seconds it
  // counts as expired.
  clock.Advance(milliseconds(9999));
  EXPECT_EQ(BackendPid(*pool), first) << "an idle connection is reused within its lifetime";
  clock.Advance(milliseconds(1));
  const int64_t second = BackendPid(*pool);
  EXPECT_NE(second, first) << "an expired connection is not";
  // The expired connection must be closed, not just passed over, or its session would stay on the
  // server.
  AwaitBackendGone(first);
}

TEST_F(PostgresDB, CancelInFlightRollsBackAUnitWaitingOnTheServer) {
  MustExec("CREATE TABLE items (id int PRIMARY KEY, note text)");
  MustExec("INSERT INTO items VALUES (1, 'before')");
  base::SimulatedClock clock;
  auto pool = MustOpen(Config{}, clock);
  ASSERT_TRUE(pool);

  // Another session holds the row the unit is going to update.
  std::promise<void> locked, unlock;
  // The row lock is taken through `db_`, so cancelling the work of `pool` leaves it in place and
  // the update cannot go ahead by itself.
  auto holder = std::async(std::launch::async, [&] {
    return db_->Run(Context(), [&](const Context& tx) -> Result<> {
      auto r = db_->Exec(tx, "SELECT note FROM items WHERE id = 1 FOR UPDATE");
      if (!r) return domain::Fail(r.error());
      locked.set_value();
      unlock.get_future().wait();
      return Ok();
    });
  });
  locked.get_future().wait();

  // The unit's insert, update and COMMIT go out together; the update waits
  // for the lock with the COMMIT right behind it.
  constexpr std::string_view kUpdate = "UPDATE items SET note = $1 WHERE id = $2::int";
  auto unit = std::async(std::launch::async, [&] {
    return pool->Run(Context(), [&](const Context& tx) -> Result<> {
      if (auto d = pool->Defer(tx, "INSERT INTO items VALUES ($1::int, $2)", {"2", "new"}); !d) {
        return d;
      }
      return pool->Defer(tx, kUpdate, {"after", "1"});
    });
  });
  // The unit must be blocked on the lock before it is cancelled. Cancelled earlier, it might not
  // have reached the update, and the case of a COMMIT already sent would go untested.
  AwaitStatementRunning(kUpdate, "Lock");

  // Nobody advances the simulated clock here, so the bound of two seconds cannot run out and the
  // call has to end because the connection came back.
  pool->CancelInFlight(seconds(2));  // returns once the unit's connection is back
  auto done = unit.get();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().Text().find("canceling statement due to user request"), std::string::npos)
      << done.error().Text();

  // Released only after the unit has ended. Released earlier, the lock would let the update and
  // the COMMIT behind it go through.
  unlock.set_value();
  ASSERT_TRUE(holder.get());
  // The insert had already succeeded when the update was cancelled, so its absence shows that the
  // COMMIT behind the update stored nothing.
  EXPECT_EQ(MustExec("SELECT count(*) FROM items WHERE id = 2").Int(0, 0).value_or(-1), 0);
  EXPECT_EQ(MustExec("SELECT note FROM items WHERE id = 1").Text(0, 0), "before");
  auto late = pool->Exec(Context(), "SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "sql: database is closed");
}

TEST_F(PostgresDB, CancelInFlightWaitsForConnectionsInUseNoLongerThanItsBound) {
  base::SimulatedClock clock;
  auto pool = MustOpen(Config{}, clock);
  ASSERT_TRUE(pool);
  // A caller that holds a connection between two statements: nothing is in
  // flight, and nothing comes back until it is done.
  std::promise<void> holding, go_on;
  auto held = std::async(std::launch::async, [&] {
    return pool->Hold(Context(), [&](const Context& conn) -> Result<> {
      if (auto r = pool->Exec(conn, "SELECT 1"); !r) return domain::Fail(r.error());
      // Signalled after the first statement is complete, so the connection is in use with nothing
      // on the server to cancel, and only the bound can end the wait.
      holding.set_value();
      go_on.get_future().wait();
      auto r = pool->Exec(conn, "SELECT 2");
      if (!r) return domain::Fail(r.error());
      return Ok();
    });
  });
  holding.get_future().wait();

  const base::TimePoint start = clock.Now();
  auto cancelling = std::async(std::launch::async, [&] { pool->CancelInFlight(seconds(2)); });
  // It looks again while the bound lasts, and gives up when it has passed.
  while (clock.Now() - start < seconds(2)) {
    ASSERT_NE(AwaitTimer(clock), base::TimePoint::max());
    EXPECT_EQ(cancelling.wait_for(milliseconds(0)), std::future_status::timeout);
    // Jumps exactly to the next timer, so the test depends neither on how often the pool looks
    // again nor on the length of its pauses. The loop ends when the two seconds have passed.
    clock.Advance(clock.NextTimer() - clock.Now());
  }
  cancelling.get();

  // The held connection's next statement is refused.
  go_on.set_value();
  // The function was not interrupted while it waited; it finds out through the error of its next
  // statement.
  auto refused = held.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "sql: database is closed");
}

TEST_F(PostgresDB, ConnectionsKeepTheirOwnSettingsWhateverTheDatabaseDefaults) {
  for (const char* setting : {"datestyle = 'SQL, DMY'", "client_encoding = 'LATIN1'",
                              "default_transaction_isolation = 'repeatable read'"}) {
    // Defaults set on a database apply to sessions that start later, so `db_` keeps what it has.
    // The name is joined into the text because ALTER DATABASE takes no parameters.
    auto set = admin_->ExecScript(Context(), "ALTER DATABASE " + dbname_ + " SET " + setting);
    ASSERT_TRUE(set) << set.error().Text();
  }
  MustExec("CREATE TABLE notes (t text)");
  // New connections, which the database's defaults would reach.
  auto pool = MustOpen(Config{});
  ASSERT_TRUE(pool);
  auto show = [&](const Context& ctx, const char* name) {
    // SHOW takes no parameters either, so the name becomes part of the statement. On failure the
    // error text is returned, and the comparison that fails then prints it.
    auto rows = pool->Exec(ctx, std::string("SHOW ") + name);
    return rows ? std::string(rows->Text(0, 0)) : rows.error().Text();
  };
  // Only the output style is compared; the order of day and month after the comma concerns input.
  EXPECT_EQ(show(Context(), "DateStyle").substr(0, 4), "ISO,");
  EXPECT_EQ(show(Context(), "client_encoding"), "UTF8");

  auto now = pool->Exec(Context(), "SELECT now()");
  ASSERT_TRUE(now) << now.error().Text();
  auto read = now->Time(0, 0);
  EXPECT_TRUE(read) << read.error().Text();

  std::string isolation;
  auto unit = pool->Run(Context(), [&](const Context& tx) -> Result<> {
    // Asked inside the unit, because the isolation level belongs to a transaction and is settled
    // when that transaction begins.
    isolation = show(tx, "transaction_isolation");
    return pool->Defer(tx, "INSERT INTO notes VALUES ($1)", {"用户1"});
  });
  ASSERT_TRUE(unit) << unit.error().Text();
  EXPECT_EQ(isolation, "read committed");
  // Stored as the UTF-8 text it is, whoever reads it.
  EXPECT_EQ(MustExec("SELECT encode(convert_to(t, 'UTF8'), 'hex') FROM notes").Text(0, 0),
            "e794a8e688b731");
}

TEST_F(PostgresDB, RefusesWorkOnceClosed) {
  db_->Close();
  // Closing a second time must do no harm.
  db_->Close();
  // Ping and ExecScript both return a plain Result, so one loop can check them; Exec returns rows
  // and is checked separately below.
  for (auto r : {db_->Ping(Context()), db_->ExecScript(Context(), "SELECT 1")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "sql: database is closed");
  }
  auto rows = db_->Exec(Context(), "SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "sql: database is closed");
}

}  // namespace
}  // namespace tolvane::store::postgres
