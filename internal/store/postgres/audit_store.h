// The audit trail in the table cs_audit_logs, written only. Each event becomes
// one row: the ticket (or else the session, or else "system") it concerns, its
// action ("update" when it has none), its before- and after-state as JSON
// objects (the payload stands in for a missing after-state), and who acted
// (the actor, else the user, else "system"), under the tenant "default".
#pragma once

#include "internal/domain/audit/audit.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

class AuditStore final : public domain::audit::AuditRepository {
 public:
  // Keeps `db` (not owned; may be null, then every call fails with "db is nil").
  explicit AuditStore(DB* db) : db_(db) {}

  // domain::audit::AuditRepository
  // A zero CreatedAt is replaced by the system clock's reading. An id that is
  // already stored is refused by the database.
  domain::Result<> Add(const domain::Context& ctx, domain::audit::Event event) override;

 private:
  DB* db_;
};

}  // namespace tolvane::store::postgres
