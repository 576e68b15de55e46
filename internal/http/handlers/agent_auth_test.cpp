#include "internal/http/handlers/agent_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/platform/httpx/testing_test.h"

namespace tolvane::http::handlers {
namespace {

using namespace std::chrono_literals;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;

// Serves one request through `h` with the Authorization value `auth` (none
// when null); returns what was written and whether the inner handler ran.
std::pair<RecordingWriter, bool> serve(const platform::httpx::Handler& h, const char* auth) {
  RecordingWriter w;
  auto r = newRequest("GET", "/api/v1/customer-service/tickets");
  if (auth != nullptr) r.header.Add("Authorization", auth);
  h(w, r);
  const bool reached = w.status() == 204;
  return {std::move(w), reached};
}

platform::httpx::Handler inner() {
  return [](platform::httpx::ResponseWriter& w, platform::httpx::Request&) { w.WriteHeader(204); };
}

TEST(AgentToken, BlankTokenLeavesTheRouteOpen) {
  for (const char* token : {"", " \t\n"}) {
    SCOPED_TRACE(std::string("token '") + token + "'");
    auto h = RequireAgentToken(token, nullptr, inner());
    EXPECT_TRUE(serve(h, nullptr).second);
    EXPECT_TRUE(serve(h, "Bearer whatever").second);
  }
}

TEST(AgentToken, OnlyTheBearerTokenPasses) {
  // The configured token is trimmed before use.
  auto h = RequireAgentToken("  s3cr3t-Token ", nullptr, inner());
  struct Case {
    const char* auth;
    bool pass;
  };
  constexpr Case kCases[] = {
      {"Bearer s3cr3t-Token", true},
      {"bearer s3cr3t-Token", true},
      {"BEARER s3cr3t-Token", true},
      {"Bearer   s3cr3t-Token ", true},
      {nullptr, false},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"s3cr3t-Token", false},
      {"Basic s3cr3t-Token", false},
      {"Bearer s3cr3t-token", false},   // the token is case-sensitive
      {"Bearer s3cr3t-Toke", false},    // a prefix
      {"Bearer s3cr3t-TokenX", false},  // longer
      {"Bearer s3cr3t-Tokem", false},   // same length, last byte differs
      {"Bearers3cr3t-Token", false},
      {"Bearer s3cr3t Token", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.auth == nullptr ? "<none>" : c.auth);
    auto [w, reached] = serve(h, c.auth);
    EXPECT_EQ(reached, c.pass);
    if (c.pass) continue;
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(w.body(), R"({"error":{"code":"CS_AUTH_4001","message":"access denied"}})"
                        "\n");
  }
}

TEST(AgentToken, FirstAuthorizationHeaderCounts) {
  auto h = RequireAgentToken("tok", nullptr, inner());
  RecordingWriter w;
  auto r = newRequest("GET", "/api/v1/customer-service/tickets");
  r.header.Add("Authorization", "Bearer wrong");
  r.header.Add("Authorization", "Bearer tok");
  h(w, r);
  EXPECT_EQ(w.status(), 401);
}

constexpr std::string_view kRateLimited =
    R"({"error":{"code":"CS_SES_4002","message":"message rate limit exceeded"}})";

// The gate with a count of failed attempts over a clock the test moves.
class TokenFailures : public ::testing::Test {
 protected:
  // Sends one request from `peer`, with `forwarded` as its X-Forwarded-For
  // when not empty; returns what was written.
  RecordingWriter send(const char* auth, std::string peer = "10.0.0.7:51234",
                       std::string forwarded = "") {
    RecordingWriter w;
    auto r = newRequest("GET", "/api/v1/customer-service/tickets", "", std::move(peer));
    if (auth != nullptr) r.header.Add("Authorization", auth);
    if (!forwarded.empty()) r.header.Add("X-Forwarded-For", std::move(forwarded));
    gate_(w, r);
    return w;
  }

  base::SimulatedClock clock_;
  platform::httpx::TrustedProxies trusted_ = platform::httpx::TrustedProxies::Default();
  platform::httpx::Handler gate_ =
      RequireAgentToken("tok", NewTokenFailureLimiter(trusted_, clock_), inner());
};

TEST_F(TokenFailures, PastTheLimitWrongTokensGetThe429UntilTheWindowLetsThemPass) {
  // Ten failures, a second apart, missing and wrong tokens alike; right
  // tokens in between are not counted.
  for (int i = 0; i < kTokenFailureLimit; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(send(i % 2 == 0 ? nullptr : "Bearer nope").status(), 401);
    EXPECT_EQ(send("Bearer tok").status(), 204);
    clock_.Advance(1s);
  }
  for (const char* auth : {"Bearer nope", static_cast<const char*>(nullptr), "Basic tok"}) {
    SCOPED_TRACE(auth == nullptr ? "<none>" : auth);
    auto w = send(auth);
    EXPECT_EQ(w.status(), 429);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.header("WWW-Authenticate"), "");
    EXPECT_EQ(w.body(), kRateLimited);
  }
  // The right token is never refused; another client has a count of its own.
  EXPECT_EQ(send("Bearer tok").status(), 204);
  EXPECT_EQ(send("Bearer nope", "203.0.113.5:4000").status(), 401);

  // Refusals are not counted: once the first failure has left the window
  // (t0 + 60 s), one more failure is answered 401, and then the key is at its
  // limit again.
  clock_.Advance(kTokenFailureWindow - 10s - 1ns);
  EXPECT_EQ(send("Bearer nope").status(), 429);
  clock_.Advance(1ns);
  EXPECT_EQ(send("Bearer nope").status(), 401);
  EXPECT_EQ(send("Bearer nope").status(), 429);
  // A quiet minute clears the count.
  clock_.Advance(kTokenFailureWindow);
  for (int i = 0; i < kTokenFailureLimit; ++i) EXPECT_EQ(send("Bearer nope").status(), 401) << i;
  EXPECT_EQ(send("Bearer nope").status(), 429);
}

TEST_F(TokenFailures, CountedPerClientKeyAsTheRateLimitCounts) {
  // Behind the loopback proxy every failure counts for the address the proxy
  // appended, whatever the client put in front of it.
  for (int i = 0; i < kTokenFailureLimit; ++i) {
    EXPECT_EQ(send("Bearer nope", "127.0.0.1:" + std::to_string(40000 + i),
                   "198.51.100." + std::to_string(i) + ", 203.0.113.9")
                  .status(),
              401)
        << i;
  }
  EXPECT_EQ(send("Bearer nope", "127.0.0.1:50000", "203.0.113.9").status(), 429);
  EXPECT_EQ(send("Bearer nope", "127.0.0.1:50000", "198.51.100.200").status(), 401);
  // A peer that is no proxy of ours counts as itself, whatever it forwards.
  for (int i = 0; i < kTokenFailureLimit; ++i) {
    EXPECT_EQ(send("Bearer nope", "203.0.113.77:1", "198.51.100." + std::to_string(i)).status(),
              401)
        << i;
  }
  EXPECT_EQ(send("Bearer nope", "203.0.113.77:2", "198.51.100.250").status(), 429);
}

}  // namespace
}  // namespace tolvane::http::handlers
