#include "internal/http/connection.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cstdio>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/speedups.h"
#include "internal/http/observe.h"
#include "internal/http/pacing.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace httpx = platform::httpx;
using tcp = asio::ip::tcp;
using Deadline = std::optional<base::TimePoint>;
using error_code = boost::system::error_code;

constexpr int64_t kDefaultMaxHeaderBytes = 1 << 20;
constexpr int64_t kDefaultMaxBodyBytes = 1 << 20;
// Bytes asked for per read while waiting for a request or draining a closing
// connection.
constexpr size_t kReadChunk = 16 * 1024;
// Room the read buffer keeps between requests; a large request gives back
// the rest once it is done.
constexpr size_t kKeepReadBufferBytes = 2 * kReadChunk;
// How long a connection closing after its response waits for the client's
// end of stream before it is cut: closing with unread input at once would
// reset the connection and could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Responses completed one inside the other on one stack before the next is
// posted instead.
constexpr int kMaxInlineWrites = 16;
// A new connection that has sent nothing for this long counts as idle for a
// drain; a younger one may have its first request on the way.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);

// Each I/O thread paces the answers it writes.
thread_local AnswerPacing pacing;

int64_t involuntarySwitches() {
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) return -1;
  return ru.ru_nivcsw;
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

Deadline after(base::TimePoint start, std::optional<base::Duration> d) {
  if (!d) return std::nullopt;
  return start + *d;
}

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<base::Duration> positive(std::chrono::seconds s) {
  if (s.count() <= 0) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(s);
}

// The most the read buffer holds: what the reader may wait on whole, and one
// read.
size_t maxBuffered(uint32_t header_bytes) {
  return RequestReader::MostPending(header_bytes) + kReadChunk;
}

// A read of what the socket holds: the one that learns from TCP_INQ whether
// it emptied the socket (see stream_socket.h), or the stock one.
template <typename Socket, typename Handler>
void asyncReadSome(Socket& socket, asio::mutable_buffer buffer, Handler&& handler) {
  if constexpr (std::is_same_v<Socket, StreamSocket>) {
    socket.AsyncReadSome(buffer, std::forward<Handler>(handler));
  } else {
    socket.async_read_some(buffer, std::forward<Handler>(handler));
  }
}

std::string_view buffered(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

}  // namespace

ConnectionConfig ConnectionConfig::From(const ServerSettings& s) {
  ConnectionConfig c;
  c.clock = s.Clock != nullptr ? s.Clock : &base::SystemClock();
  c.header =
      positive(s.ReadHeaderTimeout) ? positive(s.ReadHeaderTimeout) : positive(s.ReadTimeout);
  c.read = positive(s.ReadTimeout);
  c.write = positive(s.WriteTimeout);
  c.idle = positive(s.IdleTimeout) ? positive(s.IdleTimeout) : positive(s.ReadTimeout);
  c.header_bytes = static_cast<uint32_t>(std::min<int64_t>(
      s.MaxHeaderBytes > 0 ? s.MaxHeaderBytes : kDefaultMaxHeaderBytes, UINT32_MAX));
  c.body_bytes = static_cast<uint64_t>(s.MaxBodyBytes > 0 ? s.MaxBodyBytes : kDefaultMaxBodyBytes);
  c.handler = s.Handler;
  c.inline_handlers = s.InlineHandlers;
  c.inline_when = s.InlineWhen;
  c.answer_writes = s.AnswerWrites;
  c.metrics = s.Metrics;
  return c;
}

Connection::Connection(ConnectionHost& host, const ConnectionConfig& config, tcp::socket socket,
                       uint64_t id)
    : host_(host),
      config_(config),
      id_(id),
      socket_(std::move(socket)),
      ex_(socket_.get_executor()),
      timer_(ex_, *config.clock),
      accepted_at_(config.clock->Now()),
      buffer_(maxBuffered(config.header_bytes)),
      reader_(config.header_bytes, config.body_bytes) {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = formatRemote(ep);
  if (config_.metrics != nullptr) config_.metrics->Opened();
}

Connection::~Connection() {
  if (config_.metrics != nullptr) config_.metrics->Closed();
  host_.Unregister(id_);
}

void Connection::Start() {
  // Writes are tried at once and must not wait on a full socket.
  error_code ec;
  socket_.non_blocking(true, ec);
  awaitRequest(true);
}

