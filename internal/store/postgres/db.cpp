#include "internal/store/postgres/db.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/store/postgres/connection.h"
#include "internal/store/postgres/pool.h"
#include "internal/store/postgres/transaction.h"

namespace tolvane::store::postgres {

using domain::Context;
using domain::Fail;
using domain::Ok;
using domain::Result;

namespace {

constexpr auto kOpenPingTimeout = std::chrono::seconds(5);
// Dropping a connection's statements after a stale plan gets a bound of its
// own: it must happen whether or not the caller still waits.
constexpr auto kForgetTimeout = std::chrono::seconds(5);

}  // namespace

struct DB::Impl {
  Impl(const Config& cfg, ConnInfo info, base::Clock& c)
      : clock(c),
        pool(std::move(info), cfg.MaxOpenConns, cfg.MaxIdleConns, cfg.ConnMaxLifetime, c,
             cfg.Prepared, cfg.AcquireTimeout) {}

  base::Clock& clock;
  Pool pool;
  std::atomic<uint64_t> statement_errors{0};
  std::atomic<uint64_t> reprepares{0};

  // After a failure: true when it came from a prepared plan gone stale on
  // `c`, whose statements are then dropped so that a second run prepares
  // them anew.
  bool replanned(Connection& c, const Context& ctx) {
    if (!c.TakeStalePlan() || c.Broken()) return false;
    if (!c.ForgetPrepared(ctx.WithoutCancel().WithTimeout(kForgetTimeout))) {
      c.MarkBroken();
      return false;
    }
    reprepares.fetch_add(1, std::memory_order_relaxed);
    return !ctx.Err();
  }

  // The health check's own connection (HealthPing), used by one check at a
  // time: `health_busy` while one runs, the others wait on health_cv.
  std::mutex health_mu;
  std::condition_variable health_cv;
  bool health_busy = false;
  std::unique_ptr<Connection> health;

  // Waits until no other check uses the health connection and takes it, or
  // fails when ctx ends first.
  Result<> takeHealth(const Context& ctx) {
    const domain::ContextWatch watch(ctx, [this] {
      std::lock_guard lock(health_mu);
      health_cv.notify_all();
    });
    std::unique_lock lock(health_mu);
    while (health_busy) {
      if (auto err = ctx.Err()) return Fail(*err);
      health_cv.wait(lock);
    }
    health_busy = true;
    return Ok();
  }
  void giveHealthBack() {
    {
      std::lock_guard lock(health_mu);
      health_busy = false;
    }
    health_cv.notify_all();
  }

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
    Result<T> done = fn(*lease, static_cast<ConnScope*>(nullptr));
    if (!done && replanned(*lease, ctx)) return fn(*lease, static_cast<ConnScope*>(nullptr));
    return done;
  }

  // Calls fn with a context pinned to one connection of the pool.
  Result<> pinned(const Context& ctx, const std::function<Result<>(const Context&)>& fn,
                  bool retire_on_failure) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (ScopeOf(ctx, this) != nullptr) return fn(ctx);
    auto c = pool.Acquire(ctx);
    if (!c) return Fail(c.error());
    Pool::Lease lease(&pool, std::move(*c));
    auto once = [&] {
      auto pin = std::make_shared<ConnScope>(this, &*lease, false);
      Result<> done = fn(ctx.WithScope(pin));
      std::lock_guard lock(pin->mu);
      pin->conn = nullptr;
      return done;
    };
    Result<> done = once();
    if (!done && replanned(*lease, ctx)) done = once();
    if (!done && retire_on_failure) lease->MarkBroken();
    return done;
  }
};

DB::DB(const Config& cfg, ConnInfo info, base::Clock& clock)
    : impl_(std::make_unique<Impl>(cfg, std::move(info), clock)) {}

DB::~DB() { Close(); }

