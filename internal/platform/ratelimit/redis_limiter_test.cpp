#include "internal/platform/ratelimit/redis_limiter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/domain/instant.h"
#include "internal/platform/httpx/testing_test.h"
#include "tests/support/redis_server.h"

namespace tolvane::platform::ratelimit {
namespace {

using namespace std::chrono_literals;
using httpx::testing::RecordingWriter;
using testsupport::RedisServer;

// Hands the rest of every suspended request to the test, as a server hands
// it to the request's thread.
class QueueSuspender final : public httpx::Suspender {
 public:
  // platform::httpx::Suspender
  Resume Suspend() override {
    ++suspends_;
    return [this](Rest rest) {
      std::lock_guard lock(mu_);
      rests_.push_back(std::move(rest));
      cv_.notify_all();
    };
  }

  size_t suspends() const { return suspends_; }
  // The next rest handed back, or none within a generous bound.
  std::optional<Rest> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !rests_.empty(); })) return std::nullopt;
    Rest rest = std::move(rests_.front());
    rests_.pop_front();
    return rest;
  }

 private:
  size_t suspends_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Rest> rests_;
};

// Log lines written to a file the test reads back.
class LogFile {
 public:
  LogFile() : file_(std::tmpfile()), logger_(file_, [] { return domain::Instant(); }) {}
  ~LogFile() { std::fclose(file_); }
  logging::Logger& logger() { return logger_; }
  size_t Count(std::string_view msg) const {
    std::string all;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n) {
      all.append(buf, static_cast<size_t>(n));
    }
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    size_t count = 0;
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::FILE* file_;
  logging::Logger logger_;
};

constexpr std::string_view kOutage = "rate limit store unavailable, limiting in process";
constexpr std::string_view kRecovery =
    "rate limit store reachable again, limiting across instances";

// Polls `done` for up to ten seconds (the limiter connects, fails and
// reconnects on its own time, which a test cannot move).
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One instance of the service as far as the limit goes: its own in-process
// limiter and the layer over the shared store, in front of a handler that
// answers 200. The key is the request's "X-Key" header.
struct Instance {
  Instance(const RedisAddress& address, std::chrono::milliseconds timeout, logging::Logger* logger,
           int64_t limit = 5)
      : local(60s, limit), shared(settings(address, timeout, limit), local, logger) {
    handler = shared.Wrap([](httpx::ResponseWriter& w, httpx::Request&) { w.WriteHeader(200); },
                          [](httpx::Request& r) { return std::string(r.header.Get("X-Key")); });
  }

  static RedisLimiterSettings settings(const RedisAddress& address,
                                       std::chrono::milliseconds timeout, int64_t limit) {
    RedisLimiterSettings s;
    s.Address = address;
    s.Timeout = timeout;
    s.Window = 60s;
    s.Limit = limit;
    s.RetryEvery = 50ms;
    return s;
  }

  // The status of one request of `key`; -1 when a suspended request was
  // never resumed.
  int Serve(std::string_view key) {
    auto r = httpx::testing::newRequest("POST", "/hook", "{}");
    r.header.Set("X-Key", std::string(key));
    r.suspender = &suspender;
    RecordingWriter w;
    const size_t before = suspender.suspends();
    handler(w, r);
    if (suspender.suspends() != before) {
      auto rest = suspender.Next();
      if (!rest) return -1;
      (*rest)(w, r);
    }
    return w.status();
  }

  httpx::RateLimiter local;
  RedisLimiter shared;
  httpx::Handler handler;
  QueueSuspender suspender;
};

RedisAddress addressOf(const RedisServer& s) {
  RedisAddress a;
  a.Host = "127.0.0.1";
  a.Port = s.port();
  return a;
}

// The limiter's loop runs beside the requests' threads: these run under
// ThreadSanitizer too.
class RedisLimiterConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    redis_ = RedisServer::Create(&why);
    // Never skipped: the package is one of the build's, and CI runs it.
    ASSERT_NE(redis_, nullptr) << why;
  }
  std::unique_ptr<RedisServer> redis_;
};

