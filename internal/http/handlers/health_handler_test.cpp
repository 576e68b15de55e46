/*
 * Checks the health routes for exact bodies, stored readiness, deadlines and behaviour under
 * parallel calls. Fake checkers stand in for real dependencies: one has a fixed outcome and counts
 * its calls, others record the deadline they receive or wait for their context to end. The helper
 * `call` sends an in-memory request to the chosen route and returns the status and body. Where a
 * body contains a time, the handler's clock is fixed at kNow so that the text can be compared byte
 * for byte.
 */
#include "internal/http/handlers/health_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/httpx/testing_test.h"

namespace tolvane::http::handlers {
namespace {

using platform::health::Checker;
using platform::health::Probe;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;

// 2026-05-01T11:43:05.987654321+08:00, i.e. 03:43:05 UTC.
constexpr auto kNow = domain::Instant::FromUnix(1777606985, 987654321, 8 * 3600);

// A checker with a fixed outcome that counts its calls.
class FixedChecker final : public Checker {
 public:
  // An empty `error` makes the check pass; any other text makes it fail with that text, which then
  // appears in the JSON answer.
  FixedChecker(std::string name, std::string error)
      : name_(std::move(name)), error_(std::move(error)) {}
  // platform::health::Checker
  std::string Name() const override { return name_; }
  domain::Result<> Check(const domain::Context&) override {
    calls.fetch_add(1);
    if (error_.empty()) return domain::Ok();
    return domain::Fail(error_);
  }
  // Atomic because the concurrency test runs the same checker from several threads at once.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  std::string error_;
};

// A dependency that never answers: it waits until its context ends and then
// reports why, as a client library does with a cancelled request. It records
// the deadline it was given.
class HangingChecker final : public Checker {
 public:
  // platform::health::Checker
  std::string Name() const override { return "postgres"; }
  domain::Result<> Check(const domain::Context& ctx) override {
    // Recorded before the wait, so the test can compare it with the request's deadline afterwards.
    deadline = ctx.Deadline();
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop ends only when the context is done, and by then Err() holds the reason: a passed
    // deadline or a cancellation.
    return domain::Fail(*ctx.Err());
  }
  std::optional<domain::Context::Clock::time_point> deadline;
};

struct Answer {
  int status;
  std::string body;
};

enum class Route { kLive, kReady, kHealth };

// Sends the same path and a meaningless body whatever the route, since the handler methods are
// called directly and look at neither. The Content-Type is checked here, so it holds for every
// answer the tests ask for.
Answer call(HealthHandler& h, Route route, const std::string& method = "GET",
            domain::Context ctx = {}) {
  RecordingWriter w;
  auto r = newRequest(method, "/actuator/health", "ignored body");
  r.ctx = ctx;
  switch (route) {
    case Route::kLive:
      h.Live(w, r);
      break;
    case Route::kReady:
      h.Ready(w, r);
      break;
    case Route::kHealth:
      h.Health(w, r);
      break;
  }
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  return {w.status(), w.body()};
}

TEST(HealthHandlerBodies, ByteForByteInEveryState) {
  // The entry that evaluate makes up while the probe is not live. It takes the place of the
  // registered checker's result in both stopping rows that have a checker.
  constexpr const char* kStopping =
      R"([{"name":"liveness","status":"DOWN","error":"server stopping"}])";
  struct Case {
    const char* name;
    bool live;
    const char* checker_error;  // nullptr: no checker; "": one that passes
    Route route;
    int status;
    std::string body;
  };
  // Without a checker, `checks` is null, not an empty array. The same failed check gives 503 on
  // the readiness route but 200 with "DEGRADED" on the aggregate one, and it leaves liveness at
  // 200.
  const Case cases[] = {
      {"running live", true, nullptr, Route::kLive, 200, R"({"status":"UP"})"},
      {"running ready", true, nullptr, Route::kReady, 200, R"({"checks":null,"status":"UP"})"},
      {"running health", true, nullptr, Route::kHealth, 200,
       R"({"checks":null,"status":"UP","time":"2026-05-01T03:43:05Z"})"},
      {"stopping live", false, nullptr, Route::kLive, 503, R"({"status":"DOWN"})"},
      {"stopping ready", false, "", Route::kReady, 503,
       std::string(R"({"checks":)") + kStopping + R"(,"status":"DOWN"})"},
      {"stopping health", false, "", Route::kHealth, 200,
       std::string(R"({"checks":)") + kStopping +
           R"(,"status":"DEGRADED","time":"2026-05-01T03:43:05Z"})"},
      {"db up ready", true, "", Route::kReady, 200,
       R"({"checks":[{"name":"postgres","status":"UP"}],"status":"UP"})"},
      {"db down ready", true, "dial tcp: connection refused", Route::kReady, 503,
       R"({"checks":[{"name":"postgres","status":"DOWN","error":"dial tcp: connection refused"}],)"
       R"("status":"DOWN"})"},
      {"db down health", true, "dial tcp: connection refused", Route::kHealth, 200,
       R"({"checks":[{"name":"postgres","status":"DOWN","error":"dial tcp: connection refused"}],)"
       R"("status":"DEGRADED","time":"2026-05-01T03:43:05Z"})"},
      {"db down live", true, "dial tcp: connection refused", Route::kLive, 200,
       R"({"status":"UP"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new probe for each row keeps the readiness stored by one row from reaching the next.
    Probe probe;
    probe.SetLive(c.live);
    FixedChecker db("postgres", c.checker_error ? c.checker_error : "");
    std::vector<Checker*> checkers;
    // The checker exists in every row, but the handler gets it only when the row names an outcome;
    // an empty string counts as one and means that the check passes.
    if (c.checker_error != nullptr) checkers.push_back(&db);
    HealthHandler h(&probe, checkers);
    h.SetClock([] { return kNow; });
    // The answer must be the same for each method, as the handler does not look at it.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(method);
      auto got = call(h, c.route, method);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body + "\n");
    }
    if (!c.live) {
      // This is summed over the four methods, so a single run in any of them would show.
      EXPECT_EQ(db.calls.load(), 0) << "no checker runs while stopping";
    }
  }
}

TEST(HealthHandlerReady, StoresTheOutcomeAsReadiness) {
  Probe probe;
  FixedChecker up("a", "");
  HealthHandler healthy(&probe, {&up});
  // A new probe is not ready until a readiness run has stored a healthy outcome.
  EXPECT_FALSE(probe.IsReady());
  EXPECT_EQ(call(healthy, Route::kReady).status, 200);
  EXPECT_TRUE(probe.IsReady());

  FixedChecker down("b", "boom");
  HealthHandler failing(&probe, {&up, &down});
  auto got = call(failing, Route::kReady);
  EXPECT_EQ(got.status, 503);
  EXPECT_FALSE(probe.IsReady());
  // One call came from each handler's readiness run. The count has to be checked here, because the
  // aggregate request below runs the checker a third time.
  EXPECT_EQ(up.calls.load(), 2) << "every checker runs";
  // The aggregate status does not touch readiness.
  probe.SetReady(true);
  // This run fails as well, so storing its outcome would turn the flag set above back to false.
  call(failing, Route::kHealth);
  EXPECT_TRUE(probe.IsReady());
}

TEST(HealthHandlerReady, WithoutProbeAlwaysLive) {
  // With neither a probe nor checkers, nothing can report a failure, so the run counts as healthy,
  // and Ready has no probe to store that in.
  HealthHandler h(nullptr, {});
  EXPECT_EQ(call(h, Route::kLive).body, "{\"status\":\"UP\"}\n");
  EXPECT_EQ(call(h, Route::kReady).status, 200);
}

TEST(HealthHandlerDeadline, WholeRunGetsTwoSeconds) {
  // A checker that reports its deadline at once: the run's deadline lies 2
  // seconds after the call started.
  class DeadlineProbe final : public Checker {
   public:
    std::string Name() const override { return "d"; }
    domain::Result<> Check(const domain::Context& ctx) override {
      deadlines.push_back(ctx.Deadline());
      return domain::Ok();
    }
    std::vector<std::optional<domain::Context::Clock::time_point>> deadlines;
  };
  DeadlineProbe first;
  DeadlineProbe second;
  HealthHandler h(nullptr, {&first, &second});
  // The handler sets its deadline at some moment between the two readings, so it must lie between
  // `before` plus 2 seconds and `after` plus 2 seconds. These bounds hold however slowly the test
  // runs.
  const auto before = domain::Context::Clock::now();
  call(h, Route::kReady);
  const auto after = domain::Context::Clock::now();
  ASSERT_EQ(first.deadlines.size(), 1u);
  ASSERT_TRUE(first.deadlines[0].has_value());
  EXPECT_GE(*first.deadlines[0], before + std::chrono::seconds(2));
  EXPECT_LE(*first.deadlines[0], after + std::chrono::seconds(2));
  EXPECT_EQ(second.deadlines[0], first.deadlines[0]) << "one deadline for the whole run";
}

TEST(HealthHandlerDeadline, HangingCheckIsCutShortAndReportedDown) {
  // The request's own deadline, earlier than 2 seconds, ends the run.
  HangingChecker hanging;
  // Comes second, so it runs when the deadline has already passed. It ignores its context and
  // still reports UP, which shows that an expired deadline does not drop the remaining checkers
  // from the answer.
  FixedChecker after("after", "");
  Probe probe;
  HealthHandler h(&probe, {&hanging, &after});
  h.SetClock([] { return kNow; });
  const auto ctx = domain::Context().WithTimeout(std::chrono::milliseconds(50));
  auto got = call(h, Route::kReady, "GET", ctx);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body,
            R"({"checks":[{"name":"postgres","status":"DOWN","error":"context deadline exceeded"},)"
            R"({"name":"after","status":"UP"}],"status":"DOWN"})"
            "\n");
  ASSERT_TRUE(hanging.deadline.has_value());
  // Of the request's 50 milliseconds and the handler's 2 seconds the earlier deadline applies, and
  // it reaches the checker unchanged.
  EXPECT_EQ(*hanging.deadline, *ctx.Deadline());

