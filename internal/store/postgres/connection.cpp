#include "internal/store/postgres/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvane::store::postgres {

using domain::Context;
using domain::Error;
using domain::ErrorCode;
using domain::Fail;
using domain::Ok;
using domain::Result;

namespace {

constexpr char kClientEncoding[] = "UTF8";
constexpr char kDateStyle[] = "ISO";
constexpr std::string_view kCopyText = "sql: COPY is not supported";
constexpr char kBrokenText[] = "sql: connection is broken";
// What the server answers a prepared statement whose result columns changed
// type since it was prepared.
constexpr char kStalePlanState[] = "0A000";
constexpr char kStalePlanText[] = "cached plan must not change result type";

// libpq's messages end in a line feed; the error text does not.
std::string trimTrailing(const char* s) {
  std::string out = s != nullptr ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// The kind of a server error by its SQLSTATE: a unique key already taken is
// a conflict; a bad value (class 22) or another broken constraint (class 23)
// is input the database refuses; a connection failure (class 08), a server
// out of resources (class 53) or shutting down (57P01 to 57P03) leaves the
// store unavailable.
ErrorCode codeOf(const char* state) {
  if (state == nullptr) return ErrorCode::kGeneric;
  const std::string_view s(state);
  if (s == "23505") return ErrorCode::kConflict;
  if (s.starts_with("22") || s.starts_with("23")) return ErrorCode::kInvalid;
  if (s.starts_with("08") || s.starts_with("53") || s == "57P01" || s == "57P02" || s == "57P03") {
    return ErrorCode::kUnavailable;
  }
  return ErrorCode::kGeneric;
}

bool isFatal(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr &&
         (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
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

}  // namespace

// What the results of the statements sent come to: the last successful
// result, or the first error.
struct Connection::Outcome {
  ResultPtr kept;
  std::optional<Error> first_error;

  // Takes one result in. False for a COPY, which this pool cannot serve; the
  // connection is then marked broken.
  bool Take(Connection& c, ResultPtr r) {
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
        c.broken_ = true;
        return false;
      default:
        if (!first_error) first_error = c.statementError(r.get());
        return true;
    }
  }

  Result<ResultPtr> Get() {
    if (first_error) return Fail(*first_error);
    return std::move(kept);
  }
};

// Ends the statements' time in flight when their results have been read (or
// the connection broke trying).
struct Connection::Reading {
  explicit Reading(Connection& c) : conn(c) {}
  ~Reading() { conn.in_flight_.store(false); }
  Connection& conn;
};

Connection::~Connection() {
  if (pg_ != nullptr) PQfinish(pg_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Notices are not logged. One that is fatal (the server ending an idle
// connection, which it reports this way) marks the connection broken.
void Connection::receiveNotice(void* self, const PGresult* r) {
  if (isFatal(r)) static_cast<Connection*>(self)->broken_ = true;
}

Error Connection::connectionError() {
  broken_ = true;
  return domain::UnavailableError(trimTrailing(PQerrorMessage(pg_)));
}

// The error of a failed statement: the first line of the server's report,
// severity and message ("ERROR:  division by zero"), with its SQLSTATE turned
// into the kinds callers branch on. Errors libpq makes itself (a lost
// connection) carry neither, keep libpq's text and leave the store
// unavailable. A fatal error, or one without SQLSTATE, ends the connection.
Error Connection::statementError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state != nullptr && std::strcmp(state, kStalePlanState) == 0) {
    const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (message != nullptr && std::strstr(message, kStalePlanText) != nullptr) stale_plan_ = true;
  }
  if (isFatal(r) || state == nullptr || std::strncmp(state, "08", 2) == 0) broken_ = true;
  const ErrorCode code = state != nullptr ? codeOf(state) : ErrorCode::kUnavailable;
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (severity == nullptr || message == nullptr) {
    return Error(trimTrailing(PQresultErrorMessage(r)), code);
  }
  return Error(std::string(severity) + ":  " + message, code);
}

// Waits until the socket is ready for `events`; returns the ready events.
// The wait wakes when ctx ends: its watch writes to wake_fd_ (its deadline
// being a timer of ctx's clock), and the poll's own time limit is the time
// that ctx's clock leaves.
Result<short> Connection::waitSocket(short events, const Context& ctx) {
  const domain::ContextWatch watch(ctx, [this] { wake(); });
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int fd = PQsocket(pg_);
    if (fd < 0) return Fail("sql: connection has no socket");
    int timeout = -1;
    if (auto left = ctx.Remaining()) {
      timeout = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*left).count(), INT_MAX));
    }
    pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (p[1].revents != 0) {
      // Taken back; a wake-up left over from an earlier wait only costs a
      // look at ctx.
      uint64_t count = 0;
      (void)::read(wake_fd_, &count, sizeof count);
    }
    if (p[0].revents != 0) return p[0].revents;
  }
}

void Connection::wake() {
  const uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
}

