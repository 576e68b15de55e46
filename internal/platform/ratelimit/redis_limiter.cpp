#include "internal/platform/ratelimit/redis_limiter.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

namespace tolvane::platform::ratelimit {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// One admission check, done at once on the store's side: prune the key's set
// to the window (an admission at the cutoff or before it leaves), count
// what is left, and record the request under a member of its own when it
// passes. The store's clock stamps it: the instances' clocks may differ.
// KEYS[1] the key's set; ARGV: the window in microseconds, the limit, the
// member. Returns 1 when the request passes, 0 when it is refused.
constexpr std::string_view kScript = R"lua(
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local window = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then
  return 0
end
redis.call('ZADD', KEYS[1], now, ARGV[3])
redis.call('PEXPIRE', KEYS[1], math.ceil(window / 1000))
return 1
)lua";

// Most checks waiting on the store at once; more are decided in process.
constexpr size_t kMostWaiting = 4096;
// The least time a connection has to come up (connect, sign in, load the
// script) before it is given up and tried again later.
constexpr auto kLeastConnectBound = std::chrono::seconds(1);

enum class Verdict { kAllowed, kRefused, kUnknown };

// The asynchronous client's I/O hooks on an Asio loop: waits for its socket to
// become readable or writable while the client asks for that, and hands each
// readiness to it. The client owns the socket and closes it; the watch lets
// go of it when the client cleans up.
class AsioWatch final : public std::enable_shared_from_this<AsioWatch> {
 public:
  AsioWatch(asio::io_context& ioc, redisAsyncContext* ac) : ac_(ac), socket_(ioc, ac->c.fd) {}

  // Installs a watch as `ac`'s hooks. The watch must be kept until the
  // client's cleanup has run.
  static std::shared_ptr<AsioWatch> Attach(asio::io_context& ioc, redisAsyncContext* ac) {
    auto w = std::make_shared<AsioWatch>(ioc, ac);
    ac->ev.data = w.get();
    ac->ev.addRead = [](void* p) { static_cast<AsioWatch*>(p)->want(kRead, true); };
    ac->ev.delRead = [](void* p) { static_cast<AsioWatch*>(p)->want(kRead, false); };
    ac->ev.addWrite = [](void* p) { static_cast<AsioWatch*>(p)->want(kWrite, true); };
    ac->ev.delWrite = [](void* p) { static_cast<AsioWatch*>(p)->want(kWrite, false); };
    ac->ev.cleanup = [](void* p) { static_cast<AsioWatch*>(p)->detach(); };
    return w;
  }

 private:
  enum Direction { kRead = 0, kWrite = 1 };

  void want(Direction d, bool on) {
    wants_[d] = on;
    if (on) wait(d);
  }

  void wait(Direction d) {
    if (waiting_[d] || !wants_[d] || ac_ == nullptr) return;
    waiting_[d] = true;
    socket_.async_wait(d == kRead ? asio::posix::stream_descriptor::wait_read
                                  : asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), d](const error_code& ec) {
                         self->waiting_[d] = false;
                         if (ec || self->ac_ == nullptr || !self->wants_[d]) return;
                         if (d == kRead) {
                           redisAsyncHandleRead(self->ac_);
                         } else {
                           redisAsyncHandleWrite(self->ac_);
                         }
                         // The call may have ended the client (detach).
                         self->wait(d);
                       });
  }

  void detach() {
    ac_ = nullptr;
    error_code ec;
    socket_.cancel(ec);
    socket_.release();
  }

  redisAsyncContext* ac_;
  asio::posix::stream_descriptor socket_;
  std::array<bool, 2> wants_{};
  std::array<bool, 2> waiting_{};
};

// A member no other request of any instance uses: the instance's random
// tag and a count.
std::string instanceTag() {
  std::random_device rd;
  const uint64_t tag = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(tag));
  return buf;
}

// Calls `next` when verdict `v` admits the request of `key` (the in-process
// `fallback` deciding one the store could not); otherwise answers with the
// refusal.
void admitOrRefuse(httpx::RateLimiter& fallback, Verdict v, std::string_view key,
                   const httpx::Handler& next, httpx::ResponseWriter& w, httpx::Request& r) {
  if (v == Verdict::kAllowed || (v == Verdict::kUnknown && fallback.Allow(key))) {
    next(w, r);
    return;
  }
  httpx::WriteRateLimited(w);
}

}  // namespace

// The store's connection and the checks waiting on it. Everything but
// Check, Up and Stop runs on the loop's own thread.
class RedisLimiter::Loop {
 public:
  // Called once with the verdict and the key it was asked about.
  using Done = std::move_only_function<void(Verdict, std::string)>;

