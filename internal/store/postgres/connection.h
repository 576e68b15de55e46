// One libpq connection of the pool: non-blocking, its statements prepared on
// first use and then reused by name (or, for a transaction pooler in front of
// the server, sent each time as the unnamed statement: parse, bind and
// execute in one message batch), statements queued in pipeline mode and
// read back together with the next one that needs an answer, and every wait
// on its socket bounded by the caller's context. A connection found broken
// (lost, cancelled in mid-statement, protocol state unknown) is never reused.
// Not thread-safe, except InFlightCancel: one caller at a time (the pool
// lends it to one caller; a transaction's scope serialises the callers that
// share it).
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// What a statement answers once its pool is closed or stopping.
inline constexpr char kClosedText[] = "sql: database is closed";

// What a statement of a transaction that failed earlier answers.
inline constexpr char kAbortedText[] =
    "current transaction is aborted, commands ignored until end of transaction block";

// The settings of a connection string, as the service connects with them:
// whatever the string says, plus client_encoding UTF8 in the startup packet,
// and DateStyle ISO, which libpq puts in the startup packet only from the
// environment (PGDATESTYLE). Both beat what the database or the role sets by
// default, so text is stored and read as UTF-8 and times are read back in
// the ISO form Rows::Time parses, and a transaction pooler passes both on
// (it refuses or drops an `options=-c ...` setting).
class ConnInfo {
 public:
  // Parses `dsn` (key=value or URI form). Fails with libpq's error text for
  // a malformed string. The first call sets PGDATESTYLE for the whole
  // process; it must come before any connection is made while other
  // threads may read the environment (the service opens its pool at start,
  // before it serves).
  static domain::Result<ConnInfo> Parse(const std::string& dsn);

  const std::vector<std::string>& Keywords() const { return keywords_; }
  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::vector<std::string> keywords_;
  std::vector<std::string> values_;
};

