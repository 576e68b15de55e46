/*
 * Accepts TCP connections on the first io_context and shares them out among the threads. Listen
 * binds the socket and records the port; Start then posts the first accept, and each one that
 * succeeds hands its socket to accepted_ before the next begins. Place picks a thread for a socket
 * and moves it to that thread's context. The loop stops through ended_, with no error after Close
 * and with one when accepting fails for good.
 */
#include "internal/http/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "internal/base/speedups.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Waits run 5, 10, 20 ms and so on to 640 ms, then stay at 1 second from the ninth failure in a
// row.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Errors that may pass or that concern a single connection; anything else ends the accept loop.
bool isTransientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::would_block || ec == asio::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

ThreadPlacement::Ticket ThreadPlacement::Assign(int cpu) {
  // Assign and Release share one lock and read the clock under it, so steering_ gets its times in
  // the order of its calls.
  std::lock_guard lock(mu_);
  return steering_.Assign(cpu, clock_.Now());
}

void ThreadPlacement::Release(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  steering_.Release(ticket, clock_.Now());
}

// contexts must not be empty: acceptor_ and the timer run on the first, and handOver indexes the
// list by thread number.
Listener::Listener(std::vector<asio::io_context*> contexts, std::string addr,
                   ThreadPlacement& placement, base::Clock& clock)
    : contexts_(std::move(contexts)),
      addr_(std::move(addr)),
      placement_(placement),
      acceptor_(*contexts_.front()),
      backoff_timer_(acceptor_.get_executor(), clock) {}

domain::Result<> Listener::Listen() {
  if (acceptor_.is_open()) return domain::Ok();
  const std::string& addr = addr_;
  auto fail = [&](std::string what) { return domain::Fail("listen tcp " + addr + ": " + what); };

  std::string_view a = addr;
  std::string_view host;
  std::string_view port;
  // Brackets set an IPv6 host apart from its port: [::1]:8080 gives ::1 and 8080, while ::1:8080
  // splits at the last colon, leaves ::1 as host and is refused for its colons.
  if (a.starts_with('[')) {
    auto end = a.find(']');
    if (end == std::string_view::npos) return fail("address " + addr + ": missing ']' in address");
    host = a.substr(1, end - 1);
    auto rest = a.substr(end + 1);
    if (rest.empty() || rest[0] != ':')
      return fail("address " + addr + ": missing port in address");
    port = rest.substr(1);
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("address " + addr + ": missing port in address");
    }
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail("address " + addr + ": too many colons in address");
    }
    port = a.substr(colon + 1);
  }
  unsigned port_num = 0;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    // 80a stops before its end and 70000 is over the range, so both are refused; an empty port
    // stays 0 and lets the system choose.
    if (ec != std::errc() || p != port.data() + port.size() || port_num > 65535) {
      return fail("lookup tcp/" + std::string(port) + ": unknown port");
    }
  }

  error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  if (host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 clients as well, or
    // plain IPv4 where the host has no IPv6.
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_num));
    dual_stack = true;
    // A trial open, closed again, to learn whether the host has IPv6; the real one follows below.
    acceptor_.open(tcp::v6(), ec);
    if (ec) {
      ec.clear();
      dual_stack = false;
      ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_num));
    } else {
      acceptor_.close(ec);
    }
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port_num));
  } else {
    tcp::resolver resolver(*contexts_.front());
    auto results = resolver.resolve(host, std::to_string(port_num),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return fail("lookup " + std::string(host) + ": " +
                  (ec ? lowerFirst(ec.message()) : std::string("no such host")));
    }
    ep = results.begin()->endpoint();
    // The first IPv4 address wins; without one, the first result stays.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }

  acceptor_.open(ep.protocol(), ec);
  protocol_ = ep.protocol();
  if (ec) return fail("socket: " + lowerFirst(ec.message()));
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // Has to come before bind, after which the option can no longer be changed.
  if (dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error to report.
    error_code ignored;
    acceptor_.close(ignored);
    return fail("bind: " + lowerFirst(ec.message()));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return fail("listen: " + lowerFirst(ec.message()));
  }
  port_.store(acceptor_.local_endpoint(ec).port());
  return domain::Ok();
}

void Listener::Start(Accepted accepted, Ended ended) {
  accepted_ = std::move(accepted);
  ended_ = std::move(ended);
  asio::post(acceptor_.get_executor(), [this] { doAccept(); });
}

void Listener::Close() {
  error_code ec;
  acceptor_.close(ec);
  // Once started, either an accept or a backoff wait is pending; ending both makes whichever it is
  // call ended_.
  backoff_timer_.Cancel();
}

void Listener::CloseUnstarted() {
  error_code ec;
  acceptor_.close(ec);
}

void Listener::doAccept() {
  acceptor_.async_accept(
      [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Listener::onAccept(const error_code& ec, tcp::socket socket) {
  // The second test catches an accept that succeeded just before Close; its socket closes as it
  // goes out of scope.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
    ended_(std::nullopt);
    return;
  }
  if (ec) {
    if (!isTransientAcceptError(ec)) {
      ended_(domain::Error("accept tcp " + addr_ + ": " + lowerFirst(ec.message())));
      return;
    }
    // Out of descriptors or memory for a moment: wait, then accept again.
    backoff_ = backoff_.count() == 0 ? base::Duration(kFirstAcceptBackoff)
                                     : std::min<base::Duration>(backoff_ * 2, kMaxAcceptBackoff);
    backoff_timer_.AsyncWaitUntil(backoff_timer_.Clock().Now() + backoff_,
                                  [this](const error_code& wec) {
                                    if (wec || !acceptor_.is_open()) {
                                      ended_(std::nullopt);
                                      return;
                                    }
                                    doAccept();
                                  });
    return;
  }
  backoff_ = base::Duration(0);
  accepted_(std::move(socket));
  doAccept();
}

std::optional<ThreadPlacement::Ticket> Listener::Place(tcp::socket& socket) {
  // Without steering, every connection counts as of an unknown CPU: it goes
  // to the thread with the fewest live connections.
  int cpu = -1;
  if constexpr (base::speedups::kCpuSteering) {
    socklen_t len = sizeof cpu;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0) {
      cpu = -1;
    }
  }
  const auto ticket = placement_.Assign(cpu);
  // Thread 0 already holds the socket. If the move fails, the ticket goes back, or the thread
  // would count a connection it never got.
  if (ticket.thread != 0 && !handOver(socket, ticket.thread)) {
    placement_.Release(ticket);
    return std::nullopt;
  }
  return ticket;
}

bool Listener::handOver(tcp::socket& socket, size_t thread) {
  // Accepted on the first thread's context.
  error_code ec;
  // From here until assign succeeds no object owns the descriptor, so a failure there has to close
  // it.
  const int fd = socket.release(ec);
  if (ec) return false;
  socket = tcp::socket(*contexts_[thread]);
  socket.assign(protocol_, fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

}  // namespace tolvane::http