void Connection::SendCancel(std::shared_ptr<PGcancel> cancel) {
  auto send = [cancel = std::move(cancel)] {
    char buf[256];
    PQcancel(cancel.get(), buf, sizeof buf);
  };
  try {
    std::thread(send).detach();
  } catch (const std::system_error&) {
    send();
  }
}

void Connection::cancelRunning() {
  if (cancel_) SendCancel(cancel_);
}

std::shared_ptr<PGcancel> Connection::InFlightCancel() const {
  return in_flight_.load() ? cancel_ : nullptr;
}

Result<> Connection::startSending() {
  // Marked first, then the stop looked at: the pool sets its flag first and
  // then looks at the marks, so a statement is either refused or seen.
  in_flight_.store(true);
  if (stopping_ == nullptr || !stopping_->load()) return Ok();
  if (queued_ == 0) in_flight_.store(false);
  broken_ = true;
  return Fail(domain::UnavailableError(kClosedText));
}

Result<ConnInfo> ConnInfo::Parse(const std::string& dsn) {
  static std::once_flag date_style;
  std::call_once(date_style, [] {
    const char* set = std::getenv("PGDATESTYLE");
    if (set == nullptr || std::strcmp(set, kDateStyle) != 0) ::setenv("PGDATESTYLE", kDateStyle, 1);
  });
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string text = err != nullptr ? trimTrailing(err) : "out of memory parsing the dsn";
    PQfreemem(err);
    return Fail(std::move(text));
  }
  ConnInfo info;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::strcmp(o->keyword, "client_encoding") == 0) continue;
    info.keywords_.emplace_back(o->keyword);
    info.values_.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  info.keywords_.emplace_back("client_encoding");
  info.values_.emplace_back(kClientEncoding);
  return info;
}

