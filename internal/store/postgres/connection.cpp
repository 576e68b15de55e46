#include "internal/store/postgres/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

using SteadyClock = std::chrono::steady_clock;

// Longest single wait on a socket: cancellation of a context is a flag
// without a wake-up, so waits look at it this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr std::string_view kCopyText = "sql: COPY is not supported";
constexpr char kBrokenText[] = "sql: connection is broken";

// libpq's messages end in a line feed; the error text does not.
std::string trimTrailing(const char* s) {
  std::string out = s != nullptr ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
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

Connection::~Connection() {
  if (pg_ != nullptr) PQfinish(pg_);
}

// Notices are not logged. One that is fatal (the server ending an idle
// connection, which it reports this way) marks the connection broken.
void Connection::receiveNotice(void* self, const PGresult* r) {
  if (isFatal(r)) static_cast<Connection*>(self)->broken_ = true;
}

Error Connection::connectionError() {
  broken_ = true;
  return Error(trimTrailing(PQerrorMessage(pg_)));
}

// The error of a failed statement: the first line of the server's report,
// severity and message ("ERROR:  division by zero"), with its SQLSTATE turned
// into the codes callers branch on. Errors libpq makes itself (a lost
// connection) carry neither and keep libpq's text. A fatal error, or one
// without SQLSTATE, ends the connection.
Error Connection::statementError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (isFatal(r) || state == nullptr || std::strncmp(state, "08", 2) == 0) broken_ = true;
  ErrorCode code = ErrorCode::kGeneric;
  if (state != nullptr && std::strcmp(state, "23505") == 0) code = ErrorCode::kConflict;
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (severity == nullptr || message == nullptr) {
    return Error(trimTrailing(PQresultErrorMessage(r)), code);
  }
  return Error(std::string(severity) + ":  " + message, code);
}

// Waits until the socket is ready for `events`, in slices, so that an ended
// ctx is noticed; returns the ready events.
Result<short> Connection::waitSocket(short events, const Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int fd = PQsocket(pg_);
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

// Asks the server to stop the statement running on the connection. The
// request opens a connection of its own and may block, so it runs on a
// thread of its own; the caller drops the connection at once.
void Connection::cancelInBackground() {
  PGcancel* cancel = PQgetCancel(pg_);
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

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& dsn, const Context& ctx) {
  std::unique_ptr<Connection> c(new Connection());
  c->pg_ = PQconnectStart(dsn.c_str());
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
  c->opened_ = SteadyClock::now();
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
      cancelInBackground();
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
      cancelInBackground();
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

Result<> Connection::Enqueue(std::string_view sql, const std::vector<Param>* params) {
  if (broken_) return Fail(kBrokenText);
  if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF && PQenterPipelineMode(pg_) == 0) {
    return Fail(connectionError());
  }
  const std::string text(sql);
  if (params == nullptr) {
    if (PQsendQueryParams(pg_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      return Fail(connectionError());
    }
    ++queued_;
    return Ok();
  }
  auto name = preparedName(text, static_cast<int>(params->size()), nullptr);
  if (!name) return Fail(name.error());
  if (auto sent = sendPrepared(**name, *params); !sent) return sent;
  ++queued_;
  return Ok();
}

Result<ResultPtr> Connection::Drain(const Context& ctx) {
  if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF) return ResultPtr();
  if (broken_) return Fail(kBrokenText);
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
  if (broken_) return Fail(kBrokenText);
  if (auto drained = Drain(ctx); !drained) return Fail(drained.error());
  const std::string text(sql);
  if (params == nullptr) {
    if (PQsendQuery(pg_, text.c_str()) == 0) return Fail(connectionError());
    return collect(ctx);
  }
  auto name = preparedName(text, static_cast<int>(params->size()), &ctx);
  if (!name) return Fail(name.error());
  if (auto sent = sendPrepared(**name, *params); !sent) return Fail(sent.error());
  return collect(ctx);
}

Result<ResultPtr> Connection::RunQueued(const Context& ctx, std::string_view sql,
                                        const std::vector<Param>& params) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto queued = Enqueue(sql, &params); !queued) return Fail(queued.error());
  return Drain(ctx);
}

}  // namespace tolvane::store::postgres
