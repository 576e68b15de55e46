// Brings the database schema up to date at start: applies, in byte order of
// their names, the "*.up.sql" files of a directory that are not yet recorded
// in cs_schema_migrations, each in a transaction of its own together with its
// bookkeeping row. Each of those transactions first takes a
// transaction-level advisory lock, so processes starting together on one
// database (directly or through a transaction pooler) apply each file once
// and all start.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/domain/result.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

// The advisory lock each migration's transaction takes first, keyed by the
// bytes of "tolvane".
inline constexpr int64_t kMigrationLockKey = 32773608931683941;

// Applies the pending migration files of `dir`. Fails with "db is nil",
// "migration dir is required", the listing or reading error, the database's
// error, or "apply migration <file name>: <database error>" when a file's
// statements fail (that file's work is rolled back; earlier files stay
// applied). Runs without a time limit.
domain::Result<> RunMigrations(DB* db, std::string_view dir);

}  // namespace tolvane::store::postgres
