#include "internal/http/server.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/http/connection.h"
#include "internal/http/listener.h"
#include "internal/http/worker_pool.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
namespace httpx = platform::httpx;

// How long a drain waits for the I/O threads to have looked at their
// connections (a thread may be held by a handler that runs on it) before it
// goes on to wait for the connections to close.
constexpr auto kSweepWait = std::chrono::milliseconds(100);

// The processors this process may run on: a CPU set from taskset or a
// container limits the threads worth starting, not the machine's total.
int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// One I/O thread per processor on a small machine; on a larger one half as
// many, but at least four: with fewer connections per thread each wake-up
// finds less to do, and the threads crowd out whatever shares the machine.
int defaultIoThreads(int cpus) { return cpus <= 4 ? cpus : std::max(4, cpus / 2); }

domain::Result<> serverClosed() {
  return domain::Fail("http: server closed", domain::ErrorCode::kServerClosed);
}

// One io_context per I/O thread, each run by that thread alone: a connection
// lives on one of them for good, so its completions wake only its own thread
// and need no strand. The first also runs the accept loop. The first context
// goes first when they are destroyed.
class IoPool {
 public:
  explicit IoPool(int n) {
    contexts_.reserve(static_cast<size_t>(n));
    // A hint of one: the context knows a single thread runs it.
    for (int i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
  ~IoPool() {
    for (auto& c : contexts_) c.reset();
  }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::io_context& at(size_t i) { return *contexts_[i]; }
  size_t size() const { return contexts_.size(); }
  std::vector<asio::io_context*> all() {
    std::vector<asio::io_context*> out;
    for (auto& c : contexts_) out.push_back(c.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

}  // namespace

// The server's lifecycle: the threads, the accept loop's start and end, the
// registry of live connections, and the drain.
class Server::Impl final : public ConnectionHost {
 public:
  explicit Impl(ServerSettings settings);
  ~Impl() override;

  domain::Result<> Listen();
  uint16_t Port() const { return listener_.Port(); }
  domain::Result<> Serve();
  domain::Result<> Shutdown(const domain::Context& ctx);

  // http::ConnectionHost
  bool Draining() const override { return closing_.load(); }
  void RunOnWorker(const httpx::Request& req, WorkerPool::Job job) override;
  void Unregister(uint64_t id) override;

 private:
  void startThreadsLocked();
  void stopThreads();
  void onAccepted(Listener::Socket socket);
  void finishAccept(std::optional<domain::Error> err);
  // Has every connection close itself if idle (see Connection::CloseIfIdle);
  // returns once they have looked, or after kSweepWait.
  void closeIdleConnections();
  void closeAllConnections();

  const ServerSettings settings_;
  const ConnectionConfig config_;
  const int io_thread_count_;
  const int worker_thread_count_;
  std::atomic<bool> closing_{false};

  // How the accept loop ended. Serve waits on it through its own reference,
  // so that it never touches the server after waking.
  struct AcceptEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<domain::Error> err;
  };

  // Guards the serving state below, and Listen.
  std::mutex state_mu_;
  bool serving_ = false;
  bool threads_started_ = false;
  bool threads_stopped_ = false;
  const std::shared_ptr<AcceptEnd> accept_end_ = std::make_shared<AcceptEnd>();

  // One drain at a time.
  std::mutex shutdown_mu_;

  // Live connections, until each is closed with no handler running.
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  struct LiveConnection {
    std::weak_ptr<Connection> conn;
    ThreadPlacement::Ticket ticket;
  };
  std::unordered_map<uint64_t, LiveConnection> conns_;
  uint64_t next_id_ = 1;
  int close_pending_ = 0;
  ThreadPlacement placement_;

  // Declared after everything a connection touches from its destructor (the
  // registry, the placement): the io_contexts and the worker pool destroy
  // the connections they still hold. The listener's socket goes before the
  // contexts.
  IoPool io_;
  Listener listener_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<WorkerPool> workers_;
  // The workers of the requests settings_.BoundedWhen picks, when there are
  // any.
  std::optional<WorkerPool> bounded_;
  std::vector<std::thread> io_threads_;
};

Server::Impl::Impl(ServerSettings settings)
    : settings_(std::move(settings)),
      config_(ConnectionConfig::From(settings_)),
      io_thread_count_(settings_.IOThreads > 0 ? settings_.IOThreads
                                               : defaultIoThreads(usableCpuCount())),
      worker_thread_count_(settings_.WorkerThreads > 0 ? settings_.WorkerThreads
                                                       : std::max(32, 16 * usableCpuCount())),
      placement_(static_cast<size_t>(io_thread_count_), *config_.clock),
      io_(io_thread_count_),
      listener_(io_.all(), settings_.Addr, placement_, *config_.clock) {}

Server::Impl::~Impl() {
  closing_.store(true);
  bool running;
  {
    std::lock_guard lock(state_mu_);
    running = threads_started_ && !threads_stopped_;
    if (!running) listener_.CloseUnstarted();
  }
  if (!running) {
    finishAccept(std::nullopt);
    return;
  }
  asio::post(io_.at(0), [this] { listener_.Close(); });
  closeAllConnections();
  // Handlers still running see their contexts cancelled; queued ones are
  // dropped.
  workers_->Stop();
  if (bounded_) bounded_->Stop();
  workers_->Join();
  if (bounded_) bounded_->Join();
  work_.clear();
  for (size_t i = 0; i < io_.size(); ++i) io_.at(i).stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  // The aborted accept may not have run before the stop.
  finishAccept(std::nullopt);
}

domain::Result<> Server::Impl::Listen() {
  std::lock_guard lock(state_mu_);
  return listener_.Listen();
}

domain::Result<> Server::Impl::Serve() {
  std::shared_ptr<AcceptEnd> end;
  {
    std::lock_guard lock(state_mu_);
    if (closing_.load()) return serverClosed();
    if (serving_) return domain::Fail("http: server is already serving");
    if (auto r = listener_.Listen(); !r) return r;
    serving_ = true;
    end = accept_end_;
    startThreadsLocked();
    listener_.Start([this](Listener::Socket socket) { onAccepted(std::move(socket)); },
                    [this](std::optional<domain::Error> err) { finishAccept(std::move(err)); });
  }
  std::unique_lock lock(end->mu);
  end->cv.wait(lock, [&] { return end->done; });
  if (end->err) return domain::Fail(*end->err);
  return serverClosed();
}

void Server::Impl::startThreadsLocked() {
  threads_started_ = true;
  workers_.emplace(static_cast<size_t>(worker_thread_count_));
  if (settings_.BoundedWhen && settings_.BoundedWorkers > 0) {
    bounded_.emplace(static_cast<size_t>(settings_.BoundedWorkers));
  }
  work_.reserve(io_.size());
  io_threads_.reserve(io_.size());
  for (size_t i = 0; i < io_.size(); ++i) {
    work_.emplace_back(io_.at(i).get_executor());
    io_threads_.emplace_back([&ioc = io_.at(i)] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: i/o failure: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "http: i/o failure\n");
        }
      }
    });
  }
}

