#include "internal/store/postgres/db.h"

#include <mutex>
#include <utility>
#include <vector>

#include "internal/store/postgres/connection.h"
#include "internal/store/postgres/pool.h"
#include "internal/store/postgres/transaction.h"

namespace tolvane::store::postgres {

using domain::Context;
using domain::Error;
using domain::ErrorCode;
using domain::Fail;
using domain::Ok;
using domain::Result;

namespace {

constexpr auto kOpenPingTimeout = std::chrono::seconds(5);

}  // namespace

struct DB::Impl {
  Impl(const Config& cfg)
      : pool(cfg.DSN, cfg.MaxOpenConns, cfg.MaxIdleConns, cfg.ConnMaxLifetime) {}

  Pool pool;

  // The health check's own connection (HealthPing).
  std::timed_mutex health_mu;
  std::unique_ptr<Connection> health;

  // Calls fn with the connection ctx pins and its scope, or with one borrowed
  // for the call and no scope.
  template <class T, class Fn>
  Result<T> withConn(const Context& ctx, Fn&& fn) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (ConnScope* scope = ScopeOf(ctx, this)) {
      std::lock_guard lock(scope->mu);
      if (scope->conn == nullptr) return Fail(kScopeEndedText);
      return fn(*scope->conn, scope);
    }
    auto c = pool.Acquire(ctx);
    if (!c) return Fail(c.error());
    Pool::Lease lease(&pool, std::move(*c));
    return fn(*lease, static_cast<ConnScope*>(nullptr));
  }

  // Calls fn with a context pinned to one connection of the pool.
  Result<> pinned(const Context& ctx, const std::function<Result<>(const Context&)>& fn,
                  bool retire_on_failure) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (ScopeOf(ctx, this) != nullptr) return fn(ctx);
    auto c = pool.Acquire(ctx);
    if (!c) return Fail(c.error());
    Pool::Lease lease(&pool, std::move(*c));
    auto pin = std::make_shared<ConnScope>(this, &*lease, false);
    Result<> done = fn(ctx.WithScope(pin));
    std::lock_guard lock(pin->mu);
    pin->conn = nullptr;
    if (!done && retire_on_failure) lease->MarkBroken();
    return done;
  }
};

DB::DB(const Config& cfg) : impl_(std::make_unique<Impl>(cfg)) {}

DB::~DB() { Close(); }

Result<std::unique_ptr<DB>> DB::Open(const Config& cfg) {
  if (cfg.DSN.empty()) return Fail("dsn is required");
  std::unique_ptr<DB> db(new DB(cfg));
  if (auto pinged = db->Ping(Context().WithTimeout(kOpenPingTimeout)); !pinged) {
    db->Close();
    return Fail(pinged.error());
  }
  return db;
}

Result<> DB::Ping(const Context& ctx) {
  return impl_->withConn<void>(ctx, [&](Connection& c, ConnScope* scope) -> Result<> {
    if (auto begun = BeginIfPending(c, scope); !begun) return Fail(begun.error());
    if (auto r = c.Run(ctx, "", nullptr); !r) return Fail(r.error());
    return Ok();
  });
}

Result<> DB::HealthPing(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::unique_lock lock(impl_->health_mu, std::defer_lock);
  const auto deadline = ctx.Deadline();
  if (deadline ? !lock.try_lock_until(*deadline) : (lock.lock(), false)) {
    return Fail(Error("context deadline exceeded", ErrorCode::kDeadlineExceeded));
  }
  if (impl_->pool.Closed()) {
    impl_->health.reset();
    return Fail(kClosedText);
  }
  // A kept connection that fails is replaced once, so that a server that
  // restarted since the last check answers through a fresh connection, and a
  // server that is away reports why a connection cannot be made.
  if (impl_->health) {
    if (impl_->health->Run(ctx, "", nullptr)) return Ok();
    impl_->health.reset();
    if (auto err = ctx.Err()) return Fail(*err);
  }
  auto c = Connection::Open(impl_->pool.DSN(), ctx);
  if (!c) return Fail(c.error());
  if (auto r = (*c)->Run(ctx, "", nullptr); !r) return Fail(r.error());
  impl_->health = std::move(*c);
  return Ok();
}

Result<Rows> DB::Exec(const Context& ctx, std::string_view sql,
                      std::initializer_list<Param> params) {
  const std::vector<Param> ps(params);
  return impl_->withConn<Rows>(ctx, [&](Connection& c, ConnScope* scope) -> Result<Rows> {
    if (auto begun = BeginIfPending(c, scope); !begun) return Fail(begun.error());
    // With statements waiting in the pipeline, this one joins them and the
    // whole batch makes one round trip.
    auto r = c.Queued() > 0 ? c.RunQueued(ctx, sql, ps) : c.Run(ctx, sql, &ps);
    if (!r) return Fail(r.error());
    return Rows(r->release());
  });
}

Result<> DB::Defer(const Context& ctx, std::string_view sql, std::initializer_list<Param> params) {
  const std::vector<Param> ps(params);
  return impl_->withConn<void>(ctx, [&](Connection& c, ConnScope* scope) -> Result<> {
    if (scope != nullptr && scope->in_tx) {
      if (auto begun = BeginIfPending(c, scope); !begun) return Fail(begun.error());
      return c.Enqueue(sql, &ps);
    }
    if (auto r = c.Run(ctx, sql, &ps); !r) return Fail(r.error());
    return Ok();
  });
}

Result<> DB::ExecScript(const Context& ctx, std::string_view sql) {
  return impl_->withConn<void>(ctx, [&](Connection& c, ConnScope* scope) -> Result<> {
    if (auto begun = BeginIfPending(c, scope); !begun) return Fail(begun.error());
    if (auto r = c.Run(ctx, sql, nullptr); !r) return Fail(r.error());
    return Ok();
  });
}

Result<> DB::Run(const Context& ctx, const std::function<Result<>(const Context&)>& fn) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (ConnScope* scope = ScopeOf(ctx, impl_.get())) {
    if (scope->in_tx) return fn(ctx);
    std::lock_guard lock(scope->mu);
    if (scope->conn == nullptr) return Fail(kScopeEndedText);
    return Transact(impl_.get(), *scope->conn, ctx, fn);
  }
  auto c = impl_->pool.Acquire(ctx);
  if (!c) return Fail(c.error());
  Pool::Lease lease(&impl_->pool, std::move(*c));
  return Transact(impl_.get(), *lease, ctx, fn);
}

Result<> DB::WithConnection(const Context& ctx, const std::function<Result<>(const Context&)>& fn) {
  // The session may hold state fn meant to undo (a lock) and could not:
  // after a failure it is not handed to anyone else.
  return impl_->pinned(ctx, fn, /*retire_on_failure=*/true);
}

Result<> DB::Hold(const Context& ctx, const std::function<Result<>(const Context&)>& fn) {
  // A transaction fn ran has ended by now (committed or rolled back), and the
  // pool takes back only a connection outside any transaction.
  return impl_->pinned(ctx, fn, /*retire_on_failure=*/false);
}

void DB::Close() {
  {
    std::lock_guard health(impl_->health_mu);
    impl_->health.reset();
  }
  impl_->pool.Close();
}

}  // namespace tolvane::store::postgres
