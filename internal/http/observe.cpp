/*
 * Wraps a handler so that a request gets its id before the handler runs and is counted and logged
 * after it. The handler writes through a recorder of status and size, and one closing step then
 * reports the result. When the handler suspends, that step moves into the wrapped rest, which may
 * run on another thread. It therefore works from what the request carries (route, refusal code,
 * id), a recorder and the start time. One observer serves all requests of a handler, with fixed
 * settings and shared line limits.
 */
#include "internal/http/observe.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/platform/httpx/limits.h"
#include "internal/platform/logging/line_limit.h"
#include "internal/platform/logging/logger.h"

namespace tolvane::http {
namespace {

namespace httpx = platform::httpx;
namespace metrics = platform::metrics;
namespace cserrors = domain::cserrors;
namespace logging = platform::logging;
using logging::Logger;
// Logger::Info or Logger::Error.
using LogCall = void (Logger::*)(std::string_view, std::initializer_list<logging::Attr>);

constexpr std::string_view kRequestIDHeader = "X-Request-ID";
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Kinds of bounded lines: each refusal code of the webhook guard, then 5xx.
enum LineKind : size_t {
  kLineSignature,
  kLineBodySize,
  kLineRateLimit,
  kLineServerError,
  // Must stay last: as the count of the kinds above, it sizes the line limiter, which is indexed
  // by kind.
  kLineKinds,
};

// Passes every call through and notes the status and the body bytes.
class RecordingWriter final : public httpx::ResponseWriter {
 public:
  explicit RecordingWriter(httpx::ResponseWriter& inner) : inner_(inner) {}
  // platform::httpx::ResponseWriter
  httpx::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Zero means no status yet. The first one is kept, so a second WriteHeader is passed on but
    // does not change what is counted and logged.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    // Counts what the handler handed over, whether or not it reached the client.
    bytes_ += data.size();
    inner_.Write(data);
  }

  // 200 when the handler wrote nothing at all, as the server then answers.
  int Status() const { return status_ == 0 ? 200 : status_; }
  size_t Bytes() const { return bytes_; }

 private:
  httpx::ResponseWriter& inner_;
  int status_ = 0;
  size_t bytes_ = 0;
};

// The per-process part of new ids: five characters from a random number.
std::string processPrefix() {
  std::random_device rd;
  uint64_t v = (uint64_t{rd()} << 32) ^ rd();
  std::string out(5, '0');
  for (char& c : out) {
    // The lowest base-36 digit comes first; the order does not matter for a random prefix. Five
    // digits give 36^5 = 60,466,176 prefixes.
    c = kDigits[v % 36];
    v /= 36;
  }
  return out;
}

std::atomic<uint64_t> next_thread{0};

std::string seconds(std::chrono::nanoseconds d) {
  // 32 bytes are enough: the longest 64-bit nanosecond count is ten digits of seconds, plus sign,
  // point, six decimals and the end byte. 1,500,000 ns gives "0.001500".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", std::chrono::duration<double>(d).count());
  return buf;
}

class Observer {
 public:
  Observer(httpx::Handler inner, ObserveSettings s)
      : inner_(std::move(inner)),
        s_(std::move(s)),
        clock_(s_.Clock != nullptr ? *s_.Clock : base::SystemClock()),
        lines_(kLineKinds, s_.LinesPerSecond, clock_) {}

  void Serve(httpx::ResponseWriter& w, httpx::Request& r) const {
    const std::string_view sent = r.header.Get(kRequestIDHeader);
    if (AcceptableRequestID(sent)) {
      r.request_id.assign(sent);
    } else {
      r.request_id = NewRequestID();
    }
    // finish reads both fields, so they are reset here; -1 stands until a route's handler sets its
    // index.
    r.route = -1;
    r.refusal = {};
    r.ctx = r.ctx.WithRequestID(r.request_id);
    // Set before the handler runs, since the handler may send the headers itself.
    w.Header().Set(std::string(kRequestIDHeader), r.request_id);

    // The clock is read only when the metrics or the access log are on; otherwise the duration
    // stays zero.
    const bool timed = s_.AccessLog || (metrics::kEnabled && s_.Metrics != nullptr);
    const base::TimePoint start = timed ? clock_.Now() : base::TimePoint{};
    if (metrics::kEnabled && s_.Metrics != nullptr) s_.Metrics->Started();
    // A handler that suspends answers in its rest, later: the request is
    // counted and logged once that has run, with what it answered then.
    ObservedSuspender suspender(*this, r.suspender, timed, start);
    // A null suspender stays null, so the handler still sees that it cannot suspend, and Suspend
    // below can rely on inner_ being set.
    if (r.suspender != nullptr) r.suspender = &suspender;
    RecordingWriter rw(w);
    inner_(rw, r);
    // Once suspended, the request belongs to its rest, which may already run
    // on another thread.
    if (suspender.Suspended()) return;
    // The wrapper lives on this call's stack, so the request gets the server's suspender back
    // before Serve returns.
    r.suspender = suspender.Inner();
    finish(r, rw, timed, start);
  }