void Connection::CloseIfIdle() {
  if (closed_) return;
  if (phase_ == Phase::kIdle ||
      (phase_ == Phase::kNew && now() - accepted_at_ >= kNewConnectionGrace)) {
    Close();
    return;
  }
  // Cut at the end of its grace unless its first request has begun by then.
  if (phase_ == Phase::kNew) arm(firstDeadline());
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::kClosed;
  cancel_ctx_.Cancel();
  ++timer_gen_;
  timer_pending_ = false;
  timer_.Cancel();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // A handler still running keeps the request in flight.
  if (!handler_running_) host_.Unregister(id_);
}

void Connection::awaitRequest(bool first) {
  if (closed_) return;
  if (!first && host_.Draining()) {
    Close();
    return;
  }
  if (buffer_.size() > 0) {
    beginRequest(now());
    return;
  }
  phase_ = first ? Phase::kNew : Phase::kIdle;
  arm(first ? firstDeadline() : after(now(), config_.idle));
  if (!reading_) startRead();
}

// One read of whatever the client sends; what it means depends on the phase
// when it completes.
void Connection::startRead() {
  // The reader never waits for more than the buffer may hold (see
  // RequestReader::MostPending); were it to, the connection ends rather than
  // grow.
  const size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
  if (room == 0) {
    Close();
    return;
  }
  reading_ = true;
  asyncReadSome(socket_, buffer_.prepare(room),
                beast::bind_front_handler(&Connection::onRead, shared_from_this()));
}

void Connection::onRead(error_code ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (!ec) buffer_.commit(n);
  if (config_.metrics != nullptr) config_.metrics->Received(n);
  switch (phase_) {
    case Phase::kNew:
    case Phase::kIdle:
      if (ec) {
        Close();
        return;
      }
      beginRequest(phase_ == Phase::kNew ? accepted_at_ : now());
      return;
    case Phase::kHandling:
    case Phase::kWriting:
      // The read that watches for the client going away while its request
      // is served. Bytes are the next request; they wait in the buffer.
      if (ec) {
        peer_gone_ = true;
        cancel_ctx_.Cancel();
      }
      return;
    case Phase::kClosing:
      if (ec) {
        Close();
        return;
      }
      // What a closing connection reads is dropped; the room a large
      // request needed goes back before the next read.
      buffer_.consume(buffer_.size());
      if (buffer_.capacity() > kKeepReadBufferBytes) buffer_.shrink_to_fit();
      startRead();
      return;
    case Phase::kReading:
      if (ec == asio::error::eof) {
        onStep(reader_.End());
        return;
      }
      if (ec) {
        Close();
        return;
      }
      parseBuffered();
      return;
    case Phase::kClosed:
      return;
  }
}

Connection::Deadline Connection::headerDeadline(base::TimePoint start) const {
  return earliest(after(start, config_.header), after(start, config_.read));
}

// A drain that began before this connection's first request lets it begin
// one within the grace time; one that began later closes it after the
// request.
Connection::Deadline Connection::firstDeadline() const {
  const Deadline header = headerDeadline(accepted_at_);
  if (!host_.Draining()) return header;
  return earliest(header, accepted_at_ + kNewConnectionGrace);
}

void Connection::beginRequest(base::TimePoint start) {
  phase_ = Phase::kReading;
  read_deadline_ = after(start, config_.read);
  arm(headerDeadline(start));
  reader_.Start(req_);
  parseBuffered();
}

// Bytes already received are parsed in place: an asynchronous read would
// only post them through the scheduler.
void Connection::parseBuffered() {
  size_t used = 0;
  const auto step = reader_.Read(buffered(buffer_), used);
  buffer_.consume(used);
  onStep(step);
}

void Connection::onStep(RequestReader::Step step) {
  if (closed_) return;
  switch (step) {
    case RequestReader::Step::kMore:
      if (!reading_) startRead();
      return;
    case RequestReader::Step::kHeader:
      onHeader();
      return;
    case RequestReader::Step::kRequest:
      dispatch();
      return;
    case RequestReader::Step::kRefuse:
      replyError(reader_.Refused());
      return;
    case RequestReader::Step::kClose:
      Close();
      return;
  }
}

void Connection::onHeader() {
  req_.remote_addr.assign(remote_addr_);
  keep_alive_req_ = reader_.KeepAlive();
  head_ = req_.method == "HEAD";
  write_deadline_ = after(now(), config_.write);
  if (reader_.Complete()) {
    dispatch();
    return;
  }
  arm(earliest(read_deadline_, write_deadline_));
  if (!reader_.ExpectsContinue()) {
    parseBuffered();
    return;
  }
  phase_ = Phase::kWriting;
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](error_code wec, size_t) {
                      if (self->closed_) return;
                      if (wec) {
                        self->Close();
                        return;
                      }
                      self->phase_ = Phase::kReading;
                      self->parseBuffered();
                    });
}