Result<std::unique_ptr<DB>> DB::Open(const Config& cfg, base::Clock& clock) {
  if (cfg.DSN.empty()) return Fail("dsn is required");
  auto info = ConnInfo::Parse(cfg.DSN);
  if (!info) return Fail(info.error());
  std::unique_ptr<DB> db(new DB(cfg, std::move(*info), clock));
  if (auto pinged = db->Ping(Context(clock).WithTimeout(kOpenPingTimeout)); !pinged) {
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
  if (auto taken = impl_->takeHealth(ctx); !taken) return taken;
  Result<> pinged = healthPing(ctx);
  impl_->giveHealthBack();
  return pinged;
}

Result<> DB::healthPing(const Context& ctx) {
  if (impl_->pool.Closed()) {
    impl_->health.reset();
    return Fail(domain::UnavailableError(kClosedText));
  }
  // A kept connection that fails is replaced once, so that a server that
  // restarted since the last check answers through a fresh connection, and a
  // server that is away reports why a connection cannot be made.
  if (impl_->health) {
    if (impl_->health->Run(ctx, "", nullptr)) return Ok();
    impl_->health.reset();
    if (auto err = ctx.Err()) return Fail(*err);
  }
  auto c = Connection::Open(impl_->pool.Info(), ctx, impl_->clock, nullptr);
  if (!c) return Fail(c.error());
  if (auto r = (*c)->Run(ctx, "", nullptr); !r) return Fail(r.error());
  impl_->health = std::move(*c);
  return Ok();
}

Result<Rows> DB::Exec(const Context& ctx, std::string_view sql,
                      std::initializer_list<Param> params) {
  return ExecList(ctx, sql, std::vector<Param>(params));
}

Result<Rows> DB::ExecList(const Context& ctx, std::string_view sql,
                          const std::vector<Param>& params) {
  return impl_->withConn<Rows>(ctx, [&](Connection& c, ConnScope* scope) -> Result<Rows> {
    if (auto begun = BeginIfPending(c, scope); !begun) return Fail(begun.error());
    // With statements waiting in the pipeline, this one joins them and the
    // whole batch makes one round trip.
    auto r = c.Queued() > 0 ? c.RunQueued(ctx, sql, params) : c.Run(ctx, sql, &params);
    if (!r) {
      impl_->statement_errors.fetch_add(1, std::memory_order_relaxed);
      return Fail(r.error());
    }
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
    if (auto r = c.Run(ctx, sql, &ps); !r) {
      impl_->statement_errors.fetch_add(1, std::memory_order_relaxed);
      return Fail(r.error());
    }
    return Ok();
  });
}

PoolFigures DB::PoolNow() { return impl_->pool.Snapshot(); }
uint64_t DB::StatementErrors() const {
  return impl_->statement_errors.load(std::memory_order_relaxed);
}
uint64_t DB::Rollbacks() const { return RollbackCount(); }
void DB::SetWaitObserver(std::function<void(base::Duration)> observe) {
  impl_->pool.SetWaitObserver(std::move(observe));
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
    return Transact(impl_.get(), *scope->conn, impl_->clock, ctx, fn);
  }
  auto c = impl_->pool.Acquire(ctx);
  if (!c) return Fail(c.error());
  Pool::Lease lease(&impl_->pool, std::move(*c));
  Result<> done = Transact(impl_.get(), *lease, impl_->clock, ctx, fn);
  if (!done && impl_->replanned(*lease, ctx)) {
    done = Transact(impl_.get(), *lease, impl_->clock, ctx, fn);
  }
  return done;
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

Stats DB::Counters() const {
  Stats s;
  s.AcquireTimeouts = impl_->pool.AcquireTimeouts();
  s.Reprepares = impl_->reprepares.load(std::memory_order_relaxed);
  return s;
}

void DB::CancelInFlight(base::Duration wait) { impl_->pool.CancelInFlight(wait); }

void DB::Close() {
  // A check in progress keeps its connection until it is done; the next one
  // finds the pool closed and drops it.
  if (impl_->takeHealth(Context())) {
    impl_->health.reset();
    impl_->giveHealthBack();
  }
  impl_->pool.Close();
}

}  // namespace tolvane::store::postgres
