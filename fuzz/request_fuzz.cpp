// Fuzz target for the request path: the input is what a client sends on one
// connection (one request, several pipelined ones, or garbage). It goes
// through the real HTTP server on a loopback socket in this process, then the
// router and every handler over in-memory stores, assembled as the service
// assembles them but without a rate limit (every input comes from one
// address) or a signature check (no input could carry a valid signature; the
// check has a target of its own). Handlers run on the worker pool for some
// inputs and on the I/O thread for others (a hash of the input decides, so a
// saved input replays the same way). The client writes the bytes, ends its
// sending side and reads until the server closes the connection. Checked
// beyond "no crash":
// - the server closes the connection soon after the client ends its side,
//   whatever it was sent, without waiting for a time limit;
// - what it sends back is a sequence of well-formed HTTP/1.1 responses, each
//   framed by a Content-Length (none for 1xx, 204 and 304), nothing after
//   the last;
// - every JSON body is one valid JSON text;
// - no handler throws: errors are values, and a throw costs the client its
//   answer;
// - every request a handler sees has a target of at most 8 KiB and at most
//   one Host field (the server answers the others itself).
//
// The real server is used rather than the parser and the router alone because
// the framing, the limits and the connection handling are where raw bytes
// meet the service, and some of their faults (a connection left open) show
// only on a socket; under the sanitizers it still runs several hundred inputs
// a second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/domain/context.h"
#include "internal/http/handlers/health_handler.h"
#include "internal/http/handlers/session_handler.h"
#include "internal/http/handlers/ticket_handler.h"
#include "internal/http/handlers/ticket_stats_handler.h"
#include "internal/http/handlers/webhook_handler.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/platform/health/health.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/logging/logger.h"
#include "internal/service/dialog/dialog.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"
#include "internal/service/reply/reply.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/dedup_store.h"
#include "internal/store/memory/knowledge_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace {

namespace bhttp = boost::beast::http;
namespace handlers = tolvane::http::handlers;
namespace httpx = tolvane::platform::httpx;
namespace memory = tolvane::store::memory;
namespace service = tolvane::service;

