// Server: the HTTP/1.1 server of the service, on Boost.Beast and Asio. A few
// I/O threads, each with a share of the connections, run them asynchronously
// (no thread per connection); handlers, which may block, run on a separate
// worker pool so that a slow handler never stalls the I/O of other
// connections (handlers known never to block may run on the I/O thread). The server reads each
// request (headers, then the body up to `MaxBodyBytes`) before calling the handler, and sends the
// buffered response with a Content-Length. A response header "Connection: close" from the handler
// ends the connection after it; a handler that throws loses its connection without an answer.
// Requests the server cannot serve it answers itself with a plain-text error and closes: 400 for
// a malformed request, two Host fields, a chunk line over 4 KiB or a trailer past the header
// limit; 414 for a target over 8 KiB; 431 for a header past its limit; 501 for a transfer coding
// other than chunked. A chunked body's trailer fields are dropped, never seen as header fields.
//
// The parts, one job each: wire.h (request bytes in, answer bytes out, no
// sockets), connection.h (one connection's states and time limits),
// listener.h (the address, the accept loop, placement on I/O threads),
// worker_pool.h (the handler threads); this file holds the lifecycle: the
// threads, the registry of connections and the graceful drain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/metrics/service.h"

namespace tolvane::http {

struct ServerSettings {
  std::string Addr = ":8080";  // host:port; empty host listens on every interface
  platform::httpx::Handler Handler;
  // Time limits; zero means none, except as noted.
  std::chrono::seconds ReadHeaderTimeout{0};  // zero: ReadTimeout
  std::chrono::seconds ReadTimeout{0};
  std::chrono::seconds WriteTimeout{0};
  std::chrono::seconds IdleTimeout{0};  // zero: ReadTimeout
  // The monotonic clock every time limit runs on (those above, the linger
  // of a closing connection, the grace of new connections in a drain, the
  // accept loop's pause), and the requests' contexts too; not owned. Null:
  // the system clock.
  base::Clock* Clock = nullptr;
  // The header's bytes, each field counted with the room its entry takes
  // (64 bytes); zero or less: 1 MiB.
  int64_t MaxHeaderBytes = 0;
  // Most body bytes read ahead of the handler (zero or less: 1 MiB); a longer
  // body yields the bytes read and then fails with kTooLarge, and the
  // connection closes after the response.
  int64_t MaxBodyBytes = 1 << 20;
  int IOThreads = 0;  // zero: one per two cores, at least 1
  // The most handler threads, started as requests need them; zero: 16 per
  // core, at least 32.
  int WorkerThreads = 0;
  // Handlers that never block (no database, no network, no waiting on other
  // requests) may run on the I/O thread that read the request, saving the
  // hand-off to a worker and back. A handler that blocks there stalls every
  // connection of its I/O thread: leave this off unless all of them are quick.
  bool InlineHandlers = false;
  // Per request, when InlineHandlers is off: requests for which this returns
  // true run on the I/O thread all the same (handlers that never block, such
  // as a liveness answer, so that they never queue behind blocked workers).
  std::function<bool(const platform::httpx::Request&)> InlineWhen = nullptr;
  // Per request, when handlers run on workers: requests for which this returns
  // true run on workers of their own, at most BoundedWorkers at once, and
  // the rest wait for one in arrival order. Meant for handlers that each hold
  // one of a fixed number of things while they run (a connection of a
  // database pool of that size): they would wait for one anyway, and waiting
  // as a queued job instead of as a blocked thread spares each of them a
  // sleep and a wake-up. Zero workers: every request uses the common workers.
  std::function<bool(const platform::httpx::Request&)> BoundedWhen = nullptr;
  int BoundedWorkers = 0;
  // When an I/O thread writes an answer: at once while it has its CPU to
  // itself, at the end of its pass while it is preempted often (kAdaptive,
  // see pacing.h; at once in a build without answer_pacing); or always one
  // way.
  enum class WriteTiming { kAdaptive, kAtOnce, kEndOfPass };
  WriteTiming AnswerWrites = WriteTiming::kAdaptive;
  // Counts connections open and the bytes read and answered; null: none.
  // Must outlive the server.
  platform::metrics::ConnectionMetrics* Metrics = nullptr;
};

class Server {
 public:
  explicit Server(ServerSettings settings);
  // Without a clean Shutdown, closes every connection, cancels the contexts of
  // requests still running and waits for their handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Fails with e.g. "listen tcp :8080: bind:
  // address already in use".
  domain::Result<> Listen();
  // The bound port (after Listen).
  uint16_t Port() const;
  // Accepts and serves until Shutdown; calls Listen first when needed.
  // Returns an error with code kServerClosed after a shutdown, any other
  // error when serving failed.
  domain::Result<> Serve();

  // Stops accepting, closes idle connections and waits for requests in flight
  // (answered with "Connection: close") until `ctx` ends; then fails with
  // ctx's error ("context deadline exceeded"). After a clean drain the I/O and
  // worker threads are joined. Safe to call from any thread while Serve runs.
  domain::Result<> Shutdown(const domain::Context& ctx);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::http