class Connection {
 public:
  // Connects with `info` within ctx and notes the time on `clock`. Once
  // `stopping` (not owned; null: never) is set, nothing more is sent: every
  // statement fails with "sql: database is closed" and breaks the
  // connection. Fails with libpq's error text.
  // `named`: statements are prepared once under a name and reused; false:
  // every statement goes as the unnamed one, parsed anew each time.
  static domain::Result<std::unique_ptr<Connection>> Open(const ConnInfo& info,
                                                          const domain::Context& ctx,
                                                          base::Clock& clock,
                                                          const std::atomic<bool>* stopping,
                                                          bool named = true);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the outcome of whatever is queued (a failure there is returned
  // instead), then sends `sql` and reads its outcome: a prepared statement
  // when `params` is given, else a simple query (several statements allowed).
  // Returns the last result, or the first error.
  domain::Result<ResultPtr> Run(const domain::Context& ctx, std::string_view sql,
                                const std::vector<Param>* params);

  // Queues `sql` in pipeline mode without waiting for its result: a prepared
  // statement (prepared in the same pipeline on first use) when `params` is
  // given, else a parameterless command through the extended protocol (BEGIN,
  // COMMIT). Nothing is read; Drain collects the outcome.
  domain::Result<> Enqueue(std::string_view sql, const std::vector<Param>* params);

  // Queues `sql` behind the statements already queued and reads the lot: the
  // first error among them, or this statement's result.
  domain::Result<ResultPtr> RunQueued(const domain::Context& ctx, std::string_view sql,
                                      const std::vector<Param>& params);

  // Ends the pipeline: a sync point, then the results of every queued
  // statement in order. Returns the last statement's result (null when
  // nothing was queued), or the first error (the statements after it did not
  // run). Leaves the connection out of pipeline mode, or broken when that
  // cannot be done. When ctx ends first, the statements are cancelled and the
  // connection is broken.
  domain::Result<ResultPtr> Drain(const domain::Context& ctx);

  // Statements queued and not yet read.
  int Queued() const { return queued_; }

  // A broken connection is closed when it is given back, never reused.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  PGTransactionStatusType TransactionStatus() const { return PQtransactionStatus(pg_); }

  // Not broken, connected and outside any transaction: fit for another caller.
  bool Reusable() const;

  // Reads what the server sent to the idle connection (a termination notice
  // and the end of the stream, typically) without waiting; false when it is
  // gone.
  bool IdleStillUsable();

  base::TimePoint Opened() const { return opened_; }

  // Whether a statement failed since the last call because its prepared
  // plan no longer fits the table it reads (a column's type changed under
  // it: SQLSTATE 0A000, "cached plan must not change result type"). Clears
  // the mark.
  bool TakeStalePlan() { return std::exchange(stale_plan_, false); }

  // Forgets every statement prepared on this connection, on the server too
  // (DEALLOCATE ALL, outside any transaction), so that each is prepared
  // again from its text on next use.
  domain::Result<> ForgetPrepared(const domain::Context& ctx);

  // The request that stops what the server runs for this connection, while
  // statements are in flight (sent or queued, their results not all read);
  // null otherwise. Thread-safe, for a caller that knows the connection lives
  // (the pool, holding its lock).
  std::shared_ptr<PGcancel> InFlightCancel() const;

  // Sends `cancel` (not null) to the server on a thread of its own: the
  // request opens a connection of its own and may block (a server that does
  // not answer), so nobody waits for it.
  static void SendCancel(std::shared_ptr<PGcancel> cancel);

 private:
  friend class Pool;
  // What the results read back come to.
  struct Outcome;
  struct Reading;

  Connection() = default;

  static void receiveNotice(void* self, const PGresult* r);

  domain::Error connectionError();
  domain::Error statementError(const PGresult* r);
  // Waits until the socket is ready for `events` or ctx ends.
  domain::Result<short> waitSocket(short events, const domain::Context& ctx);
  void wake();
  // Marks statements in flight before anything is sent; refused, breaking
  // the connection, once the pool is stopping.
  domain::Result<> startSending();
  // Sends the cancel request for the statement running now.
  void cancelRunning();
  domain::Result<> flush(const domain::Context& ctx);
  domain::Result<> awaitResult(const domain::Context& ctx);
  // Reads every result of the statement sent last.
  domain::Result<ResultPtr> collect(const domain::Context& ctx);
  // The name `text` is prepared under on this connection, preparing it first
  // when it is new: in the pipeline when `ctx` is null (the name stands only
  // once the pipeline went through without an error), else at once.
  domain::Result<const std::string*> preparedName(const std::string& text, int n,
                                                  const domain::Context* ctx);
  // Sends the prepared statement `name` with `params`.
  domain::Result<> sendPrepared(const std::string& name, const std::vector<Param>& params);
  // Sends `text` with `params` as the unnamed statement.
  domain::Result<> sendUnnamed(const std::string& text, const std::vector<Param>& params);
  // Sends `text` with `params` the connection's way: prepared under a name
  // (in the pipeline when `ctx` is null) or as the unnamed statement.
  domain::Result<> sendStatement(const std::string& text, const std::vector<Param>& params,
                                 const domain::Context* ctx);

  PGconn* pg_ = nullptr;
  std::shared_ptr<PGcancel> cancel_;
  // Written when the context of a wait ends, so that the wait wakes.
  int wake_fd_ = -1;
  const std::atomic<bool>* stopping_ = nullptr;
  std::atomic<bool> in_flight_{false};
  base::TimePoint opened_{};
  // The connection's place among the pool's connections in use.
  size_t lease_slot_ = 0;
  // Prepared statements: SQL text -> name.
  std::unordered_map<std::string, std::string> prepared_;
  uint64_t statements_ = 0;
  // Statements sent in pipeline mode whose results are not read yet, and the
  // texts prepared among them.
  int queued_ = 0;
  std::vector<std::string> queued_prepares_;
  bool broken_ = false;
  bool named_ = true;
  bool stale_plan_ = false;
};

}  // namespace tolvane::store::postgres