TEST_F(RedisLimiterConcurrency, InstancesShareOneLimitPerKeyAndRefusalsDoNotCount) {
  Instance a(addressOf(*redis_), 5s, nullptr);
  Instance b(addressOf(*redis_), 5s, nullptr);
  ASSERT_TRUE(eventually([&] { return a.shared.Connected() && b.shared.Connected(); }));

  int passed_first = 0;
  int passed_second = 0;
  for (int i = 0; i < 8; ++i) {
    Instance& at = i % 2 == 0 ? a : b;
    const int first = at.Serve("first");
    ASSERT_TRUE(first == 200 || first == 429) << first;
    passed_first += first == 200;
    if (i < 3) passed_second += at.Serve("second") == 200;
  }
  // Five in all for the busy key, whichever instance took them; each
  // instance on its own would have taken five.
  EXPECT_EQ(passed_first, 5);
  EXPECT_EQ(passed_second, 3);
  // The three refusals left nothing: the set holds the five admissions,
  // and it expires within the window.
  EXPECT_EQ(redis_->Command("ZCARD tolvane:ratelimit:first"), ":5");
  const std::string ttl = redis_->Command("PTTL tolvane:ratelimit:first");
  ASSERT_TRUE(ttl.starts_with(":")) << ttl;
  const long ms = std::stol(ttl.substr(1));
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 60000);
  EXPECT_EQ(a.shared.Fallbacks() + b.shared.Fallbacks(), 0u);
}

TEST_F(RedisLimiterConcurrency, AdmissionsOlderThanTheWindowOnTheStoresClockNoLongerCount) {
  Instance a(addressOf(*redis_), 5s, nullptr, 2);
  ASSERT_TRUE(eventually([&] { return a.shared.Connected(); }));
  // Two admissions stamped more than one window before now (the store runs
  // on this machine's clock; a few seconds more leave room for any skew).
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const long long old_us = now_us - 60'000'000 - 1'000 - 5'000'000;  // clocks may differ a little
  ASSERT_EQ(redis_->Command("ZADD tolvane:ratelimit:aged " + std::to_string(old_us) + " x1 " +
                            std::to_string(old_us) + " x2"),
            ":2");
  EXPECT_EQ(a.Serve("aged"), 200);
  EXPECT_EQ(a.Serve("aged"), 200);
  EXPECT_EQ(a.Serve("aged"), 429);
  EXPECT_EQ(redis_->Command("ZCARD tolvane:ratelimit:aged"), ":2");
}

TEST_F(RedisLimiterConcurrency, AForgottenScriptIsSentWholeAndStillDecides) {
  Instance a(addressOf(*redis_), 5s, nullptr, 1);
  ASSERT_TRUE(eventually([&] { return a.shared.Connected(); }));
  EXPECT_EQ(a.Serve("k"), 200);
  ASSERT_EQ(redis_->Command("SCRIPT FLUSH"), "+OK");
  EXPECT_EQ(a.Serve("k"), 429);
  EXPECT_EQ(a.Serve("other"), 200);
  EXPECT_EQ(a.shared.Fallbacks(), 0u);
  EXPECT_TRUE(a.shared.Connected());
}

TEST_F(RedisLimiterConcurrency, WithoutAStoreTheInstanceLimitsOnItsOwnAndLogsOnce) {
  RedisAddress nowhere = addressOf(*redis_);
  redis_->Stop();
  LogFile log;
  Instance a(nowhere, 50ms, &log.logger(), 2);
  ASSERT_TRUE(eventually([&] { return log.Count(kOutage) == 1; }));
  // Decided in process, never suspended and never an error answer.
  EXPECT_EQ(a.Serve("k"), 200);
  EXPECT_EQ(a.Serve("k"), 200);
  EXPECT_EQ(a.Serve("k"), 429);
  EXPECT_EQ(a.suspender.suspends(), 0u);
  EXPECT_EQ(a.shared.Fallbacks(), 3u);
  // Retries of the connection do not log the same outage again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.Count(kOutage), 1u);
}

