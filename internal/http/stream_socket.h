#pragma once

// A TCP socket whose asynchronous read learns from the kernel whether it left
// the socket empty.
//
// The socket is registered with the reactor edge-triggered. The stock read
// does not know when a read emptied the socket, so every read it starts first
// tries the socket at once, and in a request-response exchange that try
// nearly always fails (the client has not seen the answer yet): one wasted
// system call per request. With TCP_INQ the kernel tells, with each read, how
// many bytes are still queued, and counts a received end of stream as one
// more. A read that leaves nothing is reported as having drained the socket,
// so that the reactor starts the next read by waiting for the next edge; an
// edge that comes while no read is queued re-enables the immediate try. Where
// the kernel does not tell (no TCP_INQ), every read is tried at once, as the
// stock read does.
//
// The length a read returns says nothing about a pending end of stream, which
// may have come in with the last bytes and raises no further edge; the
// kernel's count is what makes waiting safe.
//
// Built on the reactor's own operation interface, as the stock read is.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

// The operation below leans on the reactor's internal interface, which Asio
// changes without notice between releases, so it is tied to the one release it
// was written and tested against.
static_assert(BOOST_VERSION == 108100,
              "Boost is not 1.81.0: re-check internal/http/stream_socket.h against the new "
              "Asio (reactor_op's perform and complete functions and their status values, "
              "handler_work, binder2, the socket implementation's socket_, state_ and "
              "reactor_data_, reactor::start_op and post_immediate_completion), run the http "
              "and end-to-end tests, then move this pin");

namespace tolvane::http {

namespace stream_detail {

namespace adetail = boost::asio::detail;

template <typename Handler, typename IoExecutor>
class DrainingRecvOp : public adetail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingRecvOp);

  DrainingRecvOp(adetail::socket_type socket, bool inq, boost::asio::mutable_buffer buffer,
                 Handler& handler, const IoExecutor& io_ex)
      : adetail::reactor_op(boost::system::error_code(), &DrainingRecvOp::doPerform,
                            &DrainingRecvOp::doComplete),
        socket_(socket),
        inq_(inq),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status doPerform(adetail::reactor_op* base) {
    auto* o = static_cast<DrainingRecvOp*>(base);
    iovec iov{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (o->inq_) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t n;
    do {
      n = ::recvmsg(o->socket_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
    o->bytes_transferred_ = static_cast<size_t>(n);
    if (n == 0) {
      o->ec_ = boost::asio::error::eof;
      return done;
    }
    o->ec_ = {};
    for (cmsghdr* c = o->inq_ ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
         c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int queued = 1;
      std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
      // Nothing left, not even the news of an end of stream.
      if (queued == 0) return done_and_exhausted;
    }
    return done;
  }

  static void doComplete(void* owner, adetail::operation* base,
                         const boost::system::error_code& /*ec*/, std::size_t /*bytes*/) {
    auto* o = static_cast<DrainingRecvOp*>(base);
    ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
    adetail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The memory goes back before the upcall; the handler is moved out first.
    adetail::binder2<Handler, boost::system::error_code, std::size_t> handler(
        o->handler_, o->ec_, o->bytes_transferred_);
    p.h = boost::asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      adetail::fenced_block b(adetail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  adetail::socket_type socket_;
  bool inq_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  adetail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace stream_detail

class StreamSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit StreamSocket(boost::asio::ip::tcp::socket&& socket)
      : boost::asio::ip::tcp::socket(std::move(socket)),
        // The socket's io_context keeps its reactor for its whole life.
        reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(
            boost::asio::query(get_executor(), boost::asio::execution::context))) {
    const int on = 1;
    inq_ = ::setsockopt(native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
  }

  // Reads what is there, up to the buffer's size, like async_read_some.
  // Handlers with a per-operation cancellation slot are not supported: reads
  // end by closing the socket.
  template <typename Handler>
  void AsyncReadSome(boost::asio::mutable_buffer buffer, Handler&& handler) {
    namespace adetail = boost::asio::detail;
    using Op = stream_detail::DrainingRecvOp<std::decay_t<Handler>, executor_type>;
    auto& impl = impl_.get_implementation();
    std::decay_t<Handler> h(std::forward<Handler>(handler));
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(h);
    typename Op::ptr p = {boost::asio::detail::addressof(h), Op::ptr::allocate(h), nullptr};
    p.p = new (p.v) Op(impl.socket_, inq_, buffer, h, impl_.get_executor());
    // Nothing to read into completes at once, as the stock read does; so does
    // a socket that cannot be made non-blocking, with that error.
    if (buffer.size() == 0 || ((impl.state_ & adetail::socket_ops::non_blocking) == 0 &&
                               !adetail::socket_ops::set_internal_non_blocking(
                                   impl.socket_, impl.state_, true, p.p->ec_))) {
      reactor_->post_immediate_completion(p.p, is_continuation);
    } else {
      reactor_->start_op(adetail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                         is_continuation, true);
    }
    p.v = p.p = nullptr;
  }

 private:
  boost::asio::detail::reactor* reactor_;
  bool inq_ = false;  // reads learn how much the socket still holds
};

}  // namespace tolvane::http
