// The database's dependency check for the health endpoints: a round trip to
// the server within the caller's deadline, on a connection of its own so that
// a pool busy under load does not make the database look down.
#pragma once

#include <string>

#include "internal/domain/context.h"
#include "internal/domain/health/checker.h"
#include "internal/domain/result.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

class DBChecker final : public domain::health::Checker {
 public:
  // Keeps `db` (not owned; may be null, then every check fails).
  explicit DBChecker(DB* db) : db_(db) {}

  // domain::health::Checker
  std::string Name() const override { return "postgres"; }
  // The ping's error, or "postgres db is nil" without a pool.
  domain::Result<> Check(const domain::Context& ctx) override;

 private:
  DB* db_;
};

}  // namespace tolvane::store::postgres