Result<std::unique_ptr<Connection>> Connection::Open(const ConnInfo& info, const Context& ctx,
                                                     base::Clock& clock,
                                                     const std::atomic<bool>* stopping,
                                                     bool named) {
  std::unique_ptr<Connection> c(new Connection());
  c->stopping_ = stopping;
  c->named_ = named;
  c->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake_fd_ < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  std::vector<const char*> keywords, values;
  for (size_t i = 0; i < info.Keywords().size(); ++i) {
    keywords.push_back(info.Keywords()[i].c_str());
    values.push_back(info.Values()[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  c->pg_ = PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/0);
  if (c->pg_ == nullptr) return Fail("out of memory allocating a connection");
  if (PQstatus(c->pg_) == CONNECTION_BAD) return Fail(c->connectionError());
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(c->connectionError());
    auto ready = c->waitSocket(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx);
    if (!ready) return Fail(ready.error());
    st = PQconnectPoll(c->pg_);
  }
  if (PQsetnonblocking(c->pg_, 1) != 0) return Fail(c->connectionError());
  PQsetNoticeReceiver(c->pg_, receiveNotice, c.get());
  // Made here, by the thread that owns the connection, so that other threads
  // can cancel through it without touching the connection itself.
  if (PGcancel* cancel = PQgetCancel(c->pg_)) c->cancel_.reset(cancel, PQfreeCancel);
  c->opened_ = clock.Now();
  return c;
}

bool Connection::Reusable() const {
  return !broken_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Connection::IdleStillUsable() {
  if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
  for (int i = 0; i < 8; ++i) {
    pollfd p{PQsocket(pg_), POLLIN, 0};
    if (p.fd < 0) return false;
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == EINTR;
    // Reading and parsing hands a termination notice to receiveNotice.
    if (PQconsumeInput(pg_) == 0 || PQisBusy(pg_) != 0 || broken_ ||
        PQstatus(pg_) != CONNECTION_OK) {
      return false;
    }
  }
  return PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

Result<> Connection::flush(const Context& ctx) {
  for (;;) {
    const int f = PQflush(pg_);
    if (f == 0) return Ok();
    if (f < 0) return Fail(connectionError());
    auto ready = waitSocket(POLLOUT | POLLIN, ctx);
    if (!ready) {
      cancelRunning();
      broken_ = true;
      return Fail(ready.error());
    }
    if ((*ready & POLLIN) != 0 && PQconsumeInput(pg_) == 0) return Fail(connectionError());
  }
}

// Waits until libpq holds a whole result to hand out. When ctx ends first,
// the statement is cancelled and the connection marked for closing.
Result<> Connection::awaitResult(const Context& ctx) {
  while (PQisBusy(pg_) != 0) {
    auto ready = waitSocket(POLLIN, ctx);
    if (!ready) {
      cancelRunning();
      broken_ = true;
      return Fail(ready.error());
    }
    if (PQconsumeInput(pg_) == 0) return Fail(connectionError());
  }
  return Ok();
}

Result<ResultPtr> Connection::collect(const Context& ctx) {
  if (auto flushed = flush(ctx); !flushed) return Fail(flushed.error());
  Outcome out;
  for (;;) {
    if (auto ready = awaitResult(ctx); !ready) return Fail(ready.error());
    ResultPtr r(PQgetResult(pg_));
    if (r == nullptr) break;
    if (!out.Take(*this, std::move(r))) {
      return Fail(std::string(kCopyText));
    }
  }
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  return out.Get();
}

Result<const std::string*> Connection::preparedName(const std::string& text, int n,
                                                    const Context* ctx) {
  auto it = prepared_.find(text);
  if (it != prepared_.end()) return &it->second;
  std::string name = "tolvane_" + std::to_string(++statements_);
  if (PQsendPrepare(pg_, name.c_str(), text.c_str(), n, nullptr) == 0) {
    return Fail(connectionError());
  }
  if (ctx == nullptr) {
    ++queued_;
    queued_prepares_.push_back(text);
  } else if (auto prepared = collect(*ctx); !prepared) {
    return Fail(prepared.error());
  }
  return &prepared_.emplace(text, std::move(name)).first->second;
}

Result<> Connection::sendPrepared(const std::string& name, const std::vector<Param>& params) {
  const ParamValues pv(params);
  if (PQsendQueryPrepared(pg_, name.c_str(), static_cast<int>(params.size()), pv.values.data(),
                          nullptr, nullptr, 0) == 0) {
    return Fail(connectionError());
  }
  return Ok();
}

Result<> Connection::sendUnnamed(const std::string& text, const std::vector<Param>& params) {
  const ParamValues pv(params);
  if (PQsendQueryParams(pg_, text.c_str(), static_cast<int>(params.size()), nullptr,
                        pv.values.data(), nullptr, nullptr, 0) == 0) {
    return Fail(connectionError());
  }
  return Ok();
}

Result<> Connection::sendStatement(const std::string& text, const std::vector<Param>& params,
                                   const Context* ctx) {
  if (!named_) return sendUnnamed(text, params);
  auto name = preparedName(text, static_cast<int>(params.size()), ctx);
  if (!name) return Fail(name.error());
  return sendPrepared(**name, params);
}

Result<> Connection::ForgetPrepared(const Context& ctx) {
  if (prepared_.empty()) return Ok();
  prepared_.clear();
  if (auto r = Run(ctx, "DEALLOCATE ALL", nullptr); !r) return Fail(r.error());
  return Ok();
}

Result<> Connection::Enqueue(std::string_view sql, const std::vector<Param>* params) {
  if (broken_) return Fail(domain::UnavailableError(kBrokenText));
  if (auto sending = startSending(); !sending) return sending;
  if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF && PQenterPipelineMode(pg_) == 0) {
    return Fail(connectionError());
  }
  const std::string text(sql);
  auto sent = params == nullptr ? sendUnnamed(text, {}) : sendStatement(text, *params, nullptr);
  if (!sent) return sent;
  ++queued_;
  return Ok();
}

Result<ResultPtr> Connection::Drain(const Context& ctx) {
  if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF) return ResultPtr();
  if (broken_) return Fail(domain::UnavailableError(kBrokenText));
  if (auto sending = startSending(); !sending) return Fail(sending.error());
  const Reading reading(*this);
  if (PQpipelineSync(pg_) == 0) return Fail(connectionError());
  if (auto flushed = flush(ctx); !flushed) return Fail(flushed.error());
  Outcome out;
  for (;;) {
    if (auto ready = awaitResult(ctx); !ready) return Fail(ready.error());
    ResultPtr r(PQgetResult(pg_));
    if (r == nullptr) {
      // The end of one statement's results, or a connection that went away.
      if (PQstatus(pg_) != CONNECTION_OK) return Fail(connectionError());
      continue;
    }
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    if (!out.Take(*this, std::move(r))) {
      return Fail(std::string(kCopyText));
    }
  }
  queued_ = 0;
  if (out.first_error) {
    // A prepare of this pipeline may not have run: prepare it anew next time.
    for (const std::string& text : queued_prepares_) prepared_.erase(text);
  }
  queued_prepares_.clear();
  if (PQexitPipelineMode(pg_) == 0 || PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  return out.Get();
}

Result<ResultPtr> Connection::Run(const Context& ctx, std::string_view sql,
                                  const std::vector<Param>* params) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (broken_) return Fail(domain::UnavailableError(kBrokenText));
  if (auto drained = Drain(ctx); !drained) return Fail(drained.error());
  if (auto sending = startSending(); !sending) return Fail(sending.error());
  const Reading reading(*this);
  const std::string text(sql);
  if (params == nullptr) {
    if (PQsendQuery(pg_, text.c_str()) == 0) return Fail(connectionError());
    return collect(ctx);
  }
  if (auto sent = sendStatement(text, *params, &ctx); !sent) return Fail(sent.error());
  return collect(ctx);
}

Result<ResultPtr> Connection::RunQueued(const Context& ctx, std::string_view sql,
                                        const std::vector<Param>& params) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto queued = Enqueue(sql, &params); !queued) return Fail(queued.error());
  return Drain(ctx);
}

}  // namespace tolvane::store::postgres
