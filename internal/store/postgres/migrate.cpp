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
// The advisory lock held for a whole run, keyed by the bytes of "tolvane": a
// second process waits for the first to finish and then finds every file
// recorded.
constexpr char kLock[] = "SELECT pg_advisory_lock($1::bigint)";
constexpr char kUnlock[] = "SELECT pg_advisory_unlock($1::bigint)";
constexpr char kLockKey[] = "32773608931683941";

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

// Applies each file not yet recorded, in a transaction with its row.
Result<> applyPending(DB& db, const Context& session, const std::filesystem::path& dir,
                      const std::vector<std::string>& names) {
  if (auto created = db.ExecScript(session, kCreateBookkeeping); !created) return created;
  for (const std::string& name : names) {
    const std::string version = name.substr(0, name.size() - kSuffix.size());
    auto lookup = db.Exec(session, kIsApplied, {version});
    if (!lookup) return Fail(lookup.error());
    auto applied = lookup->Bool(0, 0);
    if (!applied) return Fail(applied.error());
    if (*applied) continue;
    auto text = readFile(dir / name);
    if (!text) return Fail(text.error());
    auto done = db.Run(session, [&](const Context& tx) -> Result<> {
      if (auto ran = db.ExecScript(tx, *text); !ran) {
        return Fail("apply migration " + name + ": " + ran.error().Text(), ran.error().Code());
      }
      if (auto recorded = db.Exec(tx, kRecord, {version}); !recorded) {
        return Fail(recorded.error());
      }
      return Ok();
    });
    if (!done) return done;
  }
  return Ok();
}

}  // namespace

Result<> RunMigrations(DB* db, std::string_view dir) {
  if (db == nullptr) return Fail(DBNil());
  if (dir.empty()) return Fail("migration dir is required");
  const std::filesystem::path root{std::string(dir)};
  auto names = migrationFiles(root);
  if (!names) return Fail(names.error());

  // Migrations may take as long as they need: no deadline.
  return db->WithConnection(Context(), [&](const Context& session) -> Result<> {
    if (auto locked = db->Exec(session, kLock, {kLockKey}); !locked) return Fail(locked.error());
    Result<> done = applyPending(*db, session, root, *names);
    // When the unlock fails the connection is closed (WithConnection drops it
    // after an error), which releases the lock on the server as well.
    auto unlocked = db->Exec(session, kUnlock, {kLockKey});
    if (!done) return done;
    if (!unlocked) return Fail(unlocked.error());
    return Ok();
  });
}

}  // namespace tolvane::store::postgres
