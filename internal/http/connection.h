// Connection: one client connection of the server, from its accept to its
// close. It reads requests (through RequestReader), hands each to the handler
// (on a worker, or on its own I/O thread for handlers that never block),
// writes the answer, keeps the connection alive or lingers it closed, and
// cuts it when a time limit of the phase it is in passes: the header and
// read limits while a request comes in, the write limit from the header to
// the end of the answer, the idle limit between requests, all measured on
// the server's clock. All its I/O and state changes run on the thread of its
// io_context; the handler reads only the request and writes only the
// response, and hands back to that thread.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "internal/base/clock.h"
#include "internal/base/speedups.h"
#include "internal/domain/context.h"
#include "internal/http/io_timer.h"
#include "internal/http/server.h"
#include "internal/http/stream_socket.h"
#include "internal/http/wire.h"
#include "internal/http/worker_pool.h"
#include "internal/platform/httpx/http.h"
#include "internal/platform/metrics/service.h"

namespace tolvane::http {

// What the connections of one server read, fixed when the server is made.
struct ConnectionConfig {
  // The clock every time limit is measured on, and the requests' contexts
  // too.
  base::Clock* clock = &base::SystemClock();
  // Time limits; no value for none.
  std::optional<base::Duration> header;  // ReadHeaderTimeout, else ReadTimeout
  std::optional<base::Duration> read;
  std::optional<base::Duration> write;
  std::optional<base::Duration> idle;  // IdleTimeout, else ReadTimeout
  uint32_t header_bytes = 0;
  uint64_t body_bytes = 0;
  platform::httpx::Handler handler;
  bool inline_handlers = false;
  std::function<bool(const platform::httpx::Request&)> inline_when;
  ServerSettings::WriteTiming answer_writes = ServerSettings::WriteTiming::kAdaptive;
  platform::metrics::ConnectionMetrics* metrics = nullptr;  // null: not counted

  // The settings turned into what the connections check.
  static ConnectionConfig From(const ServerSettings& settings);
};

// What a connection asks of the server that owns it. Called on the
// connection's I/O thread (Unregister also from the thread that drops the
// connection's last reference).
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // Whether the server is draining: a connection waits for no further
  // request and closes after the answer in progress.
  virtual bool Draining() const = 0;
  // Runs `job`, the handler call for `req`, on a worker.
  virtual void RunOnWorker(const platform::httpx::Request& req, WorkerPool::Job job) = 0;
  // The connection `id` is closed and runs no handler any more; called at
  // least once, and again without harm.
  virtual void Unregister(uint64_t id) = 0;
};

class Connection : public std::enable_shared_from_this<Connection>,
                   private platform::httpx::Suspender {
 public:
  // `host` and `config` must outlive the connection.
  Connection(ConnectionHost& host, const ConnectionConfig& config,
             boost::asio::ip::tcp::socket socket, uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const boost::asio::any_io_executor& Executor() const { return ex_; }

  // The rest run on Executor().
  // Begins waiting for the first request.
  void Start();
  // For a drain: closes the connection when it waits for a further request;
  // a new one that has sent nothing yet is given a grace time from its
  // accept to begin its first request (see Start).
  void CloseIfIdle();
  // Closes the socket at once and cancels the request's context; a handler
  // still running keeps the connection registered until it returns.
  void Close();

 private:
  using Deadline = std::optional<base::TimePoint>;
  using error_code = boost::system::error_code;

  enum class Phase {
    kNew,       // accepted, no byte of the first request yet
    kIdle,      // kept alive, waiting for the next request
    kReading,   // reading a request's header or body
    kHandling,  // the handler runs
    kWriting,   // sending the response or an error answer
    kClosing,   // response sent; waiting for the client's end of stream
    kClosed,
  };

  void awaitRequest(bool first);
  void startRead();
  void onRead(error_code ec, size_t n);
  base::TimePoint now() const { return config_.clock->Now(); }
  Deadline headerDeadline(base::TimePoint start) const;
  // The first request's: its header limit, and in a drain the grace time.
  Deadline firstDeadline() const;
  void beginRequest(base::TimePoint start);
  void parseBuffered();
  void onStep(RequestReader::Step step);
  void onHeader();
  void replyError(RequestReader::Refusal refusal);
  void dispatch();
  // Runs the handler; returns whether the request is answered now (false
  // when the handler suspended it).
  bool invokeHandler();
  // The rest of a suspended request, on the I/O thread: run where the
  // handler ran, then answered.
  void resume(Rest rest);
  // Runs `rest` as invokeHandler runs the handler; never suspends.
  void invokeRest(Rest& rest);
  // Runs `run(*this)` where this request's handler runs: at once on the I/O
  // thread with inline handlers, else on a worker; answers the request when
  // it returns true.
  template <typename Run>
  void schedule(Run run);
  // Calls `call` and logs what it throws; returns whether it threw. The
  // caller marks the request failed, unless the call suspended it.
  template <typename Call>
  bool callGuarded(Call&& call);
  void onHandled();

  // platform::httpx::Suspender
  Resume Suspend() override;
  void send(std::array<boost::asio::const_buffer, 2> buffers);
  void onWritten(error_code ec, size_t bytes);
  void lingerClose();
  void arm(Deadline deadline);
  void waitUntil(base::TimePoint at);

  // The socket, with the TCP_INQ read where the build has it.
  using Socket =
      std::conditional_t<base::speedups::kTcpInqRead, StreamSocket, boost::asio::ip::tcp::socket>;

  ConnectionHost& host_;
  const ConnectionConfig& config_;
  const uint64_t id_;
  Socket socket_;
  const boost::asio::any_io_executor ex_;
  IoTimer timer_;
  uint64_t timer_gen_ = 0;      // tells the current wait from cancelled ones
  Deadline deadline_;           // when the connection is cut, if ever
  bool timer_pending_ = false;  // a current wait is queued...
  base::TimePoint timer_at_;    // ...ending then, never after deadline_
  const base::TimePoint accepted_at_;
  std::string remote_addr_;
  boost::beast::flat_buffer buffer_;
  Phase phase_ = Phase::kNew;
  bool closed_ = false;
  bool reading_ = false;
  // Responses sent and followed up on this stack, one within the other.
  int inline_writes_ = 0;

  // The request in progress.
  RequestReader reader_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  platform::httpx::Request req_;
  BufferedResponse resp_;
  domain::Context cancel_ctx_;
  bool keep_alive_req_ = false;
  bool head_ = false;
  bool body_overflow_ = false;
  // The watch read met the client's end of stream or a failure.
  bool peer_gone_ = false;
  bool handler_running_ = false;
  // Where this request's handler runs, and whether it suspended.
  bool inline_ = false;
  bool suspended_ = false;
  bool threw_ = false;
  bool keep_ = false;
  // The head of the response being sent (the body is sent from resp_), or
  // the server's own error answer.
  std::string raw_;
};

}  // namespace tolvane::http