  // A request that goes away cancels the run too.
  auto cancelled = domain::Context().WithCancel();
  // Cancelled before the request is served, so the hanging checker leaves its loop at once instead
  // of waiting for the 2 seconds to pass.
  cancelled.Cancel();
  got = call(h, Route::kHealth, "GET", cancelled);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"checks":[{"name":"postgres","status":"DOWN","error":"context canceled"},)"
            R"({"name":"after","status":"UP"}],"status":"DEGRADED","time":"2026-05-01T03:43:05Z"})"
            "\n");
}

TEST(HealthHandlerConcurrency, ParallelRequestsWhileStopping) {
  Probe probe;
  FixedChecker db("postgres", "");
  HealthHandler h(&probe, {&db});
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        // Odd rounds ask for readiness and even ones for liveness, which gives 25 of each per
        // thread.
        auto got = call(h, k % 2 ? Route::kReady : Route::kLive);
        // Either status is right here, because the switch to stopping may fall before, between or
        // after a thread's calls.
        if (got.status != 200 && got.status != 503) bad.fetch_add(1);
      }
    });
  }
  probe.SetReady(false);
  probe.SetLive(false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(call(h, Route::kLive).status, 503);
  // A thread that found the process healthy just before the stop may store its outcome after
  // SetReady(false). This call runs alone after the joins, sees a stopping process and stores
  // false, which the next check relies on.
  EXPECT_EQ(call(h, Route::kReady).status, 503);
  EXPECT_FALSE(probe.IsReady());
}

}  // namespace
}  // namespace tolvane::http::handlers
