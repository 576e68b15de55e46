// Listener: the server's listening socket. It turns the configured address
// into an endpoint and binds it (an empty host: every interface, IPv6 taking
// IPv4 clients too where the host has IPv6) and runs the accept loop on the
// first I/O thread's context, waiting a moment and trying again when the
// process is out of descriptors or memory. ThreadPlacement then places each
// accepted connection on an I/O thread (see steering.h).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/domain/result.h"
#include "internal/http/io_timer.h"
#include "internal/http/steering.h"

namespace tolvane::http {

// The count of live connections per I/O thread that placement decides by,
// for the accept loop and the connections' ends. Thread-safe.
class ThreadPlacement {
 public:
  // What a placed connection holds until it ends.
  using Ticket = ThreadSteering::Ticket;

  // `clock` (for how long a CPU counts as a source) must outlive it.
  ThreadPlacement(size_t threads, base::Clock& clock) : clock_(clock), steering_(threads) {}

  // The I/O thread for a connection whose packets arrive on `cpu` (negative
  // when unknown).
  Ticket Assign(int cpu);
  // A connection given `ticket` has ended.
  void Release(const Ticket& ticket);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  ThreadSteering steering_;
};

class Listener {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // An accepted connection, on the first context's thread.
  using Accepted = std::function<void(Socket socket)>;
  // The accept loop has ended: after Close with no value, else with the
  // error that ended it.
  using Ended = std::function<void(std::optional<domain::Error> err)>;

  // `contexts`: the I/O threads' contexts (not owned), the first running the
  // accept loop. `addr`: host:port. `placement` must outlive the
  // connections placed, `clock` (of the pause after a failed accept) the
  // listener.
  Listener(std::vector<boost::asio::io_context*> contexts, std::string addr,
           ThreadPlacement& placement, base::Clock& clock);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens unless done before. Fails with e.g. "listen tcp
  // :8080: bind: address already in use".
  domain::Result<> Listen();
  uint16_t Port() const { return port_.load(); }

  // Runs the accept loop on the first context until Close or a failure;
  // `accepted` gets each connection, `ended` the end, once.
  void Start(Accepted accepted, Ended ended);
  // Ends the accept loop; call on the first context's thread.
  void Close();
  // Closes the socket from any thread while no context runs.
  void CloseUnstarted();

  // Chooses the I/O thread for an accepted `socket` and moves it onto that
  // thread's context. No value (the socket closed) when the descriptor
  // cannot be handed over. Thread-safe.
  std::optional<ThreadPlacement::Ticket> Place(Socket& socket);

 private:
  void doAccept();
  void onAccept(const boost::system::error_code& ec, Socket socket);
  // Moves an accepted socket onto I/O thread `thread`'s context.
  bool handOver(Socket& socket, size_t thread);

  const std::vector<boost::asio::io_context*> contexts_;
  const std::string addr_;
  ThreadPlacement& placement_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();  // every accepted socket's
  std::atomic<uint16_t> port_{0};
  IoTimer backoff_timer_;
  base::Duration backoff_{0};
  Accepted accepted_;
  Ended ended_;
};

}  // namespace tolvane::http