  Loop(RedisLimiterSettings settings, logging::Logger* logger)
      : settings_(std::move(settings)),
        logger_(logger),
        display_(DisplayAddress(settings_.Address)),
        window_us_(std::to_string(std::max<int64_t>(
            1, std::chrono::ceil<std::chrono::microseconds>(settings_.Window).count()))),
        limit_(std::to_string(settings_.Limit)),
        tag_(instanceTag()),
        work_(ioc_.get_executor()),
        timer_(ioc_),
        retry_(ioc_) {
    asio::post(ioc_, [this] { connect(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Loop() { Stop(); }

  // From any thread: asks the store about `key`; `done` runs on the loop's
  // thread, or on the caller's once the loop has stopped.
  void Check(std::string key, SteadyClock::time_point deadline, Done done) {
    {
      std::lock_guard lock(stop_mu_);
      if (!stopped_) {
        asio::post(ioc_, [this, key = std::move(key), deadline, done = std::move(done)]() mutable {
          onCheck(std::move(key), deadline, std::move(done));
        });
        return;
      }
    }
    done(Verdict::kUnknown, std::move(key));
  }

  bool Up() const { return up_.load(std::memory_order_acquire); }

  void Stop() {
    {
      std::lock_guard lock(stop_mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Behind every check posted before: they are answered first.
    asio::post(ioc_, [this] {
      up_.store(false, std::memory_order_release);
      state_ = State::kStopped;
      dropConnection();
      timer_.cancel();
      retry_.cancel();
      work_.reset();
    });
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class State { kDown, kConnecting, kUp, kStopped };

  struct Pending {
    std::string key;
    SteadyClock::time_point deadline;
    Done done;  // empty once answered
  };

  // Handshake steps, as the replies' private data.
  enum Step : intptr_t { kAuth = 1, kSelect = 2, kLoad = 3 };

  void connect() {
    if (state_ == State::kStopped) return;
    const RedisAddress& a = settings_.Address;
    // A host name is resolved in here and may wait on the resolver: on this
    // loop's thread, while no check waits (they are decided in process
    // until the connection is up), never on a request's.
    redisAsyncContext* ac = redisAsyncConnect(a.Host.c_str(), a.Port);
    if (ac == nullptr) {
      fail("cannot allocate a connection");
      return;
    }
    if (ac->err != 0) {
      const std::string why = ac->errstr;
      redisAsyncFree(ac);
      fail(why);
      return;
    }
    ac_ = ac;
    ac->data = this;
    watch_ = AsioWatch::Attach(ioc_, ac);
    redisAsyncSetConnectCallback(ac, &Loop::onConnect);
    redisAsyncSetDisconnectCallback(ac, &Loop::onDisconnect);
    state_ = State::kConnecting;
    connect_deadline_ =
        SteadyClock::now() + std::max<SteadyClock::duration>(settings_.Timeout, kLeastConnectBound);
    // Queued now, sent once connected, answered in order.
    if (!a.Password.empty()) {
      if (a.User.empty()) {
        redisAsyncCommand(ac, &Loop::onStep, reinterpret_cast<void*>(kAuth), "AUTH %b",
                          a.Password.data(), a.Password.size());
      } else {
        redisAsyncCommand(ac, &Loop::onStep, reinterpret_cast<void*>(kAuth), "AUTH %b %b",
                          a.User.data(), a.User.size(), a.Password.data(), a.Password.size());
      }
    }
    if (a.DB != 0) {
      redisAsyncCommand(ac, &Loop::onStep, reinterpret_cast<void*>(kSelect), "SELECT %lld",
                        static_cast<long long>(a.DB));
    }
    redisAsyncCommand(ac, &Loop::onStep, reinterpret_cast<void*>(kLoad), "SCRIPT LOAD %b",
                      kScript.data(), kScript.size());
    armTimer();
  }

  static Loop* of(const redisAsyncContext* ac) { return static_cast<Loop*>(ac->data); }

  static void onConnect(const redisAsyncContext* ac, int status) {
    Loop* self = of(ac);
    if (status == REDIS_OK || ac != self->ac_) return;
    // The client frees the context after this call.
    self->ac_ = nullptr;
    self->fail(ac->errstr);
  }

  static void onDisconnect(const redisAsyncContext* ac, int /*status*/) {
    Loop* self = of(ac);
    // A connection this loop let go of itself has been dealt with.
    if (ac != self->ac_) return;
    self->ac_ = nullptr;
    self->fail(ac->errstr[0] != '\0' ? std::string(ac->errstr) : "connection closed");
  }

  static void onStep(redisAsyncContext* ac, void* r, void* privdata) {
    Loop* self = of(ac);
    auto* reply = static_cast<redisReply*>(r);
    // No reply: the connection is going; its end is reported on its own.
    if (reply == nullptr || ac != self->ac_) return;
    if (reply->type == REDIS_REPLY_ERROR) {
      self->failLater(std::string(reply->str, reply->len));
      return;
    }
    if (reinterpret_cast<intptr_t>(privdata) != kLoad) return;
    if (reply->type != REDIS_REPLY_STRING) {
      self->failLater("unexpected answer to SCRIPT LOAD");
      return;
    }
    self->sha_.assign(reply->str, reply->len);
    self->state_ = State::kUp;
    self->up_.store(true, std::memory_order_release);
    if (self->outage_) {
      self->outage_ = false;
      if (self->logger_ != nullptr) {
        self->logger_->Info("rate limit store reachable again, limiting across instances",
                            {{"addr", self->display_}});
      }
    } else if (!self->connected_once_ && self->logger_ != nullptr) {
      self->logger_->Info("rate limit store connected", {{"addr", self->display_}});
    }
    self->connected_once_ = true;
  }

  void onCheck(std::string key, SteadyClock::time_point deadline, Done done) {
    if (state_ != State::kUp || ac_ == nullptr || pending_.size() >= kMostWaiting ||
        SteadyClock::now() >= deadline) {
      done(Verdict::kUnknown, std::move(key));
      return;
    }
    pending_.push_back(Pending{std::move(key), deadline, std::move(done)});
    if (!send(pending_.back(), false)) {
      Pending p = std::move(pending_.back());
      pending_.pop_back();
      answer(p, Verdict::kUnknown);
      return;
    }
    armTimer();
  }

  // Sends the check of `p` (EVALSHA of the loaded script, or the script
  // itself with `whole`); false when the client takes no more commands.
  bool send(const Pending& p, bool whole) {
    const std::string member = tag_ + "-" + std::to_string(++members_);
    const std::string full_key = settings_.KeyPrefix + p.key;
    const std::string_view script = whole ? kScript : std::string_view(sha_);
    const std::array<std::string_view, 7> args = {
        whole ? "EVAL" : "EVALSHA", script, "1", full_key, window_us_, limit_, member};
    std::array<const char*, 7> argv;
    std::array<size_t, 7> lens;
    for (size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    return redisAsyncCommandArgv(ac_, &Loop::onReply, nullptr, static_cast<int>(args.size()),
                                 argv.data(), lens.data()) == REDIS_OK;
  }

  // Replies come in the order of the checks sent: each one is the front's.
  static void onReply(redisAsyncContext* ac, void* r, void* /*privdata*/) {
    Loop* self = of(ac);
    if (self->pending_.empty()) return;
    Pending p = std::move(self->pending_.front());
    self->pending_.pop_front();
    if (!p.done) return;  // answered in process already (too late)
    auto* reply = static_cast<redisReply*>(r);
    if (reply == nullptr) {
      self->answer(p, Verdict::kUnknown);
      return;
    }
    if (reply->type == REDIS_REPLY_INTEGER) {
      self->answer(p, reply->integer == 1 ? Verdict::kAllowed : Verdict::kRefused);
      return;
    }
    const std::string_view text =
        reply->type == REDIS_REPLY_ERROR ? std::string_view(reply->str, reply->len) : "";
    if (text.starts_with("NOSCRIPT") && ac == self->ac_) {
      // The store forgot the script (restarted under the same connection,
      // or flushed): the script itself, which it keeps again.
      self->pending_.push_back(std::move(p));
      if (self->send(self->pending_.back(), true)) return;
      p = std::move(self->pending_.back());
      self->pending_.pop_back();
    }
    self->answer(p, Verdict::kUnknown);
    self->failLater(text.empty() ? "unexpected answer to the check" : std::string(text));
  }

  void answer(Pending& p, Verdict v) {
    Done done = std::move(p.done);
    p.done = nullptr;
    done(v, std::move(p.key));
  }

  // The connection failed or is given up: what waits is decided in process,
  // the outage logged once, and a new connection tried later.
  void fail(const std::string& why) {
    up_.store(false, std::memory_order_release);
    if (state_ == State::kStopped) return;
    state_ = State::kDown;
    for (Pending& p : pending_) {
      if (p.done) answer(p, Verdict::kUnknown);
    }
    if (!outage_) {
      outage_ = true;
      if (logger_ != nullptr) {
        logger_->Error("rate limit store unavailable, limiting in process",
                       {{"addr", display_}, {"error", why}});
      }
    }
    retry_.expires_after(settings_.RetryEvery);
    retry_.async_wait([this](const error_code& ec) {
      if (ec || state_ != State::kDown) return;
      // A connection still open (given up, not yet freed) goes first.
      dropConnection();
      connect();
    });
  }

  // From inside the client's calls, which must not free it: the connection
  // is given up on the next turn of the loop.
  void failLater(std::string why) {
    up_.store(false, std::memory_order_release);
    asio::post(ioc_, [this, ac = ac_, why = std::move(why)] {
      if (ac == nullptr || ac != ac_) return;
      dropConnection();
      fail(why);
    });
  }

  // Frees the connection, if any: its waiting checks get no reply (and are
  // decided in process).
  void dropConnection() {
    redisAsyncContext* ac = ac_;
    ac_ = nullptr;
    if (ac != nullptr) redisAsyncFree(ac);
    watch_.reset();
  }

  // Keeps the one timer due at the earliest bound that matters: the
  // connection's while it comes up, else the oldest waiting check's. A
  // timer due no later stays as it is.
  void armTimer() {
    std::optional<SteadyClock::time_point> due;
    if (state_ == State::kConnecting) {
      due = connect_deadline_;
    } else {
      for (const Pending& p : pending_) {
        if (p.done) {
          due = p.deadline;
          break;
        }
      }
    }
    if (!due || (timer_armed_ && timer_at_ <= *due)) return;
    timer_armed_ = true;
    timer_at_ = *due;
    timer_.expires_at(*due);
    timer_.async_wait([this, gen = ++timer_gen_](const error_code& ec) {
      if (ec || gen != timer_gen_) return;
      timer_armed_ = false;
      onTimer();
    });
  }

  void onTimer() {
    const auto now = SteadyClock::now();
    if (state_ == State::kConnecting) {
      if (now < connect_deadline_) {
        armTimer();
        return;
      }
      dropConnection();
      fail("no answer while connecting within the bound");
      return;
    }
    bool late = false;
    for (Pending& p : pending_) {
      if (p.done && p.deadline <= now) {
        answer(p, Verdict::kUnknown);
        late = true;
      }
    }
    if (!late) {
      armTimer();
      return;
    }
    // A store slower than the bound is as good as gone: later checks would
    // wait as long.
    dropConnection();
    fail("no answer within " + std::to_string(settings_.Timeout.count()) + " ms");
  }

  const RedisLimiterSettings settings_;
  logging::Logger* const logger_;
  const std::string display_;
  const std::string window_us_;
  const std::string limit_;
  const std::string tag_;

  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::atomic<bool> up_{false};

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  asio::steady_timer retry_;
  std::thread thread_;

  // The loop's own.
  State state_ = State::kDown;
  redisAsyncContext* ac_ = nullptr;
  std::shared_ptr<AsioWatch> watch_;
  std::string sha_;
  std::deque<Pending> pending_;
  uint64_t members_ = 0;
  SteadyClock::time_point connect_deadline_{};
  bool timer_armed_ = false;
  SteadyClock::time_point timer_at_{};
  uint64_t timer_gen_ = 0;
  bool outage_ = false;
  bool connected_once_ = false;
};

RedisLimiter::RedisLimiter(RedisLimiterSettings settings, httpx::RateLimiter& fallback,
                           logging::Logger* logger)
    : timeout_(settings.Timeout),
      loop_(std::make_unique<Loop>(std::move(settings), logger)),
      fallback_(fallback) {}

RedisLimiter::~RedisLimiter() { Stop(); }

void RedisLimiter::Stop() { loop_->Stop(); }

uint64_t RedisLimiter::Fallbacks() const { return fallbacks_.load(std::memory_order_relaxed); }

bool RedisLimiter::Connected() const { return loop_->Up(); }

httpx::Handler RedisLimiter::Wrap(httpx::Handler next, httpx::KeyFunc key) const {
  auto shared_next = std::make_shared<const httpx::Handler>(std::move(next));
  return [this, next = std::move(shared_next), key = std::move(key)](httpx::ResponseWriter& w,
                                                                     httpx::Request& r) {
    std::string k = key ? key(r) : fallback_.ClientKey(r);
    httpx::Suspender* suspender = r.suspender;
    if (suspender == nullptr || !loop_->Up()) {
      fallbacks_.fetch_add(1, std::memory_order_relaxed);
      admitOrRefuse(fallback_, Verdict::kUnknown, k, *next, w, r);
      return;
    }
    const auto deadline = SteadyClock::now() + timeout_;
    loop_->Check(std::move(k), deadline,
                 [this, next, resume = suspender->Suspend()](Verdict v, std::string k2) mutable {
                   // Every check the store did not decide, counted before the
                   // request resumes.
                   if (v == Verdict::kUnknown) fallbacks_.fetch_add(1, std::memory_order_relaxed);
                   resume([this, next, v, k2 = std::move(k2)](httpx::ResponseWriter& w2,
                                                              httpx::Request& r2) {
                     admitOrRefuse(fallback_, v, k2, *next, w2, r2);
                   });
                 });
  };
}

}  // namespace tolvane::platform::ratelimit
