// Units of work on one connection: a transaction of DB::Run, or the session
// of DB::WithConnection and DB::Hold, rides in the context as a scope, so a
// store call made with that context runs on the scope's connection. A
// transaction's BEGIN travels with its first statement and its COMMIT with
// the statements queued last, so a unit of work costs no round trip of its
// own.
#pragma once

#include <functional>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/store/postgres/connection.h"

namespace tolvane::store::postgres {

inline constexpr char kScopeEndedText[] =
    "sql: transaction has already been committed or rolled back";

// A connection pinned to a context. Statements on the scope are serialised
// by its mutex (the owning thread may re-enter it).
struct ConnScope final : domain::Scope {
  ConnScope(const void* owner_pool, Connection* c, bool tx)
      : owner(owner_pool), conn(c), in_tx(tx) {}
  const void* owner;
  std::recursive_mutex mu;
  Connection* conn;  // null once the scope has ended
  bool in_tx;
  // A transaction's BEGIN goes out with its first statement rather than on a
  // round trip of its own; until then nothing has reached the server.
  bool begin_pending = false;
  bool begun = false;
};

// The scope of `owner` that ctx carries, or null.
ConnScope* ScopeOf(const domain::Context& ctx, const void* owner);

// Queues the transaction's BEGIN when no statement of it has gone out yet.
domain::Result<> BeginIfPending(Connection& c, ConnScope* scope);

// fn with a context carrying a transaction of `owner` on c, then COMMIT, or
// ROLLBACK when anything failed (bounded on `clock`, whatever ctx allows). One
// that sent nothing never reaches the server. Returns fn's error, the error
// of a statement queued before the COMMIT, or the COMMIT's.
domain::Result<> Transact(const void* owner, Connection& c, base::Clock& clock,
                          const domain::Context& ctx,
                          const std::function<domain::Result<>(const domain::Context&)>& fn);

// Units of work rolled back so far in this process (metrics).
uint64_t RollbackCount();

}  // namespace tolvane::store::postgres
