// Fuzz target for the request path: the input is what a client sends on one
// connection (one request, several pipelined ones, or garbage), followed by
// the end of its sending side. It goes through the server's wire layer in
// this process, driven as a connection drives it: the bytes arrive in reads
// of one size (a hash of the input picks it, so a saved input replays the
// same way), each request goes to the router and every handler over
// in-memory stores, assembled as the service assembles them but without a
// rate limit (every input comes from one address) or a signature check (no
// input could carry a valid signature; the check has a target of its own),
// and the answers are written as the connection writes them. Checked beyond
// "no crash":
// - once the input has ended, the reader never waits for more: the
//   connection closes after what the client sent, without a time limit;
// - the reader never waits on more unparsed bytes than a connection keeps
//   for it (RequestReader::MostPending), whatever the read size;
// - what is sent back is a sequence of well-formed HTTP/1.1 responses, each
//   framed by a Content-Length (none for 1xx, 204 and 304), nothing after
//   the last;
// - every JSON body is one valid JSON text;
// - no handler throws: errors are values, and a throw costs the client its
//   answer;
// - every request a handler sees has a target of at most 8 KiB and at most
//   one Host field (the reader refuses the others).
// The sockets, the threads and the time limits around the wire layer have
// tests of their own (internal/http/server_test.cpp).
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/context.h"
#include "internal/http/handlers/health_handler.h"
#include "internal/http/handlers/session_handler.h"
#include "internal/http/handlers/ticket_handler.h"
#include "internal/http/handlers/ticket_stats_handler.h"
#include "internal/http/handlers/webhook_handler.h"
#include "internal/http/router.h"
#include "internal/http/wire.h"
#include "internal/platform/health/health.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/logging/logger.h"
#include "internal/service/dialog/dialog.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/handoff/manual.h"
#include "internal/service/intent/intent.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/dedup_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace {

namespace bhttp = boost::beast::http;
namespace http = tolvane::http;
namespace handlers = tolvane::http::handlers;
namespace httpx = tolvane::platform::httpx;
namespace memory = tolvane::store::memory;
namespace service = tolvane::service;

// The stores keep what every input left behind; a fresh service after this
// many inputs bounds their memory.
constexpr int kInputsPerService = 20000;
// Above the longest target the reader takes, so that inputs can pass that
// bound too, and low enough that an input (at most 16 KiB) can pass what the
// reader may hold with it (MostPending, about 13 KiB).
constexpr uint32_t kMaxHeaderBytes = 9 * 1024;
constexpr size_t kMaxTargetBytes = 8 * 1024;
constexpr uint64_t kServerBodyBytes = 8 * 1024;
// Below the server's limit, so that inputs can reach both.
constexpr int64_t kWebhookBodyBytes = 1024;
// Sizes of the reads the bytes arrive in: one a connection asks for, one
// packet, and small ones that cut every part of a request somewhere.
constexpr size_t kReadSizes[] = {16 * 1024, 1460, 64, 7};

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request_fuzz: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// The whole service over memory stores, as one handler.
class Service {
 public:
  Service()
      : logger_(stderr, tolvane::domain::SystemNow),
        dialog_(sessions_, audits_, &tickets_, &dedup_, intent_, handoff_),
        health_(&probe_, {}),
        webhook_(dialog_, &logger_, &audits_),
        ticket_handler_(tickets_, &audits_),
        stats_handler_(tickets_, &audits_),
        manual_(sessions_, tickets_, &audits_),
        session_handler_(manual_, &audits_) {
    tolvane::http::RouterDeps deps;
    deps.Health = &health_;
    deps.Webhook = &webhook_;
    deps.Tickets = &ticket_handler_;
    deps.TicketStats = &stats_handler_;
    deps.Sessions = &session_handler_;
    deps.MaxBodyBytes = kWebhookBodyBytes;
    probe_.SetReady(true);
    router_ = tolvane::http::NewRouter(deps);
  }

  // Serves one request as the server calls its handler.
  void Handle(httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.target.size() > kMaxTargetBytes) fail("a handler got a target over the bound");
    int hosts = 0;
    for (const auto& [name, value] : r.header.All()) {
      if (boost::beast::iequals(name, "Host")) ++hosts;
    }
    if (hosts > 1) fail("a handler got more than one Host field");
    try {
      router_(w, r);
    } catch (const std::exception& e) {
      fail("a handler threw", e.what());
    } catch (...) {
      fail("a handler threw");
    }
  }

 private:
  tolvane::platform::logging::Logger logger_;
  memory::SessionStore sessions_;
  memory::AuditStore audits_;
  memory::TicketStore tickets_;
  memory::DedupStore dedup_;
  service::intent::Service intent_;
  service::handoff::Service handoff_;
  service::dialog::Service dialog_;
  tolvane::platform::health::Probe probe_;
  handlers::HealthHandler health_;
  handlers::WebhookHandler webhook_;
  handlers::TicketHandler ticket_handler_;
  handlers::TicketStatsHandler stats_handler_;
  service::handoff::ManualHandoff manual_;
  handlers::SessionHandler session_handler_;
  httpx::Handler router_;
};