void Server::Impl::stopThreads() {
  {
    std::lock_guard lock(state_mu_);
    if (!threads_started_ || threads_stopped_) return;
    threads_stopped_ = true;
  }
  work_.clear();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  workers_->Join();
  if (bounded_) bounded_->Join();
}

// On the first I/O thread.
void Server::Impl::onAccepted(Listener::Socket socket) {
  if (closing_.load()) return;
  auto placed = listener_.Place(socket);
  if (!placed) return;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(conn_mu_);
    uint64_t id = next_id_++;
    conn = std::make_shared<Connection>(*this, config_, std::move(socket), id);
    conns_.emplace(id, LiveConnection{conn, *placed});
  }
  asio::post(conn->Executor(), [conn] { conn->Start(); });
}

void Server::Impl::RunOnWorker(const httpx::Request& req, WorkerPool::Job job) {
  WorkerPool& pool = bounded_ && settings_.BoundedWhen(req) ? *bounded_ : *workers_;
  pool.Post(std::move(job));
}

void Server::Impl::finishAccept(std::optional<domain::Error> err) {
  std::lock_guard lock(accept_end_->mu);
  if (accept_end_->done) return;
  accept_end_->done = true;
  accept_end_->err = std::move(err);
  accept_end_->cv.notify_all();
}

void Server::Impl::Unregister(uint64_t id) {
  std::lock_guard lock(conn_mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  placement_.Release(it->second.ticket);
  conns_.erase(it);
  if (conns_.empty()) conn_cv_.notify_all();
}

void Server::Impl::closeIdleConnections() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(conn_mu_);
    for (auto& [id, entry] : conns_) {
      if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
    close_pending_ = static_cast<int>(live.size());
  }
  for (auto& c : live) {
    asio::post(c->Executor(), [this, c] {
      c->CloseIfIdle();
      std::lock_guard lock(conn_mu_);
      if (--close_pending_ == 0) conn_cv_.notify_all();
    });
  }
  live.clear();
  std::unique_lock lock(conn_mu_);
  conn_cv_.wait_for(lock, kSweepWait, [this] { return close_pending_ <= 0; });
}

void Server::Impl::closeAllConnections() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(conn_mu_);
    for (auto& [id, entry] : conns_) {
      if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) asio::post(c->Executor(), [c] { c->Close(); });
}

domain::Result<> Server::Impl::Shutdown(const domain::Context& ctx) {
  std::lock_guard drain(shutdown_mu_);
  closing_.store(true);
  {
    std::lock_guard lock(state_mu_);
    if (threads_started_ && !threads_stopped_) {
      asio::post(io_.at(0), [this] { listener_.Close(); });
    } else {
      listener_.CloseUnstarted();
      finishAccept(std::nullopt);
    }
  }
  // Idle connections close now, new ones that have sent nothing at the end
  // of their grace time, the others once the request in progress is
  // answered (or at their own time limits).
  closeIdleConnections();
  {
    // Declared before the lock, so that it is destroyed after the lock is
    // released: its end waits for a call of its function, which takes it.
    domain::ContextWatch watch(ctx, [this] {
      std::lock_guard lock(conn_mu_);
      conn_cv_.notify_all();
    });
    std::unique_lock lock(conn_mu_);
    conn_cv_.wait(lock, [&] { return conns_.empty() || ctx.Done(); });
    if (!conns_.empty()) {
      // Requests are still running: the caller may drain again later.
      if (auto err = ctx.Err()) return domain::Fail(*err);
    }
  }
  stopThreads();
  return domain::Ok();
}

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Server::~Server() = default;
domain::Result<> Server::Listen() { return impl_->Listen(); }
uint16_t Server::Port() const { return impl_->Port(); }
domain::Result<> Server::Serve() { return impl_->Serve(); }
domain::Result<> Server::Shutdown(const domain::Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace tolvane::http
