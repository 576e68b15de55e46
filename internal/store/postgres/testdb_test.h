// Fixture of the PostgreSQL tests: every test gets a database of its own on
// the server named by TOLVANE_TEST_POSTGRES_DSN (scripts/with-postgres starts
// a throwaway one for `make test`), with the schema of db/migration applied,
// and the database is dropped afterwards. Without a server the tests skip, or
// fail when CI is "true".
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres::testing {

// Waits (bounded, in real time) until a timer is pending on `clock`, which
// tells that a caller has started waiting on a context of that clock.
// Returns when that timer is due, or TimePoint::max() (and fails the test)
// when none turned up.
base::TimePoint AwaitTimer(const base::SimulatedClock& clock);

// The migration directory of the source tree.
std::string MigrationDir();

// The test server's DSN from TOLVANE_TEST_POSTGRES_DSN, or empty.
std::string ServerDSN();

// `dsn` (key=value or URI form) naming the database `dbname` instead of its
// own, in key=value form.
std::string DSNForDatabase(std::string_view dsn, std::string_view dbname);

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `sql` on db_ and returns its rows; a failure fails the test (and
  // yields no rows).
  Rows MustExec(std::string_view sql, std::initializer_list<Param> params = {});

  // Waits (bounded, in real time) until a backend of the test's database
  // runs a statement whose text begins with `sql`, waiting on an event of
  // `wait_event_type` when that is given ("Lock": a lock held by another
  // session).
  void AwaitStatementRunning(std::string_view sql, std::string_view wait_event_type = "");

  // Opens another pool on the test's database, on `clock`; a failure fails
  // the test.
  std::unique_ptr<DB> MustOpen(Config cfg, base::Clock& clock = base::SystemClock());

  // Set to false in a derived constructor to start from an empty database.
  bool apply_migrations_ = true;

  std::string dbname_;         // the test's database
  std::string dsn_;            // DSN of the test's database
  std::unique_ptr<DB> db_;     // pool on the test's database
  std::unique_ptr<DB> admin_;  // pool on the server's own database
};

}  // namespace tolvane::store::postgres::testing
