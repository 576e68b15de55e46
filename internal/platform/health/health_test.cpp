#include "internal/platform/health/health.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/domain/json/writer.h"

namespace tolvane::platform::health {
namespace {

// A checker that fails with a fixed text (or passes when it is empty) and
// counts its calls.
class FakeChecker final : public Checker {
 public:
  FakeChecker(std::string name, std::string error) : name_(std::move(name)), error_(error) {}

  // platform::health::Checker
  std::string Name() const override { return name_; }
  domain::Result<> Check(const domain::Context&) override {
    ++calls;
    if (error_.empty()) return domain::Ok();
    return domain::Fail(error_);
  }

  int calls = 0;

 private:
  std::string name_;
  std::string error_;
};

TEST(HealthProbe, StartsLiveAndNotReady) {
  Probe p;
  EXPECT_TRUE(p.IsLive());
  EXPECT_FALSE(p.IsReady());
  p.SetReady(true);
  p.SetLive(false);
  EXPECT_TRUE(p.IsReady());
  EXPECT_FALSE(p.IsLive());
}

TEST(HealthProbeConcurrency, ReadersSeeWritesOfAnotherThread) {
  // Readers poll while a writer flips readiness and finally ends liveness, as
  // health requests do during a shutdown; the thread-sanitizer run checks
  // that the flags are shared safely.
  Probe p;
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) p.SetReady(i % 2 == 0);
    p.SetReady(false);
    p.SetLive(false);
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (p.IsLive()) (void)p.IsReady();
      EXPECT_FALSE(p.IsReady());
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
}

TEST(HealthEvaluate, NoCheckersIsHealthyWithoutAList) {
  auto e = Evaluate(domain::Context(), {});
  EXPECT_TRUE(e.healthy);
  EXPECT_FALSE(e.results.has_value());
}

TEST(HealthEvaluate, EveryCheckerRunsInOrderAfterAFailure) {
  FakeChecker db("postgres", "postgres db is nil");
  FakeChecker cache("cache", "");
  auto e = Evaluate(domain::Context(), {&db, nullptr, &cache});
  EXPECT_FALSE(e.healthy);
  ASSERT_TRUE(e.results.has_value());
  ASSERT_EQ(e.results->size(), 2u);
  EXPECT_EQ(db.calls, 1);
  EXPECT_EQ(cache.calls, 1);
  EXPECT_EQ(domain::json::Encode((*e.results)[0]),
            R"({"name":"postgres","status":"DOWN","error":"postgres db is nil"})");
  EXPECT_EQ(domain::json::Encode((*e.results)[1]), R"({"name":"cache","status":"UP"})");
}

TEST(HealthEvaluate, AllUpIsHealthy) {
  FakeChecker a("a", "");
  FakeChecker b("b", "");
  auto e = Evaluate(domain::Context(), {&a, &b});
  EXPECT_TRUE(e.healthy);
  ASSERT_TRUE(e.results.has_value());
  EXPECT_EQ(e.results->size(), 2u);
}

}  // namespace
}  // namespace tolvane::platform::health