// The server's own plain-text answer to a request it cannot serve; the
// connection closes after it.
void Connection::replyError(RequestReader::Refusal refusal) {
  phase_ = Phase::kWriting;
  // The refused request is not needed for the answer: its room goes back
  // before the answer is on its way.
  reader_.Stop();
  ResetRequest(req_);
  ReleaseRequestRoom(req_);
  raw_.clear();
  // A request refused before it reached the router gets its id here.
  AppendRefusal(raw_, refusal.status, refusal.body, NewRequestID());
  if (config_.metrics != nullptr) config_.metrics->Sent(raw_.size());
  asio::async_write(socket_, asio::buffer(raw_),
                    [self = shared_from_this()](error_code ec, size_t) {
                      if (self->closed_) return;
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->lingerClose();
                    });
}

void Connection::dispatch() {
  phase_ = Phase::kHandling;
  body_overflow_ = reader_.Overflow();
  req_.body = reader_.TakeBody();
  reader_.Stop();
  // The room a large request needed in the read buffer goes back before a
  // read takes a part of it; what the buffer holds of the next request
  // stays.
  if (!reading_ && buffer_.capacity() > kKeepReadBufferBytes) buffer_.shrink_to_fit();
  arm(write_deadline_);
  req_.ctx = domain::Context(*config_.clock).WithCancel().WithArrival(config_.clock->Now());
  cancel_ctx_ = req_.ctx;
  resp_.Reset();
  threw_ = false;
  suspended_ = false;
  req_.suspender = this;
  handler_running_ = true;
  inline_ = config_.inline_handlers || (config_.inline_when && config_.inline_when(req_));
  // Watch for the client going away while a worker runs the handler, unless
  // the connection ends after this request anyway or the next request is
  // already here. Inline, nothing can happen on this connection until the
  // handler returns, so there is nothing to watch for.
  if (!inline_ && keep_alive_req_ && !body_overflow_ && buffer_.size() == 0 && !reading_) {
    startRead();
  }
  schedule([](Connection& self) { return self.invokeHandler(); });
}

template <typename Run>
void Connection::schedule(Run run) {
  if (inline_) {
    if (run(*this)) onHandled();
    return;
  }
  host_.RunOnWorker(req_, [self = shared_from_this(), run = std::move(run)]() mutable {
    if (run(*self)) asio::post(self->ex_, [self] { self->onHandled(); });
  });
}

template <typename Call>
bool Connection::callGuarded(Call&& call) {
  try {
    std::forward<Call>(call)();
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: handler failed serving %s: %s\n", remote_addr_.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "http: handler failed serving %s\n", remote_addr_.c_str());
  }
  return true;
}

// On a worker thread, or on the I/O thread with inline handlers.
bool Connection::invokeHandler() {
  const bool threw = callGuarded([this] {
    if (config_.handler) {
      config_.handler(resp_, req_);
    } else {
      httpx::NotFound(resp_);
    }
  });
  // Once suspended, the request belongs to its resume, which may already run
  // elsewhere.
  if (suspended_) return false;
  if (threw) threw_ = true;
  req_.ctx.Cancel();
  return true;
}

httpx::Suspender::Resume Connection::Suspend() {
  suspended_ = true;
  req_.suspender = nullptr;
  // The resume holds the connection, which holds the request, until the
  // rest has run.
  return [self = shared_from_this()](Rest rest) mutable {
    asio::post(self->ex_,
               [self, rest = std::move(rest)]() mutable { self->resume(std::move(rest)); });
  };
}

void Connection::resume(Rest rest) {
  schedule([rest = std::move(rest)](Connection& self) mutable {
    self.invokeRest(rest);
    return true;
  });
}

void Connection::invokeRest(Rest& rest) {
  if (callGuarded([&] { rest(resp_, req_); })) threw_ = true;
  req_.ctx.Cancel();
}

