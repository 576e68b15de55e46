#include "internal/store/postgres/migrate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::store::postgres {

using domain::Context;
using domain::Fail;
using domain::Ok;
using domain::Result;

namespace {

constexpr std::string_view kSuffix = ".up.sql";
constexpr char kCreateBookkeeping[] =
    "CREATE TABLE IF NOT EXISTS cs_schema_migrations (version VARCHAR(255) PRIMARY KEY, "
    "applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW())";
constexpr char kIsApplied[] =
    "SELECT EXISTS (SELECT 1 FROM cs_schema_migrations WHERE version = $1)";
constexpr char kRecord[] = "INSERT INTO cs_schema_migrations(version) VALUES ($1)";
// The lock of kMigrationLockKey: a second process waits until the first has
// committed (or rolled back) that file, then finds it recorded. A lock of
// the transaction rather than of the session, so that it holds behind a
// transaction pooler, which may run each transaction on another server
// session.
constexpr char kLock[] = "SELECT pg_advisory_xact_lock($1::bigint)";

const std::string& lockKey() {
  static const std::string key = std::to_string(kMigrationLockKey);
  return key;
}

// The names of the migration files directly in `dir`, in byte order.
Result<std::vector<std::string>> migrationFiles(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail("open " + dir.string() + ": " + ec.message());
  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail("read " + dir.string() + ": " + ec.message());
    std::string name = it->path().filename().string();
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return Fail("read " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  return names;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path.string() + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read " + path.string() + ": " + std::strerror(errno));
  return text;
}

// Under the lock: the bookkeeping table made when missing, then `name`
// applied and recorded unless it was before, in one transaction.
Result<> applyOne(DB& db, const Context& ctx, const std::filesystem::path& dir,
                  const std::string& name) {
  const std::string version = name.substr(0, name.size() - kSuffix.size());
  return db.Run(ctx, [&](const Context& tx) -> Result<> {
    if (auto locked = db.Exec(tx, kLock, {lockKey()}); !locked) return Fail(locked.error());
    if (auto created = db.ExecScript(tx, kCreateBookkeeping); !created) return created;
    auto lookup = db.Exec(tx, kIsApplied, {version});
    if (!lookup) return Fail(lookup.error());
    auto applied = lookup->Bool(0, 0);
    if (!applied) return Fail(applied.error());
    if (*applied) return Ok();
    auto text = readFile(dir / name);
    if (!text) return Fail(text.error());
    if (auto ran = db.ExecScript(tx, *text); !ran) {
      return Fail("apply migration " + name + ": " + ran.error().Text(), ran.error().Code());
    }
    if (auto recorded = db.Exec(tx, kRecord, {version}); !recorded) return Fail(recorded.error());
    return Ok();
  });
}

}  // namespace

Result<> RunMigrations(DB* db, std::string_view dir) {
  if (db == nullptr) return Fail(DBNil());
  if (dir.empty()) return Fail("migration dir is required");
  const std::filesystem::path root{std::string(dir)};
  auto names = migrationFiles(root);
  if (!names) return Fail(names.error());

  // Migrations may take as long as they need: no deadline.
  const Context ctx;
  if (names->empty()) {
    return db->Run(ctx, [&](const Context& tx) -> Result<> {
      if (auto locked = db->Exec(tx, kLock, {lockKey()}); !locked) return Fail(locked.error());
      return db->ExecScript(tx, kCreateBookkeeping);
    });
  }
  for (const std::string& name : *names) {
    if (auto done = applyOne(*db, ctx, root, name); !done) return done;
  }
  return Ok();
}

}  // namespace tolvane::store::postgres