// The stores keep what every input left behind; a fresh service after this
// many inputs bounds their memory.
constexpr int kInputsPerService = 20000;
// Time limits of the server, and how long the client waits for the server to
// close before it calls the connection hung. The client always ends its side
// after sending, so the server never has a reason to wait for a time limit:
// they are set far beyond the client's patience, and a connection that only a
// time limit would end counts as a fault.
constexpr std::chrono::seconds kServerTimeout{60};
constexpr int kClientTimeoutSeconds = 10;
// Above the longest target the server takes, so that inputs can pass that
// bound too.
constexpr int64_t kMaxHeaderBytes = 12 * 1024;
constexpr size_t kMaxTargetBytes = 8 * 1024;
constexpr int64_t kServerBodyBytes = 8 * 1024;
// Below the server's limit, so that inputs can reach both.
constexpr int64_t kWebhookBodyBytes = 1024;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request_fuzz: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// The whole service over memory stores, serving on a loopback port.
class Service {
 public:
  explicit Service(bool inline_handlers)
      : logger_(stderr, tolvane::domain::SystemNow),
        reply_(knowledge_),
        dialog_(sessions_, audits_, &tickets_, &dedup_, intent_, reply_, handoff_),
        health_(&probe_, {}),
        webhook_(dialog_, &logger_, &audits_),
        ticket_handler_(tickets_, &audits_),
        stats_handler_(tickets_, &audits_),
        session_handler_(sessions_, tickets_, &audits_) {
    tolvane::http::RouterDeps deps;
    deps.Health = &health_;
    deps.Webhook = &webhook_;
    deps.Tickets = &ticket_handler_;
    deps.TicketStats = &stats_handler_;
    deps.Sessions = &session_handler_;
    deps.MaxBodyBytes = kWebhookBodyBytes;
    probe_.SetReady(true);

    tolvane::http::ServerSettings s;
    s.Addr = "127.0.0.1:0";
    s.Handler = [router = tolvane::http::NewRouter(deps)](httpx::ResponseWriter& w,
                                                          httpx::Request& r) {
      if (r.target.size() > kMaxTargetBytes) fail("a handler got a target over the bound");
      int hosts = 0;
      for (const auto& [name, value] : r.header.All()) {
        if (boost::beast::iequals(name, "Host")) ++hosts;
      }
      if (hosts > 1) fail("a handler got more than one Host field");
      try {
        router(w, r);
      } catch (const std::exception& e) {
        fail("a handler threw", e.what());
      } catch (...) {
        fail("a handler threw");
      }
    };
    s.ReadHeaderTimeout = kServerTimeout;
    s.ReadTimeout = kServerTimeout;
    s.WriteTimeout = kServerTimeout;
    s.IdleTimeout = kServerTimeout;
    s.MaxHeaderBytes = kMaxHeaderBytes;
    s.MaxBodyBytes = kServerBodyBytes;
    s.IOThreads = 1;
    s.WorkerThreads = 4;
    s.InlineHandlers = inline_handlers;
    server_ = std::make_unique<tolvane::http::Server>(std::move(s));
    if (auto r = server_->Listen(); !r) fail("cannot listen", r.error().Text());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  ~Service() {
    auto ctx = tolvane::domain::Context().WithTimeout(std::chrono::seconds(10));
    if (auto r = server_->Shutdown(ctx); !r) fail("shutdown failed", r.error().Text());
    serving_.join();
  }

  uint16_t Port() const { return server_->Port(); }

 private:
  tolvane::platform::logging::Logger logger_;
  memory::SessionStore sessions_;
  memory::AuditStore audits_;
  memory::TicketStore tickets_;
  memory::DedupStore dedup_;
  memory::KnowledgeStore knowledge_;
  service::reply::Service reply_;
  service::intent::Service intent_;
  service::handoff::Service handoff_;
  service::dialog::Service dialog_;
  tolvane::platform::health::Probe probe_;
  handlers::HealthHandler health_;
  handlers::WebhookHandler webhook_;
  handlers::TicketHandler ticket_handler_;
  handlers::TicketStatsHandler stats_handler_;
  handlers::SessionHandler session_handler_;
  std::unique_ptr<tolvane::http::Server> server_;
  std::thread serving_;
};

struct Exchange {
  std::string received;
  bool reset = false;  // the server reset the connection
};

// Sends `input` on a new connection, ends the sending side and reads until the
// server closes. Aborts when the server keeps the connection open.
Exchange exchange(uint16_t port, std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket failed", std::strerror(errno));
  timeval tv{kClientTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Close with a reset: the exchange is over by then, and tens of thousands
  // of connections in TIME_WAIT would use up the loopback ports.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fuzzer's timer signal interrupts blocking calls; an interrupted
  // connect goes on in the background.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINTR) fail("connect failed", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, kClientTimeoutSeconds * 1000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (p.revents & POLLOUT) == 0) fail("connect failed", std::strerror(err));
  }
  // The server may stop reading (and close) before all is sent.
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) fail("server stopped reading without closing");
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);

  Exchange ex;
  char buf[16 * 1024];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kClientTimeoutSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) fail("server kept a half-closed connection open", ex.received);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      ex.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    ex.reset = true;
    break;
  }
  ::close(fd);
  return ex;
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

void checkResponses(std::string_view input, const Exchange& ex) {
  std::string_view rest = ex.received;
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
    if (!r) {
      // A reset may cut the last response short.
      if (ex.reset) return;
      fail("malformed response", std::string(ex.received));
    }
    const bool bodiless = r->status / 100 == 1 || r->status == 204 || r->status == 304;
    if (!bodiless && !r->has_length) fail("response without Content-Length", ex.received);
    if (r->json && !r->body.empty() && !isOneJSONText(r->body)) {
      fail("JSON response body is not valid JSON", r->body);
    }
    rest.remove_prefix(r->used);
  }
}

// One service per way of running handlers, each replaced after a while.
struct Instance {
  std::unique_ptr<Service> service;
  int inputs = 0;
};
Instance instances[2];

Service& serviceFor(std::string_view input) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : input) h = (h ^ c) * 0x100000001b3ULL;
  const bool inline_handlers = (h >> 7) & 1;
  Instance& in = instances[inline_handlers ? 1 : 0];
  if (!in.service || in.inputs >= kInputsPerService) {
    in.service.reset();
    in.service = std::make_unique<Service>(inline_handlers);
    in.inputs = 0;
  }
  ++in.inputs;
  return *in.service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Exchange ex = exchange(serviceFor(input).Port(), input);
  checkResponses(input, ex);
  return 0;
}
