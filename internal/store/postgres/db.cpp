#include "internal/store/postgres/db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::store::postgres {

using domain::Context;
using domain::Error;
using domain::ErrorCode;
using domain::Fail;
using domain::Instant;
using domain::Ok;
using domain::Result;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest single wait on a socket or a free connection: cancellation of a
// context is a flag without a wake-up, so waits look at it this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr int64_t kDefaultMaxIdle = 2;
constexpr auto kOpenPingTimeout = std::chrono::seconds(5);
// A rollback after a failed or cancelled unit of work must not depend on the
// caller's context, which may have ended; it gets a bound of its own.
constexpr auto kRollbackTimeout = std::chrono::seconds(5);
constexpr char kClosedText[] = "sql: database is closed";
constexpr char kScopeEndedText[] = "sql: transaction has already been committed or rolled back";
constexpr char kAbortedText[] =
    "current transaction is aborted, commands ignored until end of transaction block";
constexpr char kLostText[] = "sql: connection lost during the transaction";

struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// libpq's messages end in a line feed; the error text does not.
std::string trimTrailing(const char* s) {
  std::string out = s != nullptr ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// One server connection with its prepared statements (SQL text -> name).
struct Conn {
  PGconn* pg = nullptr;
  SteadyClock::time_point opened = SteadyClock::now();
  std::unordered_map<std::string, std::string> prepared;
  uint64_t statements = 0;
  // Statements sent in pipeline mode whose results are not read yet, and the
  // texts prepared among them: their names stand only once the pipeline
  // went through without an error.
  int queued = 0;
  std::vector<std::string> queued_prepares;
  // Set once the connection cannot be trusted any more (lost, cancelled in
  // mid-statement, protocol state unknown); such a connection is closed when
  // it is given back, never reused.
  bool broken = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }
};

bool isFatal(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr &&
         (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

// Notices are not logged. One that is fatal (the server ending an idle
// connection, which it reports this way) marks the connection broken.
void receiveNotice(void* conn, const PGresult* r) {
  if (isFatal(r)) static_cast<Conn*>(conn)->broken = true;
}

// A connection pinned to a context: a transaction of Run, or the session of
// WithConnection. Statements on the scope are serialised by its mutex (the
// owning thread may re-enter it).
struct ConnScope final : domain::Scope {
  ConnScope(const void* owner_pool, Conn* c, bool tx) : owner(owner_pool), conn(c), in_tx(tx) {}
  const void* owner;
  std::recursive_mutex mu;
  Conn* conn;  // null once the scope has ended
  bool in_tx;
  // A transaction's BEGIN goes out with its first statement rather than on a
  // round trip of its own; until then nothing has reached the server.
  bool begin_pending = false;
  bool begun = false;
};

ConnScope* scopeOf(const Context& ctx, const void* owner) {
  auto* s = dynamic_cast<ConnScope*>(ctx.CurrentScope());
  return s != nullptr && s->owner == owner ? s : nullptr;
}

// Waits until the connection's socket is ready for `events`, in slices, so
// that an ended ctx is noticed; returns the ready events.
Result<short> waitSocket(PGconn* pg, short events, const Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int fd = PQsocket(pg);
    if (fd < 0) return Fail("sql: connection has no socket");
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left < slice) slice = std::max(left, std::chrono::milliseconds(0));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
  }
}

// Asks the server to stop the statement running on `pg`. The request opens a
// connection of its own and may block, so it runs on a thread of its own; the
// caller drops the connection at once.
void cancelInBackground(PGconn* pg) {
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) return;
  auto send = [cancel] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  };
  try {
    std::thread(send).detach();
  } catch (const std::system_error&) {
    send();
  }
}

Error connectionError(Conn& c) {
  c.broken = true;
  return Error(trimTrailing(PQerrorMessage(c.pg)));
}

// The error of a failed statement: the first line of the server's report,
// severity and message ("ERROR:  division by zero"), with its SQLSTATE turned
// into the codes callers branch on. Errors libpq makes itself (a lost
// connection) carry neither and keep libpq's text. A fatal error, or one
// without SQLSTATE, ends the connection.
Error statementError(Conn& c, const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (isFatal(r) || state == nullptr || std::strncmp(state, "08", 2) == 0) c.broken = true;
  ErrorCode code = ErrorCode::kGeneric;
  if (state != nullptr && std::strcmp(state, "23505") == 0) code = ErrorCode::kConflict;
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (severity == nullptr || message == nullptr) {
    return Error(trimTrailing(PQresultErrorMessage(r)), code);
  }
  return Error(std::string(severity) + ":  " + message, code);
}

