// The database pool of the PostgreSQL mode, over libpq: Open pings the server
// within 5 seconds; Exec runs one parameterised statement, prepared once per
// connection; Run groups statements in one transaction that rides in the
// context, so a store call made with that context runs on the transaction's
// connection without the store knowing. Inside a transaction, statements
// whose result nobody reads (Defer), BEGIN and COMMIT are pipelined with the
// next statement that needs an answer. Every call honours the context's
// deadline and cancellation; a broken connection is dropped and the next call
// opens a new one, so the pool recovers by itself when the server returns.
// Connections speak UTF-8 and read times in the ISO style, and transactions
// are read committed, whatever the database or role sets by default. When a
// prepared statement meets a table whose column types changed since it was
// prepared (another instance migrated the database), the connection's
// statements are dropped and the unit of work (a Hold, a Run outside one,
// or a single statement outside both) runs once more, so a rolling deploy
// does not fail calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/domain/transactor.h"
#include "internal/store/postgres/rows.h"

namespace tolvane::store::postgres {

// Settings of Open. A limit of 0 or below leaves the pool's own default.
struct Config {
  std::string DSN;                              // handed unchanged to libpq
  int64_t MaxOpenConns = 0;                     // most connections at once
  int64_t MaxIdleConns = 0;                     // most idle connections kept
  std::chrono::nanoseconds ConnMaxLifetime{0};  // age after which a connection retires
  // True: each statement is prepared once per connection under a name and
  // reused. False: sent each time as the unnamed statement (parse, bind and
  // execute together), which a transaction pooler in front of the server
  // can carry, since it may hand each transaction another server session.
  bool Prepared = true;
  // The longest a caller waits in line for a connection when every one is
  // taken; past it the call fails with ErrorCode::kBusy. 0: as long as the
  // caller's context allows.
  std::chrono::nanoseconds AcquireTimeout{0};
};

// What the pool has counted since it opened.
struct Stats {
  uint64_t AcquireTimeouts = 0;  // calls refused with kBusy
  // Connections whose prepared statements were dropped and prepared again
  // because a column they read changed type, each followed by one more run.
  uint64_t Reprepares = 0;
};

// The pool's connections and callers now, for the metrics.
struct PoolFigures {
  int64_t Open = 0;  // idle, in use and being opened
  int64_t InUse = 0;
  int64_t Idle = 0;
  int64_t Waiters = 0;  // callers in line for a connection
};

// What every store answers when it was built without a pool (kUnavailable).
inline constexpr std::string_view kDBNil = "db is nil";
inline domain::Error DBNil() { return domain::UnavailableError(std::string(kDBNil)); }

// What a lookup answers when it finds no row (kNotFound).
inline domain::Error NoRows() { return domain::NotFoundError("sql: no rows in result set"); }

// A statement parameter in PostgreSQL's text form, or SQL NULL.
using Param = std::optional<std::string_view>;

class ConnInfo;

// The connection pool. Thread-safe; share one per process.
class DB : public domain::Transactor {
 public:
  // Creates the pool for cfg.DSN and pings the server within 5 seconds.
  // Fails with "dsn is required" for an empty DSN, or with libpq's error
  // text unchanged when the connection or the ping fails (pool closed). The
  // pool keeps `clock` (not owned) for connection lifetimes and the time
  // limits of its own (the start-up ping, rollbacks); the deadlines of
  // callers' contexts are measured on their own clocks.
  static domain::Result<std::unique_ptr<DB>> Open(const Config& cfg,
                                                  base::Clock& clock = base::SystemClock());

  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Round trip to the server within ctx.
  domain::Result<> Ping(const domain::Context& ctx);

