#include "internal/store/postgres/transaction.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

namespace tolvane::store::postgres {

using domain::Context;
using domain::Fail;
using domain::Ok;
using domain::Result;

namespace {

// A rollback after a failed or cancelled unit of work must not depend on the
// caller's context, which may have ended; it gets a bound of its own.
constexpr auto kRollbackTimeout = std::chrono::seconds(5);
constexpr char kLostText[] = "sql: connection lost during the transaction";
// Every unit of work says its isolation level: the units are written for
// read committed (a later statement sees what others committed meanwhile),
// and a stricter default of the database would fail concurrent turns of one
// user with serialization errors.
constexpr char kBegin[] = "BEGIN ISOLATION LEVEL READ COMMITTED";

std::atomic<uint64_t> rollbacks{0};

void rollback(Connection& c, base::Clock& clock) {
  rollbacks.fetch_add(1, std::memory_order_relaxed);
  const Context ctx = Context(clock).WithTimeout(kRollbackTimeout);
  // Whatever was still queued has to be read before the ROLLBACK can go.
  (void)c.Drain(ctx);
  if (c.Broken() || c.TransactionStatus() == PQTRANS_IDLE) return;
  if (!c.Run(ctx, "ROLLBACK", nullptr)) c.MarkBroken();
}

}  // namespace

uint64_t RollbackCount() { return rollbacks.load(std::memory_order_relaxed); }

ConnScope* ScopeOf(const Context& ctx, const void* owner) {
  auto* s = dynamic_cast<ConnScope*>(ctx.CurrentScope());
  return s != nullptr && s->owner == owner ? s : nullptr;
}

Result<> BeginIfPending(Connection& c, ConnScope* scope) {
  if (scope == nullptr || !scope->begin_pending) return Ok();
  scope->begin_pending = false;
  if (auto queued = c.Enqueue(kBegin, nullptr); !queued) return Fail(queued.error());
  scope->begun = true;
  return Ok();
}

Result<> Transact(const void* owner, Connection& c, base::Clock& clock, const Context& ctx,
                  const std::function<Result<>(const Context&)>& fn) {
  auto tx = std::make_shared<ConnScope>(owner, &c, true);
  tx->begin_pending = true;
  Result<> done = fn(ctx.WithScope(tx));
  {
    // A copy of the transaction's context kept past Run fails from now on.
    std::lock_guard lock(tx->mu);
    tx->conn = nullptr;
  }
  if (c.Broken()) return done ? Result<>(Fail(domain::UnavailableError(kLostText))) : done;
  if (!tx->begun) return done;
  if (!done) {
    rollback(c, clock);
    return done;
  }
  if (c.Queued() == 0) {
    const PGTransactionStatusType status = c.TransactionStatus();
    if (status == PQTRANS_INERROR) {
      rollback(c, clock);
      return Fail(kAbortedText);
    }
    if (status != PQTRANS_INTRANS) return Ok();  // fn ended the transaction itself
  }
  if (auto queued = c.Enqueue("COMMIT", nullptr); !queued) {
    rollback(c, clock);
    return Fail(queued.error());
  }
  auto committed = c.Drain(ctx);
  if (!committed) {
    // A statement queued before the COMMIT failed: the error is that
    // statement's own, and the transaction is undone.
    if (!c.Broken()) rollback(c, clock);
    return Fail(committed.error());
  }
  if (*committed && std::strcmp(PQcmdStatus(committed->get()), "ROLLBACK") == 0) {
    return Fail(kAbortedText);
  }
  return Ok();
}

}  // namespace tolvane::store::postgres