Result<std::unique_ptr<Conn>> connect(const std::string& dsn, const Context& ctx) {
  auto c = std::make_unique<Conn>();
  c->pg = PQconnectStart(dsn.c_str());
  if (c->pg == nullptr) return Fail("out of memory allocating a connection");
  if (PQstatus(c->pg) == CONNECTION_BAD) return Fail(connectionError(*c));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(connectionError(*c));
    auto ready = waitSocket(c->pg, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx);
    if (!ready) return Fail(ready.error());
    st = PQconnectPoll(c->pg);
  }
  if (PQsetnonblocking(c->pg, 1) != 0) return Fail(connectionError(*c));
  PQsetNoticeReceiver(c->pg, receiveNotice, c.get());
  c->opened = SteadyClock::now();
  return c;
}

// Reads what the server sent to an idle connection (a termination notice and
// the end of the stream, typically) without waiting; false when it is gone.
bool idleStillUsable(Conn& c) {
  if (c.broken || PQstatus(c.pg) != CONNECTION_OK) return false;
  for (int i = 0; i < 8; ++i) {
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    if (p.fd < 0) return false;
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == EINTR;
    // Reading and parsing hands a termination notice to receiveNotice.
    if (PQconsumeInput(c.pg) == 0 || PQisBusy(c.pg) != 0 || c.broken ||
        PQstatus(c.pg) != CONNECTION_OK) {
      return false;
    }
  }
  return PQtransactionStatus(c.pg) == PQTRANS_IDLE;
}

Result<> flush(Conn& c, const Context& ctx) {
  for (;;) {
    const int f = PQflush(c.pg);
    if (f == 0) return Ok();
    if (f < 0) return Fail(connectionError(c));
    auto ready = waitSocket(c.pg, POLLOUT | POLLIN, ctx);
    if (!ready) {
      cancelInBackground(c.pg);
      c.broken = true;
      return Fail(ready.error());
    }
    if ((*ready & POLLIN) != 0 && PQconsumeInput(c.pg) == 0) return Fail(connectionError(c));
  }
}

// Waits until libpq holds a whole result to hand out. When ctx ends first,
// the statement is cancelled and the connection marked for closing.
Result<> awaitResult(Conn& c, const Context& ctx) {
  while (PQisBusy(c.pg) != 0) {
    auto ready = waitSocket(c.pg, POLLIN, ctx);
    if (!ready) {
      cancelInBackground(c.pg);
      c.broken = true;
      return Fail(ready.error());
    }
    if (PQconsumeInput(c.pg) == 0) return Fail(connectionError(c));
  }
  return Ok();
}

// What the results of the statements sent come to: the last successful
// result, or the first error.
struct Outcome {
  ResultPtr kept;
  std::optional<Error> first_error;

  // Takes one result in. False for a COPY, which this pool cannot serve; the
  // connection is then marked broken.
  bool Take(Conn& c, ResultPtr r) {
    switch (PQresultStatus(r.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!first_error) kept = std::move(r);
        return true;
      case PGRES_PIPELINE_ABORTED:
        if (!first_error) first_error = Error(kAbortedText);
        return true;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        c.broken = true;
        return false;
      default:
        if (!first_error) first_error = statementError(c, r.get());
        return true;
    }
  }

  Result<ResultPtr> Get() {
    if (first_error) return Fail(*first_error);
    return std::move(kept);
  }
};

constexpr std::string_view kCopyText = "sql: COPY is not supported";

// Reads every result of the statement sent last. Returns the last successful
// result, or the first error. When ctx ends first, the statement is cancelled
// and the connection marked for closing.
Result<ResultPtr> collect(Conn& c, const Context& ctx) {
  if (auto flushed = flush(c, ctx); !flushed) return Fail(flushed.error());
  Outcome out;
  for (;;) {
    if (auto ready = awaitResult(c, ctx); !ready) return Fail(ready.error());
    ResultPtr r(PQgetResult(c.pg));
    if (r == nullptr) break;
    if (!out.Take(c, std::move(r))) return Fail(std::string(kCopyText));
  }
  if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
  return out.Get();
}

