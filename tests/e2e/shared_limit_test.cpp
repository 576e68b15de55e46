// The webhook rate limit shared by instances through a Redis server that the
// test starts: two instances admit one limit together, and an instance whose
// store goes away under load keeps answering (limiting in process), logs the
// outage and the recovery once each, and stays ready throughout. The
// per-sender key is seen through the same binary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/redis_server.h"

namespace tolvane::e2e {
namespace {

using testsupport::RedisServer;

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
constexpr std::string_view kRateLimited =
    R"({"error":{"code":"CS_SES_4002","message":"message rate limit exceeded"}})";
constexpr std::string_view kConnected = "rate limit store connected";
constexpr std::string_view kOutage = "rate limit store unavailable, limiting in process";
constexpr std::string_view kRecovery =
    "rate limit store reachable again, limiting across instances";

std::string message(std::string_view open_id) {
  return R"({"channel":"web","open_id":")" + std::string(open_id) + R"(","content":"hello"})";
}

std::string forwardedFor(std::string_view client) {
  return "X-Forwarded-For: " + std::string(client) + "\r\n";
}

std::unique_ptr<RedisServer> startRedis() {
  std::string why;
  auto redis = RedisServer::Create(&why);
  // Never skipped: redis-server is one of the packages the tests install.
  EXPECT_NE(redis, nullptr) << why;
  return redis;
}

TEST(E2eSharedRateLimit, TwoInstancesAdmitExactlyTheLimitPerKeyTogether) {
  auto redis = startRedis();
  ASSERT_NE(redis, nullptr);
  // A window far longer than the test, and a bound no busy machine reaches:
  // every request is decided by the store.
  const Env env = {{"TOLVANE_RATE_LIMIT_REDIS_URL", redis->URL()},
                   {"TOLVANE_RATE_LIMIT_WINDOW_SEC", "60"},
                   {"TOLVANE_RATE_LIMIT_MAX", "5"},
                   {"TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS", "5000"}};
  auto a = ServerProcess::Start(env);
  auto b = ServerProcess::Start(env);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitForLog(kConnected, 10s));
  ASSERT_TRUE(b->WaitForLog(kConnected, 10s));

  std::map<int, int> statuses;
  for (int i = 0; i < 12; ++i) {
    ServerProcess& at = i % 2 == 0 ? *a : *b;
    auto r = roundTrip(at.port(), "POST", kWebhook, message("u" + std::to_string(i)),
                       forwardedFor("198.51.100.7"));
    ASSERT_TRUE(r);
    ++statuses[r->status];
    if (r->status == 429) {
      EXPECT_EQ(r->body, kRateLimited);
    }
  }
  EXPECT_EQ(statuses[200], 5);
  EXPECT_EQ(statuses[429], 7);
  // Another client has its own five.
  auto other =
      roundTrip(b->port(), "POST", kWebhook, message("u-other"), forwardedFor("198.51.100.8"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(a->CountLog(kOutage) + b->CountLog(kOutage), 0u);
}

TEST(E2eSharedRateLimit, StoreStoppedAndStartedUnderLoadCostsNoAnswer) {
  auto redis = startRedis();
  ASSERT_NE(redis, nullptr);
  // A stopped store is seen at once (its connection ends), whatever the
  // bound; a long bound keeps a busy machine from adding outages of its own.
  auto server = ServerProcess::Start({{"TOLVANE_RATE_LIMIT_REDIS_URL", redis->URL()},
                                      {"TOLVANE_RATE_LIMIT_MAX", "1000000"},
                                      {"TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS", "2000"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForLog(kConnected, 10s));

  // Four clients send until told to stop; every answer must be a 200.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> load;
  for (int c = 0; c < 4; ++c) {
    load.emplace_back([&, c] {
      for (int i = 0; !stop.load() && i < 200000; ++i) {
        auto r = roundTrip(server->port(), "POST", kWebhook,
                           message("c" + std::to_string(c) + "-" + std::to_string(i % 50)));
        if (r && r->status == 200) {
          ++answered;
          continue;
        }
        std::lock_guard lock(mu);
        faults.push_back(r ? std::to_string(r->status) + " " + r->body : "no answer");
      }
    });
  }
  auto answeredAtLeast = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (answered.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return answered.load() >= n;
  };
  EXPECT_TRUE(answeredAtLeast(50));

  redis->Stop();
  EXPECT_TRUE(server->WaitForLog(kOutage, 10s));
  const int at_outage = answered.load();
  EXPECT_TRUE(answeredAtLeast(at_outage + 50));
  // Readiness does not follow the store: the fallback serves.
  auto ready = roundTrip(server->port(), "GET", "/actuator/health/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  ASSERT_TRUE(redis->Start());
  EXPECT_TRUE(server->WaitForLog(kRecovery, 10s));
  const int at_recovery = answered.load();
  EXPECT_TRUE(answeredAtLeast(at_recovery + 50));
  stop.store(true);
  for (auto& t : load) t.join();

  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  EXPECT_EQ(server->CountLog(kOutage), 1u);
  EXPECT_EQ(server->CountLog(kRecovery), 1u);
}

TEST(E2eSharedRateLimit, PerSenderKeyLimitsOneUserAndNotTheGateway) {
  auto redis = startRedis();
  ASSERT_NE(redis, nullptr);
  // The same rule in process and in the store.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "in process");
    Env env = {{"TOLVANE_RATE_LIMIT_KEY", "user"},
               {"TOLVANE_RATE_LIMIT_WINDOW_SEC", "60"},
               {"TOLVANE_RATE_LIMIT_MAX", "2"},
               {"TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS", "5000"}};
    if (shared) env.push_back({"TOLVANE_RATE_LIMIT_REDIS_URL", redis->URL()});
    auto server = ServerProcess::Start(env);
    ASSERT_TRUE(server);
    if (shared) {
      ASSERT_TRUE(server->WaitForLog(kConnected, 10s));
    }
    std::vector<int> noisy;
    for (int i = 0; i < 3; ++i) {
      auto r = roundTrip(server->port(), "POST", kWebhook, message("noisy"));
      ASSERT_TRUE(r);
      noisy.push_back(r->status);
    }
    EXPECT_EQ(noisy, (std::vector<int>{200, 200, 429}));
    // Everyone else behind the same address still passes.
    for (int i = 0; i < 5; ++i) {
      auto r = roundTrip(server->port(), "POST", kWebhook, message("quiet-" + std::to_string(i)));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
    }
    redis->Command("FLUSHALL");
  }
}

}  // namespace
}  // namespace tolvane::e2e
