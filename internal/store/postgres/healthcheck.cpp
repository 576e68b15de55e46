/*
 * Hands a health check to the pool's HealthPing, failing first without a pool.
 */
#include "internal/store/postgres/healthcheck.h"

namespace tolvane::store::postgres {

domain::Result<> DBChecker::Check(const domain::Context& ctx) {
  if (db_ == nullptr) return domain::Fail("postgres db is nil");
  return db_->HealthPing(ctx);
}

}  // namespace tolvane::store::postgres