 private:
  // Stands between the handler and the server's suspender, so that the
  // rest of a suspended request runs under the observer too.
  class ObservedSuspender final : public httpx::Suspender {
   public:
    ObservedSuspender(const Observer& o, httpx::Suspender* inner, bool timed, base::TimePoint start)
        : o_(o), inner_(inner), timed_(timed), start_(start) {}
    // platform::httpx::Suspender
    Resume Suspend() override {
      suspended_ = true;
      Resume resume = inner_->Suspend();
      // Captures copies, not `this`: the wrapper is gone once Serve returns, before the rest may
      // run. The observer is held by plain pointer, so the handler that owns it must outlive every
      // suspended request.
      return
          [o = &o_, timed = timed_, start = start_, resume = std::move(resume)](Rest rest) mutable {
            resume([o, timed, start, rest = std::move(rest)](httpx::ResponseWriter& w,
                                                             httpx::Request& r) mutable {
              // Serve's recorder has ended with Serve, so the rest gets one of its own around the
              // writer it is given.
              RecordingWriter rw(w);
              rest(rw, r);
              o->finish(r, rw, timed, start);
            });
          };
    }

    bool Suspended() const { return suspended_; }
    httpx::Suspender* Inner() const { return inner_; }

   private:
    const Observer& o_;
    httpx::Suspender* inner_;
    bool timed_;
    base::TimePoint start_;
    // Kept here and not in the request, so that Serve can read it even when the rest is already
    // running elsewhere.
    bool suspended_ = false;
  };

  // Counts and logs the answered request.
  void finish(const httpx::Request& r, const RecordingWriter& rw, bool timed,
              base::TimePoint start) const {
    const int status = rw.Status();
    const std::chrono::nanoseconds took = timed ? clock_.Now() - start : std::chrono::nanoseconds{};
    // Any index outside the table becomes Routes.size(), the slot for "no route": with 12 routes,
    // both -1 and 40 give 12.
    const size_t route = r.route >= 0 && static_cast<size_t>(r.route) < s_.Routes.size()
                             ? static_cast<size_t>(r.route)
                             : s_.Routes.size();

    if (metrics::kEnabled && s_.Metrics != nullptr) {
      s_.Metrics->Finished(route, metrics::HTTPMetrics::MethodIndex(r.method), status, took);
    }
    // Webhook is indexed like Routes and must have as many entries; the size check comes first
    // because the "no route" slot has none.
    if (route < s_.Routes.size() && s_.Webhook[route] && status >= 400 && status < 500) {
      noteRefusal(r, status, route);
    }
    if (status >= 500) note5xx(r, status, route);
    if (s_.AccessLog && s_.Logger != nullptr) accessLine(r, status, route, took, rw.Bytes());
  }

  std::string_view routeName(size_t route) const {
    return route < s_.Routes.size() ? std::string_view(s_.Routes[route]) : metrics::kNoRoute;
  }

  // The guards of the webhook routes: the signature check names its code,
  // the body limit answers 413 and the rate limit 429.
  void noteRefusal(const httpx::Request& r, int status, size_t route) const {
    std::string_view code;
    size_t kind = kLineSignature;
    // The status decides before the refusal code does, so a 429 or 413 is counted under its own
    // code even if a refusal was noted.
    if (status == 429) {
      code = cserrors::kSesRateLimited;
      kind = kLineRateLimit;
    } else if (status == 413) {
      code = cserrors::kReqBodyTooLarge;
      kind = kLineBodySize;
    } else if (!r.refusal.empty()) {
      code = r.refusal;
    } else {
      return;  // an answer of the intake (400, 405): no guard refused it
    }
    // Counted before the line limit applies, so the metric includes the refusals whose lines are
    // left out.
    if (s_.Refusals != nullptr) s_.Refusals->Refused(code);
    const std::string status_text = std::to_string(status);
    limitedLine(kind, &Logger::Info, "webhook call refused",
                {{{"code", code}, {"status", status_text}, {"route", routeName(route)}}},
                r.request_id);
  }