  // Runs one statement with positional parameters ($1, $2, ...). The statement
  // is prepared on first use on each connection and reused afterwards. Runs
  // on the transaction's connection when ctx carries a transaction of this
  // pool. The server's error text is returned unchanged; a unique violation
  // carries ErrorCode::kConflict, an ended ctx kDeadlineExceeded/kCanceled
  // (the statement is cancelled on the server).
  domain::Result<Rows> Exec(const domain::Context& ctx, std::string_view sql,
                            std::initializer_list<Param> params = {});
  // As Exec, for a statement whose parameters are chosen at run time (a list
  // with optional filters); the views in `params` must outlive the call.
  domain::Result<Rows> ExecList(const domain::Context& ctx, std::string_view sql,
                                const std::vector<Param>& params);

  // Runs a statement whose caller needs to know only whether it failed.
  // Inside a transaction of Run it is queued on the transaction's connection
  // and goes to the server with the next Exec or with the COMMIT, in one
  // round trip; its error then comes back unchanged from that Exec or from
  // Run, and the transaction is rolled back. Elsewhere it runs at once.
  domain::Result<> Defer(const domain::Context& ctx, std::string_view sql,
                         std::initializer_list<Param> params = {});

  // Runs a command text without parameters that may hold several statements
  // (the simple-query protocol), on the context's transaction when it has one.
  domain::Result<> ExecScript(const domain::Context& ctx, std::string_view sql);

  // domain::Transactor: BEGIN ISOLATION LEVEL READ COMMITTED, fn(ctx with
  // the transaction), COMMIT or ROLLBACK. A nested Run on a context that
  // already carries a transaction of this pool just calls fn in it. A Run
  // inside WithConnection opens its transaction on the pinned connection.
  // Outside any Hold or WithConnection, a Run that failed on a stale
  // prepared plan runs fn again once; inside one, the Hold does.
  domain::Result<> Run(const domain::Context& ctx,
                       const std::function<domain::Result<>(const domain::Context&)>& fn) override;

  // Calls fn with a context whose statements all run on one connection of the
  // pool, outside any transaction, for work that needs one server session
  // throughout (session-level advisory locks). The connection goes back to
  // the pool afterwards, or is closed when it broke. Returns fn's result.
  domain::Result<> WithConnection(
      const domain::Context& ctx,
      const std::function<domain::Result<>(const domain::Context&)>& fn);

  // Round trip to the server on a connection kept for health checks alone,
  // outside the pool and its limit, so a pool busy with slow statements or
  // with callers queueing for a connection does not make the database look
  // down. The connection is opened on first use and replaced when it breaks.
  // Concurrent calls take turns, each within its own ctx.
  domain::Result<> HealthPing(const domain::Context& ctx);

  // domain::Transactor: fn runs on one connection of the pool (its statements
  // and a Run inside it), which goes back to the pool afterwards like any
  // other; unlike WithConnection, a failure of fn does not retire it. fn
  // runs a second time when its first run failed on a stale prepared plan,
  // so it must not depend on what its first run did in memory.
  domain::Result<> Hold(const domain::Context& ctx,
                        const std::function<domain::Result<>(const domain::Context&)>& fn) override;

  // For a shutdown whose drain ran out of time: refuses every statement from
  // now on ("sql: database is closed"), asks the server to cancel the
  // statements in flight on every connection in use (as an ended context
  // does), and waits until those connections have come back or `wait` has
  // passed on the pool's clock. A unit of work cut off this way is rolled
  // back rather than committed after the process has gone. Close is still
  // to be called.
  void CancelInFlight(base::Duration wait);

  // Closes every idle connection and refuses new work with "sql: database is
  // closed". Connections in use close when they are returned. Idempotent.
  void Close();

  // Read-only figures for the metrics: the pool's, and the statements that
  // failed so far (Exec, ExecList, Defer) and the units of work rolled back.
  PoolFigures PoolNow();
  uint64_t StatementErrors() const;
  uint64_t Rollbacks() const;
  // See Pool::SetWaitObserver; at assembly, before the first statement.
  void SetWaitObserver(std::function<void(base::Duration)> observe);
  Stats Counters() const;

 private:
  DB(const Config& cfg, ConnInfo info, base::Clock& clock);
  // HealthPing with the health connection taken.
  domain::Result<> healthPing(const domain::Context& ctx);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::store::postgres
