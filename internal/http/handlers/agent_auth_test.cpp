/*
 * Exercises the bearer-token gate by wrapping a trivial inner handler and passing in-memory
 * requests through it. The inner handler answers 204, a status the gate itself never sends, so a
 * recorded 204 proves that a request got through. The tests go from an open route to accepted and
 * refused header spellings, and end with a repeated header.
 */
#include "internal/http/handlers/agent_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/httpx/testing_test.h"

namespace tolvane::http::handlers {
namespace {

using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;

// Serves one request through `h` with the Authorization value `auth` (none
// when null); returns what was written and whether the inner handler ran.
std::pair<RecordingWriter, bool> serve(const platform::httpx::Handler& h, const char* auth) {
  RecordingWriter w;
  auto r = newRequest("GET", "/api/v1/customer-service/tickets");
  if (auth != nullptr) r.header.Add("Authorization", auth);
  h(w, r);
  // Has to be read before the return statement moves the writer away.
  const bool reached = w.status() == 204;
  return {std::move(w), reached};
}

platform::httpx::Handler inner() {
  return [](platform::httpx::ResponseWriter& w, platform::httpx::Request&) { w.WriteHeader(204); };
}

TEST(AgentToken, BlankTokenLeavesTheRouteOpen) {
  // Both tokens trim to nothing, so the gate hands back the inner handler itself and even a
  // made-up credential is not looked at.
  for (const char* token : {"", " \t\n"}) {
    SCOPED_TRACE(std::string("token '") + token + "'");
    auto h = RequireAgentToken(token, inner());
    EXPECT_TRUE(serve(h, nullptr).second);
    EXPECT_TRUE(serve(h, "Bearer whatever").second);
  }
}

TEST(AgentToken, OnlyTheBearerTokenPasses) {
  // The configured token is trimmed before use.
  auto h = RequireAgentToken("  s3cr3t-Token ", inner());
  struct Case {
    const char* auth;
    bool pass;
  };
  // "Bearers3cr3t-Token" has no blank, so no scheme can be split off. "Bearer s3cr3t Token" is
  // split at its first blank only, which leaves twelve characters, as many as the token has, with
  // a blank where the hyphen belongs.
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
  auto h = RequireAgentToken("tok", inner());
  RecordingWriter w;
  auto r = newRequest("GET", "/api/v1/customer-service/tickets");
  // The right token in second place must not rescue the request.
  r.header.Add("Authorization", "Bearer wrong");
  r.header.Add("Authorization", "Bearer tok");
  h(w, r);
  EXPECT_EQ(w.status(), 401);
}

}  // namespace
}  // namespace tolvane::http::handlers