  void note5xx(const httpx::Request& r, int status, size_t route) const {
    const std::string status_text = std::to_string(status);
    limitedLine(kLineServerError, &Logger::Error, "request failed",
                {{{"method", r.method}, {"route", routeName(route)}, {"status", status_text}}},
                r.request_id);
  }

  // A line of `kind` as `lines_` lets it through: `lead`, then "left_out"
  // when lines of its kind were left out before it, then "request_id".
  void limitedLine(size_t kind, LogCall log, std::string_view msg,
                   const std::array<logging::Attr, 3>& lead, std::string_view request_id) const {
    if (s_.Logger == nullptr) return;
    uint64_t left_out = 0;
    if (!lines_.Allow(kind, left_out)) return;
    // The two cases are separate calls because an initializer list has its length fixed where it
    // is written.
    if (left_out == 0) {
      (s_.Logger->*log)(msg, {lead[0], lead[1], lead[2], {"request_id", request_id}});
      return;
    }
    const std::string left = std::to_string(left_out);
    (s_.Logger->*log)(msg,
                      {lead[0], lead[1], lead[2], {"left_out", left}, {"request_id", request_id}});
  }

  // The caller has checked that the logger is set. The client is named by the same key that rate
  // limiting by client uses.
  void accessLine(const httpx::Request& r, int status, size_t route, std::chrono::nanoseconds took,
                  size_t bytes) const {
    const std::string status_text = std::to_string(status);
    const std::string bytes_text = std::to_string(bytes);
    const std::string client = httpx::rateLimitKey(r, s_.TrustedProxies);
    s_.Logger->Info("request", {{"method", r.method},
                                {"route", routeName(route)},
                                {"path", r.path},
                                {"status", status_text},
                                {"duration_seconds", seconds(took)},
                                {"bytes", bytes_text},
                                {"client", client},
                                {"request_id", r.request_id}});
  }

  httpx::Handler inner_;
  // Must be declared before clock_ and lines_: members are initialised in declaration order, and
  // both are built from it.
  ObserveSettings s_;
  const base::Clock& clock_;
  mutable logging::LineLimit lines_;
};

}  // namespace

bool AcceptableRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes) return false;
  // Unsigned, so that bytes from 0x80 up compare as large and are refused, as are control
  // characters such as line breaks, which would otherwise reach the answer's header.
  for (unsigned char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string NewRequestID() {
  static const std::string prefix = processPrefix();
  // Each thread draws its number once, on its first id. Relaxed order is enough, since only the
  // number must differ and no other data depends on it. After that a thread counts alone, without
  // locks.
  thread_local const uint64_t thread = next_thread.fetch_add(1, std::memory_order_relaxed);
  thread_local uint64_t count = 0;
  std::string id(15, '0');
  std::copy(prefix.begin(), prefix.end(), id.begin());
  uint64_t t = thread;
  // Fills positions 6 and 5, lowest digit last: thread 37 gives "11". The loop below fills 14 down
  // to 7 the same way, so count 36 gives "00000010".
  for (size_t i = 7; i-- > 5;) {
    id[i] = kDigits[t % 36];
    t /= 36;
  }
  uint64_t n = count++;
  for (size_t i = 15; i-- > 7;) {
    id[i] = kDigits[n % 36];
    n /= 36;
  }
  return id;
}

httpx::Handler WithObservation(httpx::Handler inner, ObserveSettings settings) {
  // Shared, so that copies of the returned handler use one observer and with it one set of line
  // limits.
  auto observer = std::make_shared<const Observer>(std::move(inner), std::move(settings));
  return [observer](httpx::ResponseWriter& w, httpx::Request& r) { observer->Serve(w, r); };
}

}  // namespace tolvane::http