// The parameters of a statement as libpq wants them: pointers into owned,
// NUL-terminated copies (a string_view need not end in NUL).
struct ParamValues {
  explicit ParamValues(const std::vector<Param>& params) {
    owned.reserve(params.size());
    values.reserve(params.size());
    for (const Param& p : params) {
      if (!p) {
        values.push_back(nullptr);
        continue;
      }
      owned.emplace_back(*p);
      values.push_back(owned.back().c_str());
    }
  }
  std::vector<std::string> owned;
  std::vector<const char*> values;
};

// Queues `sql` on c in pipeline mode without waiting for its result: a
// prepared statement (prepared in the same pipeline on first use) when
// `params` is given, else a parameterless command through the extended
// protocol (BEGIN, COMMIT). Nothing is read; drain collects the outcome.
Result<> enqueue(Conn& c, std::string_view sql, const std::vector<Param>* params) {
  if (c.broken) return Fail("sql: connection is broken");
  if (PQpipelineStatus(c.pg) == PQ_PIPELINE_OFF && PQenterPipelineMode(c.pg) == 0) {
    return Fail(connectionError(c));
  }
  const std::string text(sql);
  if (params == nullptr) {
    if (PQsendQueryParams(c.pg, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      return Fail(connectionError(c));
    }
    ++c.queued;
    return Ok();
  }
  const int n = static_cast<int>(params->size());
  auto it = c.prepared.find(text);
  if (it == c.prepared.end()) {
    std::string name = "tolvane_" + std::to_string(++c.statements);
    if (PQsendPrepare(c.pg, name.c_str(), text.c_str(), n, nullptr) == 0) {
      return Fail(connectionError(c));
    }
    ++c.queued;
    c.queued_prepares.push_back(text);
    it = c.prepared.emplace(text, std::move(name)).first;
  }
  const ParamValues pv(*params);
  if (PQsendQueryPrepared(c.pg, it->second.c_str(), n, pv.values.data(), nullptr, nullptr, 0) ==
      0) {
    return Fail(connectionError(c));
  }
  ++c.queued;
  return Ok();
}

// Ends the pipeline of c: a sync point, then the results of every queued
// statement in order. Returns the last statement's result, or the first
// error (the statements after it did not run). Leaves c out of pipeline mode,
// or marked broken when that cannot be done. When ctx ends first, the
// statements are cancelled and the connection marked for closing.
Result<ResultPtr> drain(Conn& c, const Context& ctx) {
  if (PQpipelineStatus(c.pg) == PQ_PIPELINE_OFF) return ResultPtr();
  if (c.broken) return Fail("sql: connection is broken");
  if (PQpipelineSync(c.pg) == 0) return Fail(connectionError(c));
  if (auto flushed = flush(c, ctx); !flushed) return Fail(flushed.error());
  Outcome out;
  for (;;) {
    if (auto ready = awaitResult(c, ctx); !ready) return Fail(ready.error());
    ResultPtr r(PQgetResult(c.pg));
    if (r == nullptr) {
      // The end of one statement's results, or a connection that went away.
      if (PQstatus(c.pg) != CONNECTION_OK) return Fail(connectionError(c));
      continue;
    }
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    if (!out.Take(c, std::move(r))) return Fail(std::string(kCopyText));
  }
  c.queued = 0;
  if (out.first_error) {
    // A prepare of this pipeline may not have run: prepare it anew next time.
    for (const std::string& text : c.queued_prepares) c.prepared.erase(text);
  }
  c.queued_prepares.clear();
  if (PQexitPipelineMode(c.pg) == 0 || PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
  return out.Get();
}

// Runs `sql` on c: through the extended protocol with a prepared statement
// when `params` is given, else as a simple query (several statements allowed).
Result<ResultPtr> runOn(Conn& c, const Context& ctx, std::string_view sql,
                        const std::vector<Param>* params) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (c.broken) return Fail("sql: connection is broken");
  if (auto drained = drain(c, ctx); !drained) return Fail(drained.error());
  const std::string text(sql);
  if (params == nullptr) {
    if (PQsendQuery(c.pg, text.c_str()) == 0) return Fail(connectionError(c));
    return collect(c, ctx);
  }
  const int n = static_cast<int>(params->size());
  auto it = c.prepared.find(text);
  if (it == c.prepared.end()) {
    std::string name = "tolvane_" + std::to_string(++c.statements);
    if (PQsendPrepare(c.pg, name.c_str(), text.c_str(), n, nullptr) == 0) {
      return Fail(connectionError(c));
    }
    if (auto prepared = collect(c, ctx); !prepared) return Fail(prepared.error());
    it = c.prepared.emplace(text, std::move(name)).first;
  }
  const ParamValues pv(*params);
  if (PQsendQueryPrepared(c.pg, it->second.c_str(), n, pv.values.data(), nullptr, nullptr, 0) ==
      0) {
    return Fail(connectionError(c));
  }
  return collect(c, ctx);
}

// Queues `sql` behind the statements already in c's pipeline and reads the
// lot: the first error among them, or this statement's result.
Result<ResultPtr> runQueued(Conn& c, const Context& ctx, std::string_view sql,
                            const std::vector<Param>& params) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto queued = enqueue(c, sql, &params); !queued) return Fail(queued.error());
  return drain(c, ctx);
}