// The address's password and database are those the connection signs in
// with and selects; a wrong password is an outage like any other.
TEST(RedisLimiterSignInConcurrency, PasswordAndDatabaseOfTheAddressOrAnOutage) {
  std::string why;
  auto redis = RedisServer::Create(&why, "s3cret");
  ASSERT_NE(redis, nullptr) << why;
  RedisAddress address = addressOf(*redis);
  address.Password = "s3cret";
  address.DB = 2;
  Instance a(address, 5s, nullptr, 1);
  ASSERT_TRUE(eventually([&] { return a.shared.Connected(); }));
  EXPECT_EQ(a.Serve("k"), 200);
  EXPECT_EQ(a.Serve("k"), 429);
  EXPECT_EQ(a.shared.Fallbacks(), 0u);
  // Kept in database 2, not in the default one.
  EXPECT_EQ(redis->Command("EXISTS tolvane:ratelimit:k"), ":0");
  EXPECT_NE(redis->Command("INFO keyspace", true).find("db2:keys=1"), std::string::npos);

  LogFile log;
  address.Password = "wrong";
  Instance b(address, 5s, &log.logger(), 1);
  ASSERT_TRUE(eventually([&] { return log.Count(kOutage) == 1; }));
  EXPECT_FALSE(b.shared.Connected());
  EXPECT_EQ(b.Serve("k"), 200);
  EXPECT_EQ(b.shared.Fallbacks(), 1u);
}

// The store goes away under use and comes back: every request is answered
// (in process meanwhile), the outage and the recovery log one line each, and
// the store decides again after it.
struct Interruption {
  const char* name;
  // The bound: what a frozen store is noticed by, and long enough that a
  // busy machine adds no outage of its own.
  std::chrono::milliseconds timeout;
  std::function<void(RedisServer&)> begin;
  std::function<void(RedisServer&)> end;
};

void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class RedisLimiterOutageConcurrency : public RedisLimiterConcurrency,
                                      public ::testing::WithParamInterface<Interruption> {};

TEST_P(RedisLimiterOutageConcurrency, FallsBackAndRecovers) {
  LogFile log;
  Instance a(addressOf(*redis_), GetParam().timeout, &log.logger(), 1000);
  ASSERT_TRUE(eventually([&] { return a.shared.Connected(); }));
  ASSERT_EQ(a.Serve("k"), 200);
  ASSERT_EQ(a.shared.Fallbacks(), 0u);

  GetParam().begin(*redis_);
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(a.Serve("k"), 200);
    return !a.shared.Connected() && log.Count(kOutage) == 1;
  }));
  const uint64_t during = a.shared.Fallbacks();
  EXPECT_GT(during, 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.Serve("k"), 200);
  EXPECT_EQ(a.shared.Fallbacks(), during + 20);

  GetParam().end(*redis_);
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(a.Serve("k"), 200);
    return a.shared.Connected();
  }));
  EXPECT_EQ(log.Count(kRecovery), 1u);
  EXPECT_EQ(log.Count(kOutage), 1u);
  const uint64_t after = a.shared.Fallbacks();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Serve("k"), 200);
  EXPECT_EQ(a.shared.Fallbacks(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, RedisLimiterOutageConcurrency,
    ::testing::Values(Interruption{"StoppedAndStarted", 5s, [](RedisServer& s) { s.Stop(); },
                                   [](RedisServer& s) { ASSERT_TRUE(s.Start()); }},
                      Interruption{"FrozenPastTheBound", 500ms, [](RedisServer& s) { s.Pause(); },
                                   [](RedisServer& s) { s.Resume(); }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(RedisLimiterConcurrency, StopAnswersAWaitingCheckInProcess) {
  Instance a(addressOf(*redis_), 10s, nullptr, 1);
  ASSERT_TRUE(eventually([&] { return a.shared.Connected(); }));
  redis_->Pause();
  auto r = httpx::testing::newRequest("POST", "/hook", "{}");
  r.header.Set("X-Key", "k");
  r.suspender = &a.suspender;
  RecordingWriter w;
  a.handler(w, r);
  ASSERT_EQ(a.suspender.suspends(), 1u);
  a.shared.Stop();
  auto rest = a.suspender.Next();
  ASSERT_TRUE(rest);
  (*rest)(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(a.shared.Fallbacks(), 1u);
  // Later requests too, at once.
  EXPECT_EQ(a.Serve("k"), 429);
  EXPECT_EQ(a.suspender.suspends(), 1u);
  redis_->Resume();
}

}  // namespace
}  // namespace tolvane::platform::ratelimit