void Connection::onHandled() {
  handler_running_ = false;
  if (closed_) {
    // Cut off while the handler ran (write time limit, forced close).
    host_.Unregister(id_);
    return;
  }
  if (threw_) {
    // A half-made answer is worse than none.
    Close();
    return;
  }
  phase_ = Phase::kWriting;
  keep_ = keep_alive_req_ && !body_overflow_ && !peer_gone_ && !host_.Draining() &&
          !AnswerCloses(resp_);
  raw_.clear();
  const std::string_view body = AppendAnswer(raw_, resp_, keep_, req_.version, head_);
  if (config_.metrics != nullptr) config_.metrics->Sent(raw_.size() + body.size());
  bool at_pass_end = false;
  switch (config_.answer_writes) {
    case ServerSettings::WriteTiming::kAdaptive:
      // Without pacing, answers are written at once.
      if constexpr (base::speedups::kAnswerPacing) at_pass_end = pacing.Next(involuntarySwitches);
      break;
    case ServerSettings::WriteTiming::kAtOnce:
      break;
    case ServerSettings::WriteTiming::kEndOfPass:
      at_pass_end = true;
      break;
  }
  if (at_pass_end) {
    // Behind what this pass still has to do.
    asio::post(ex_, [self = shared_from_this(), body] {
      if (!self->closed_) self->send({asio::buffer(self->raw_), asio::buffer(body)});
    });
    return;
  }
  send({asio::buffer(raw_), asio::buffer(body)});
}

// Writes what the socket takes at once (a response nearly always fits the
// socket's buffer); only a remainder waits for the socket to drain. A write
// completed here goes straight on to the next request, except after a few
// in a row: requests a client pipelined would otherwise nest ever deeper on
// this stack.
void Connection::send(std::array<asio::const_buffer, 2> buffers) {
  error_code ec;
  size_t sent = socket_.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) {
    Close();
    return;
  }
  size_t skip = sent;
  for (auto& b : buffers) {
    const size_t k = std::min(skip, b.size());
    b += k;
    skip -= k;
  }
  if (asio::buffer_size(buffers) > 0) {
    asio::async_write(socket_, buffers,
                      beast::bind_front_handler(&Connection::onWritten, shared_from_this()));
    return;
  }
  if (inline_writes_ >= kMaxInlineWrites) {
    asio::post(ex_, beast::bind_front_handler(&Connection::onWritten, shared_from_this(),
                                              error_code{}, sent));
    return;
  }
  ++inline_writes_;
  onWritten({}, sent);
  --inline_writes_;
}

void Connection::onWritten(error_code ec, size_t /*bytes*/) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  // A client that ended its side while the answer was being written sends
  // no further request, and a read started after its end of stream may
  // never complete: the connection would wait for the idle limit.
  if (!keep_ || peer_gone_) {
    lingerClose();
    return;
  }
  ResetRequest(req_);
  ReleaseRequestRoom(req_);
  resp_.Reset();
  ClearAndRelease(raw_, kKeepStringBytes);
  body_overflow_ = false;
  awaitRequest(false);
}

// Ends the sending side, then reads and drops what the client still sends
// until it closes its side or the linger time passes.
void Connection::lingerClose() {
  phase_ = Phase::kClosing;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  arm(now() + kLingerTime);
  // Nothing of the request or its answer is needed any more: a connection
  // refused for a huge header must not hold its fields while it lingers.
  reader_.Stop();
  ResetRequest(req_);
  ReleaseRequestRoom(req_);
  resp_.Reset();
  ClearAndRelease(raw_, kKeepStringBytes);
  // A read in flight gives the buffer's room back when it ends (onRead).
  if (!reading_) {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeepReadBufferBytes) buffer_.shrink_to_fit();
    startRead();
  }
}

// Closes the connection at `deadline` unless re-armed before; no deadline
// disarms. Every request moves the deadline a few times, mostly later: the
// timer then keeps its earlier wait and, when that ends, waits again for the
// rest of the time. Only a deadline earlier than the pending wait resets the
// timer, which keeps timer-queue and timerfd updates off the path of nearly
// every request.
void Connection::arm(Deadline deadline) {
  if (closed_) return;
  deadline_ = deadline;
  if (!deadline || (timer_pending_ && timer_at_ <= *deadline)) return;
  waitUntil(*deadline);
}

void Connection::waitUntil(base::TimePoint at) {
  ++timer_gen_;
  timer_pending_ = true;
  timer_at_ = at;
  timer_.AsyncWaitUntil(at, [weak = weak_from_this(), gen = timer_gen_](const error_code& ec) {
    auto self = weak.lock();
    if (!self || self->timer_gen_ != gen) return;
    self->timer_pending_ = false;
    if (ec || self->closed_ || !self->deadline_) return;
    if (self->now() < *self->deadline_) {
      self->waitUntil(*self->deadline_);
      return;
    }
    self->Close();
  });
}

}  // namespace tolvane::http