// Reads 1+ digits at pos into out (no sign).
bool readNumber(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits,
                int64_t& out) {
  size_t end = pos;
  while (end < s.size() && end - pos < max_digits && s[end] >= '0' && s[end] <= '9') ++end;
  if (end - pos < min_digits) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + end, out);
  if (ec != std::errc()) return false;
  pos = end;
  return true;
}

bool take(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Parses timestamptz output in the ISO style: "YYYY-MM-DD HH:MM:SS[.f]" and an
// offset "+HH", "+HH:MM" or "+HH:MM:SS", then optionally " BC".
Result<Instant> parseTimestamptz(std::string_view s) {
  auto bad = [&] { return Fail("cannot parse \"" + std::string(s) + "\" as timestamptz"); };
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(s, pos, 4, 9, year) || !take(s, pos, '-') || !readNumber(s, pos, 2, 2, month) ||
      !take(s, pos, '-') || !readNumber(s, pos, 2, 2, day) || !take(s, pos, ' ') ||
      !readNumber(s, pos, 2, 2, hour) || !take(s, pos, ':') || !readNumber(s, pos, 2, 2, minute) ||
      !take(s, pos, ':') || !readNumber(s, pos, 2, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (take(s, pos, '.')) {
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad();
  const int sign = s[pos++] == '-' ? -1 : 1;
  int64_t oh = 0, om = 0, os = 0;
  if (!readNumber(s, pos, 2, 2, oh)) return bad();
  if (take(s, pos, ':')) {
    if (!readNumber(s, pos, 2, 2, om)) return bad();
    if (take(s, pos, ':') && !readNumber(s, pos, 2, 2, os)) return bad();
  }
  if (s.substr(pos) == " BC") {
    year = 1 - year;
    pos = s.size();
  }
  if (pos != s.size()) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60 || om > 59 || os > 59) return bad();
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const int64_t offset = sign * (oh * 3600 + om * 60 + os);
  const int64_t unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Instant::FromUnix(unix_seconds, static_cast<int32_t>(nanos));
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows

struct Rows::Impl {
  ResultPtr res;
};

Rows::Rows() = default;
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;

int Rows::Count() const { return impl_ && impl_->res ? PQntuples(impl_->res.get()) : 0; }

int64_t Rows::Affected() const {
  if (!impl_ || !impl_->res) return 0;
  std::string_view s = PQcmdTuples(impl_->res.get());
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

bool Rows::IsNull(int row, int col) const {
  if (!impl_ || !impl_->res) return true;
  const PGresult* r = impl_->res.get();
  if (row < 0 || row >= PQntuples(r) || col < 0 || col >= PQnfields(r)) return true;
  return PQgetisnull(r, row, col) != 0;
}

std::string_view Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  const PGresult* r = impl_->res.get();
  return std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

namespace {
std::unexpected<Error> nullColumn(int row, int col) {
  return Fail("sql: row " + std::to_string(row) + " column " + std::to_string(col) +
              " is NULL or absent");
}
}  // namespace

namespace {
// A whole column text as a number of type T; `kind` names T in the error.
template <class T>
Result<T> parseNumber(std::string_view s, std::string_view kind) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Fail("cannot parse \"" + std::string(s) + "\" as " + std::string(kind));
  }
  return v;
}
}  // namespace

Result<int64_t> Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  return parseNumber<int64_t>(Text(row, col), "integer");
}

Result<double> Rows::Real(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  return parseNumber<double>(Text(row, col), "real");
}

Result<bool> Rows::Bool(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  const std::string_view s = Text(row, col);
  if (s == "t") return true;
  if (s == "f") return false;
  return Fail("cannot parse \"" + std::string(s) + "\" as boolean");
}

Result<Instant> Rows::Time(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  return parseTimestamptz(Text(row, col));
}

std::string TimeParam(const Instant& t) { return t.Format(); }

// ---------------------------------------------------------------------------
// DB

struct DB::Impl {
  std::string dsn;
  int64_t max_open = 0;  // 0: no limit
  int64_t max_idle = kDefaultMaxIdle;
  std::chrono::nanoseconds lifetime{0};  // 0: connections never retire

  // A caller waiting for a connection; `woken` once it was handed one (or
  // told to look again, with none).
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;
    bool woken = false;
  };

  // The health check's own connection (HealthPing).
  std::timed_mutex health_mu;
  std::unique_ptr<Conn> health;

  std::mutex mu;
  std::deque<Waiter*> waiters;              // first in line first
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  int64_t open = 0;                         // idle, in use and being opened
  bool closed = false;

  bool expired(const Conn& c) const {
    return lifetime.count() > 0 && SteadyClock::now() - c.opened >= lifetime;
  }

  // A connection for the caller alone: an idle one, a new one while under
  // the limit, or the next one given back, waiting no longer than ctx allows.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu);
        for (;;) {
          if (closed) return Fail(kClosedText);
          if (auto err = ctx.Err()) return Fail(*err);
          if (!idle.empty()) {
            c = std::move(idle.back());
            idle.pop_back();
            break;
          }
          if (max_open <= 0 || open < max_open) {
            ++open;
            lock.unlock();
            auto opened = connect(dsn, ctx);
            if (!opened) {
              lock.lock();
              --open;
              wakeNextLocked();
            }
            return opened;
          }
          // In line for the next connection given back. It is handed to the
          // first caller in line directly, so a wake-up is never for nothing
          // and nobody is overtaken by callers that came later.
          Waiter me;
          waiters.push_back(&me);
          while (!me.woken) {
            if (closed || ctx.Err()) break;
            auto until = SteadyClock::now() + kWaitSlice;
            if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
            me.cv.wait_until(lock, until);
          }
          if (!me.woken) std::erase(waiters, &me);
          if (me.conn) return std::move(me.conn);
          // Woken without a connection (one was closed, making room to open
          // another, or the pool closed), or out of time: look again.
        }
      }
      // Checked outside the lock: the check reads the socket, and every
      // other caller would wait on it.
      if (!expired(*c) && idleStillUsable(*c)) return c;
      c.reset();
      std::lock_guard lock(mu);
      --open;
      wakeNextLocked();
    }
  }

  // Wakes the first caller in line, handing it `c` when given.
  void wakeNextLocked(std::unique_ptr<Conn> c = nullptr) {
    if (waiters.empty()) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->conn = std::move(c);
    w->woken = true;
    w->cv.notify_one();
  }

  // Takes a connection back: handed to the first caller in line, or kept
  // idle, when healthy, outside a transaction, young enough and within the
  // idle limit; closed otherwise.
  void release(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> doomed;
    std::lock_guard lock(mu);
    const bool healthy = !closed && !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
                         PQtransactionStatus(c->pg) == PQTRANS_IDLE && !expired(*c);
    if (healthy && !waiters.empty()) {
      wakeNextLocked(std::move(c));
      return;
    }
    if (healthy && static_cast<int64_t>(idle.size()) < max_idle) {
      idle.push_back(std::move(c));
      return;
    }
    --open;
    doomed = std::move(c);
    wakeNextLocked();
  }

  // A connection borrowed for one call, given back when the lease ends (also
  // when the call throws).
  class Lease {
   public:
    Lease(Impl* pool, std::unique_ptr<Conn> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (conn_) pool_->release(std::move(conn_));
    }
    Conn& operator*() const { return *conn_; }

   private:
    Impl* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Calls fn with the connection ctx pins and its scope, or with one borrowed
  // for the call and no scope.
  template <class T, class Fn>
  Result<T> withConn(const Context& ctx, Fn&& fn) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (ConnScope* scope = scopeOf(ctx, this)) {
      std::lock_guard lock(scope->mu);
      if (scope->conn == nullptr) return Fail(kScopeEndedText);
      return fn(*scope->conn, scope);
    }
    auto c = acquire(ctx);
    if (!c) return Fail(c.error());
    Lease lease(this, std::move(*c));
    return fn(*lease, static_cast<ConnScope*>(nullptr));
  }

  // Calls fn with a context pinned to one connection of the pool.
  Result<> pinned(const Context& ctx, const std::function<Result<>(const Context&)>& fn,
                  bool retire_on_failure) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (scopeOf(ctx, this) != nullptr) return fn(ctx);
    auto c = acquire(ctx);
    if (!c) return Fail(c.error());
    Lease lease(this, std::move(*c));
    auto pin = std::make_shared<ConnScope>(this, &*lease, false);
    Result<> done = fn(ctx.WithScope(pin));
    std::lock_guard lock(pin->mu);
    pin->conn = nullptr;
    if (!done && retire_on_failure) (*lease).broken = true;
    return done;
  }

  // Queues the transaction's BEGIN when no statement of it has gone out yet.
  static Result<> beginIfPending(Conn& c, ConnScope* scope) {
    if (scope == nullptr || !scope->begin_pending) return Ok();
    scope->begin_pending = false;
    if (auto queued = enqueue(c, "BEGIN", nullptr); !queued) return Fail(queued.error());
    scope->begun = true;
    return Ok();
  }

  static void rollback(Conn& c) {
    const Context ctx = Context().WithTimeout(kRollbackTimeout);
    // Whatever was still queued has to be read before the ROLLBACK can go.
    (void)drain(c, ctx);
    if (c.broken || PQtransactionStatus(c.pg) == PQTRANS_IDLE) return;
    if (!runOn(c, ctx, "ROLLBACK", nullptr)) c.broken = true;
  }

  // fn with a context carrying a transaction on c, then COMMIT, or ROLLBACK
  // when anything failed. BEGIN travels with the first statement and COMMIT
  // with the statements queued last, so a unit of work costs no round trip
  // of its own; one that sent nothing never reaches the server.
  Result<> transact(Conn& c, const Context& ctx,
                    const std::function<Result<>(const Context&)>& fn) {
    auto tx = std::make_shared<ConnScope>(this, &c, true);
    tx->begin_pending = true;
    Result<> done = fn(ctx.WithScope(tx));
    {
      // A copy of the transaction's context kept past Run fails from now on.
      std::lock_guard lock(tx->mu);
      tx->conn = nullptr;
    }
    if (c.broken) return done ? Result<>(Fail(kLostText)) : done;
    if (!tx->begun) return done;
    if (!done) {
      rollback(c);
      return done;
    }
    if (c.queued == 0) {
      const PGTransactionStatusType status = PQtransactionStatus(c.pg);
      if (status == PQTRANS_INERROR) {
        rollback(c);
        return Fail(kAbortedText);
      }
      if (status != PQTRANS_INTRANS) return Ok();  // fn ended the transaction itself
    }
    if (auto queued = enqueue(c, "COMMIT", nullptr); !queued) {
      rollback(c);
      return Fail(queued.error());
    }
    auto committed = drain(c, ctx);
    if (!committed) {
      // A statement queued before the COMMIT failed: the error is that
      // statement's own, and the transaction is undone.
      if (!c.broken) rollback(c);
      return Fail(committed.error());
    }
    if (*committed && std::strcmp(PQcmdStatus(committed->get()), "ROLLBACK") == 0) {
      return Fail(kAbortedText);
    }
    return Ok();
  }
};