// The bytes the server sends back on a connection that receives `input` in
// reads of `read_size` bytes and then the end of stream: what a connection
// does with a RequestReader, without the socket and the time limits.
std::string serve(Service& svc, std::string_view input, size_t read_size) {
  using Step = http::RequestReader::Step;
  http::RequestReader reader(kMaxHeaderBytes, kServerBodyBytes);
  httpx::Request req;
  http::BufferedResponse resp;
  std::string out;
  std::string held;  // read and not yet parsed
  size_t delivered = 0;
  const auto read = [&] {
    if (delivered == input.size()) return false;
    const size_t n = std::min(read_size, input.size() - delivered);
    held.append(input.substr(delivered, n));
    delivered += n;
    return true;
  };
  for (;;) {
    // Between requests: the end of stream closes the connection.
    if (held.empty() && !read()) return out;
    reader.Start(req);
    Step step;
    bool ended = false;
    for (;;) {
      size_t used = 0;
      step = ended ? reader.End() : reader.Read(held, used);
      held.erase(0, used);
      if (step == Step::kMore) {
        if (ended) fail("the reader waits for more after the end of stream", input);
        if (held.size() > http::RequestReader::MostPending(kMaxHeaderBytes)) {
          fail("the reader waits on more bytes than a connection keeps for it", input);
        }
        if (!read()) ended = true;
        continue;
      }
      if (step == Step::kHeader && !reader.Complete()) {
        if (reader.ExpectsContinue()) out.append(http::kContinue);
        continue;
      }
      break;
    }
    if (step == Step::kRefuse) {
      const auto refusal = reader.Refused();
      http::AppendRefusal(out, refusal.status, refusal.body);
      return out;
    }
    if (step == Step::kClose) return out;

    const bool overflow = reader.Overflow();
    req.body = reader.TakeBody();
    reader.Stop();
    req.remote_addr = "127.0.0.1:40000";
    req.ctx = tolvane::domain::Context().WithCancel();
    resp.Reset();
    svc.Handle(resp, req);
    req.ctx.Cancel();
    const bool keep = reader.KeepAlive() && !overflow && !http::AnswerCloses(resp);
    const std::string_view body =
        http::AppendAnswer(out, resp, keep, req.version, req.method == "HEAD");
    out.append(body);
    // A closing connection drops whatever else the client sends.
    if (!keep) return out;
  }
}

struct Response {
  size_t used = 0;  // bytes of the stream it took
  unsigned status = 0;
  bool has_length = false;
  bool json = false;
  std::string body;
};

// Parses the response at the start of `s`; `head` for the answer to a HEAD
// request, which announces a length but carries no body.
std::optional<Response> parseResponse(std::string_view s, bool head) {
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(1 << 20);
  p.body_limit(1 << 24);
  p.eager(true);
  if (head) p.skip(true);
  Response r;
  boost::beast::error_code ec;
  // Every remaining byte is offered at each step, so a parser that asks for
  // more has met the end of the stream.
  const auto atEnd = [&] {
    ec = {};
    p.put_eof(ec);
    return !ec && p.is_done();
  };
  while (!p.is_done()) {
    if (r.used == s.size()) {
      if (!atEnd()) return std::nullopt;
      break;
    }
    const size_t n = p.put(boost::asio::buffer(s.data() + r.used, s.size() - r.used), ec);
    r.used += n;
    if (ec == bhttp::error::need_more || (!ec && n == 0)) {
      if (n > 0) continue;
      if (!atEnd()) return std::nullopt;
      break;
    }
    if (ec) return std::nullopt;
  }
  const auto& msg = p.get();
  r.status = msg.result_int();
  r.has_length = msg.find(bhttp::field::content_length) != msg.end();
  r.json = msg[bhttp::field::content_type].starts_with("application/json");
  r.body = msg.body();
  return r;
}

bool isOneJSONText(std::string_view text) {
  boost::json::error_code ec;
  boost::json::parse(text, ec);
  return !ec;
}

void checkResponses(std::string_view input, std::string_view received) {
  std::string_view rest = received;
  // Only a HEAD request gets a response whose length announces no body.
  const bool may_head = input.find("HEAD") != std::string_view::npos;
  while (!rest.empty()) {
    auto r = parseResponse(rest, false);
    // A reading fits when the next response follows it. Read as carrying a
    // body, the answer to a HEAD request takes the start of the next response
    // as its body: no body this service sends begins like a status line, so
    // one that does is that misreading even where the bytes after it happen
    // to look like a response too.
    const auto fits = [&](const std::optional<Response>& c) {
      return c && !c->body.starts_with("HTTP/1.") &&
             (c->used == rest.size() || rest.substr(c->used).starts_with("HTTP/1."));
    };
    if (may_head && !fits(r)) {
      if (auto h = parseResponse(rest, true); fits(h)) r = std::move(h);
    }
    if (!r) fail("malformed response", received);
    const bool bodiless = r->status / 100 == 1 || r->status == 204 || r->status == 304;
    if (!bodiless && !r->has_length) fail("response without Content-Length", received);
    if (r->json && !r->body.empty() && !isOneJSONText(r->body)) {
      fail("JSON response body is not valid JSON", r->body);
    }
    rest.remove_prefix(r->used);
  }
}

Service& serviceFor() {
  static std::unique_ptr<Service> service;
  static int inputs = 0;
  if (!service || inputs >= kInputsPerService) {
    service.reset();
    service = std::make_unique<Service>();
    inputs = 0;
  }
  ++inputs;
  return *service;
}

size_t readSizeFor(std::string_view input) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : input) h = (h ^ c) * 0x100000001b3ULL;
  return kReadSizes[(h >> 7) % std::size(kReadSizes)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkResponses(input, serve(serviceFor(), input, readSizeFor(input)));
  return 0;
}