DB::DB() : impl_(std::make_unique<Impl>()) {}

DB::~DB() { Close(); }

Result<std::unique_ptr<DB>> DB::Open(const Config& cfg) {
  if (cfg.DSN.empty()) return Fail("dsn is required");
  std::unique_ptr<DB> db(new DB());
  db->impl_->dsn = cfg.DSN;
  if (cfg.MaxOpenConns > 0) db->impl_->max_open = cfg.MaxOpenConns;
  if (cfg.MaxIdleConns > 0) db->impl_->max_idle = cfg.MaxIdleConns;
  if (cfg.ConnMaxLifetime.count() > 0) db->impl_->lifetime = cfg.ConnMaxLifetime;
  if (auto pinged = db->Ping(Context().WithTimeout(kOpenPingTimeout)); !pinged) {
    db->Close();
    return Fail(pinged.error());
  }
  return db;
}

Result<> DB::Ping(const Context& ctx) {
  return impl_->withConn<void>(ctx, [&](Conn& c, ConnScope* scope) -> Result<> {
    if (auto begun = Impl::beginIfPending(c, scope); !begun) return Fail(begun.error());
    if (auto r = runOn(c, ctx, "", nullptr); !r) return Fail(r.error());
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
  {
    std::lock_guard pool(impl_->mu);
    if (impl_->closed) {
      impl_->health.reset();
      return Fail(kClosedText);
    }
  }
  // A kept connection that fails is replaced once, so that a server that
  // restarted since the last check answers through a fresh connection, and a
  // server that is away reports why a connection cannot be made.
  if (impl_->health) {
    if (runOn(*impl_->health, ctx, "", nullptr)) return Ok();
    impl_->health.reset();
    if (auto err = ctx.Err()) return Fail(*err);
  }
  auto c = connect(impl_->dsn, ctx);
  if (!c) return Fail(c.error());
  if (auto r = runOn(**c, ctx, "", nullptr); !r) return Fail(r.error());
  impl_->health = std::move(*c);
  return Ok();
}

Result<Rows> DB::Exec(const Context& ctx, std::string_view sql,
                      std::initializer_list<Param> params) {
  const std::vector<Param> ps(params);
  return impl_->withConn<Rows>(ctx, [&](Conn& c, ConnScope* scope) -> Result<Rows> {
    if (auto begun = Impl::beginIfPending(c, scope); !begun) return Fail(begun.error());
    // With statements waiting in the pipeline, this one joins them and the
    // whole batch makes one round trip.
    auto r = c.queued > 0 ? runQueued(c, ctx, sql, ps) : runOn(c, ctx, sql, &ps);
    if (!r) return Fail(r.error());
    Rows rows;
    rows.impl_ = std::make_unique<Rows::Impl>();
    rows.impl_->res = std::move(*r);
    return rows;
  });
}

Result<> DB::Defer(const Context& ctx, std::string_view sql, std::initializer_list<Param> params) {
  const std::vector<Param> ps(params);
  return impl_->withConn<void>(ctx, [&](Conn& c, ConnScope* scope) -> Result<> {
    if (scope != nullptr && scope->in_tx) {
      if (auto begun = Impl::beginIfPending(c, scope); !begun) return Fail(begun.error());
      return enqueue(c, sql, &ps);
    }
    if (auto r = runOn(c, ctx, sql, &ps); !r) return Fail(r.error());
    return Ok();
  });
}

Result<> DB::ExecScript(const Context& ctx, std::string_view sql) {
  return impl_->withConn<void>(ctx, [&](Conn& c, ConnScope* scope) -> Result<> {
    if (auto begun = Impl::beginIfPending(c, scope); !begun) return Fail(begun.error());
    if (auto r = runOn(c, ctx, sql, nullptr); !r) return Fail(r.error());
    return Ok();
  });
}

Result<> DB::Run(const Context& ctx, const std::function<Result<>(const Context&)>& fn) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (ConnScope* scope = scopeOf(ctx, impl_.get())) {
    if (scope->in_tx) return fn(ctx);
    std::lock_guard lock(scope->mu);
    if (scope->conn == nullptr) return Fail(kScopeEndedText);
    return impl_->transact(*scope->conn, ctx, fn);
  }
  auto c = impl_->acquire(ctx);
  if (!c) return Fail(c.error());
  Impl::Lease lease(impl_.get(), std::move(*c));
  return impl_->transact(*lease, ctx, fn);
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
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  doomed.swap(impl_->idle);
  impl_->open -= static_cast<int64_t>(doomed.size());
  while (!impl_->waiters.empty()) impl_->wakeNextLocked();
}

}  // namespace tolvane::store::postgres
