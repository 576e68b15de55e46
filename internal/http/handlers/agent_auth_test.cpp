#include "internal/http/handlers/agent_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/http/handlers/common.h"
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
  // Has to be read before the return statement moves the writer away.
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

namespace tolvane::http::handlers {
namespace {

constexpr char kAmyHash[] = "5b180a9e4ef61b2ed4a58ed958cc6ece5eda8b228becb3cafd6775f6bbc400d9";
constexpr char kBobHash[] = "6BAE0362848AF71BF9DDE2924116BEE5375E8A4DA437494E3588DFEE8B35D0CC";
// The agent id "chén/x" is kept as written; its token is "tok-陈".
constexpr char kChenHash[] = "acfb5cf9b36aa49f10dca596f6bb36fa486ecdf16e486d27ee405381abdeb907";

std::string tokensFile() {
  return std::string("# agents\r\n\n  amy\t") + kAmyHash + "\r\nbob " + kBobHash +
         "\n   # bob's hash in upper case\nchén/x " + kChenHash;
}

TEST(AgentTokensFile, EachLineNamesAnAgentAndTheHashOfItsToken) {
  auto tokens = AgentTokens::Parse(tokensFile());
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_EQ(tokens->Size(), 3u);
  struct Case {
    std::string_view token;
    const char* agent;  // null: nobody
  };
  constexpr Case kCases[] = {
      {"tok-amy", "amy"},  {"tok-bob", "bob"},    {"tok-陈", "chén/x"},
      {"tok-am", nullptr}, {"tok-amy ", nullptr}, {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    const std::string* agent = tokens->Find(c.token);
    if (c.agent == nullptr) {
      EXPECT_EQ(agent, nullptr);
    } else {
      ASSERT_NE(agent, nullptr);
      EXPECT_EQ(*agent, c.agent);
    }
  }
}

TEST(AgentTokensFile, AMalformedFileIsRefusedNamingTheLine) {
  const std::string amy = std::string("amy ") + kAmyHash + "\n";
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case kCases[] = {
      {amy + "bob\n", "agent tokens file line 2: want an agent id and the SHA-256 of its token"},
      {amy + "bob " + kBobHash + " extra", "agent tokens file line 2: want an agent id"},
      {"\n\nbob " + std::string(kBobHash).substr(1), "agent tokens file line 3: the SHA-256 must"},
      {"bob " + std::string(kBobHash).substr(2) + "zz",
       "agent tokens file line 1: the SHA-256 must"},
      {amy + "amy " + kBobHash, "agent tokens file line 2: agent listed before, on line 1"},
      {amy + "bob " + kAmyHash, "agent tokens file line 2: same token as line 1"},
      {std::string(kMaxAgentIDBytes + 1, 'a') + " " + kAmyHash,
       "agent tokens file line 1: agent id"},
      {"\xff\xfe " + std::string(kAmyHash), "agent tokens file line 1: agent id"},
      {"# nobody\n\n", "agent tokens file lists no agent"},
      {"", "agent tokens file lists no agent"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto tokens = AgentTokens::Parse(c.text);
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(tokens.error().Text().starts_with(c.want)) << tokens.error().Text();
    // No hash is ever quoted back.
    EXPECT_EQ(tokens.error().Text().find("6bae03"), std::string::npos);
    EXPECT_EQ(tokens.error().Text().find("5b180a"), std::string::npos);
  }
}

// The per-agent gate over a handler that records the query it was given.
class PerAgentGate : public ::testing::Test {
 protected:
  RecordingWriter send(const char* auth, std::string query) {
    RecordingWriter w;
    auto r = newRequest("POST", "/api/v1/customer-service/tickets/T1/assign");
    r.raw_query = std::move(query);
    if (auth != nullptr) r.header.Add("Authorization", auth);
    gate_(w, r);
    return w;
  }

  base::SimulatedClock clock_;
  std::shared_ptr<const AgentTokens> tokens_ =
      std::make_shared<const AgentTokens>(*AgentTokens::Parse(tokensFile()));
  std::vector<std::string> seen_;  // the queries that reached the handler
  platform::httpx::Handler gate_ = RequireAgentTokens(
      tokens_, NewTokenFailureLimiter(platform::httpx::TrustedProxies::Default(), clock_),
      [this](platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
        seen_.push_back(r.raw_query);
        EXPECT_EQ(queryParam(r, "agent_id"), queryParam(r, "actor_id"));
        w.WriteHeader(204);
      });
};

TEST_F(PerAgentGate, TheTokenNamesWhoActs) {
  struct Case {
    const char* auth;
    std::string query;
    int status;
    std::string reached;  // the query the handler saw
  };
  const Case kCases[] = {
      {"Bearer tok-amy", "", 204, "agent_id=amy&actor_id=amy"},
      {"Bearer tok-amy", "agent_id=amy&actor_id=%20amy", 204, "agent_id=amy&actor_id=%20amy"},
      {"Bearer tok-amy", "agent_id=&actor_id=amy&x=1", 204,
       "agent_id=amy&agent_id=&actor_id=amy&x=1"},
      {"bearer tok-陈", "resolution=ok", 204,
       "agent_id=ch%C3%A9n%2Fx&actor_id=ch%C3%A9n%2Fx&resolution=ok"},
      {"Bearer tok-amy", "agent_id=bob", 403, ""},
      {"Bearer tok-amy", "actor_id=bob&actor_id=amy", 403, ""},
      {"Bearer tok-bob", "agent_id=amy&actor_id=bob", 403, ""},
      {"Bearer tok-amy2", "", 401, ""},
      {nullptr, "actor_id=amy", 401, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.auth == nullptr ? "<none>" : c.auth) + " ?" + c.query);
    seen_.clear();
    auto w = send(c.auth, c.query);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 204) {
      ASSERT_EQ(seen_.size(), 1u);
      EXPECT_EQ(seen_[0], c.reached);
    } else {
      EXPECT_TRUE(seen_.empty());
    }
    if (c.status == 403) {
      EXPECT_EQ(w.body(),
                R"({"error":{"code":"CS_AUTH_4035","message":"agent does not match the token"}})"
                "\n");
    }
  }
}

TEST_F(PerAgentGate, WrongTokensAreCountedTowardsThe429) {
  for (int i = 0; i < kTokenFailureLimit; ++i)
    EXPECT_EQ(send("Bearer nope", "").status(), 401) << i;
  EXPECT_EQ(send("Bearer nope", "").status(), 429);
  // A refused agent id is no token failure, and a right token still passes.
  EXPECT_EQ(send("Bearer tok-amy", "agent_id=bob").status(), 403);
  EXPECT_EQ(send("Bearer tok-amy", "").status(), 204);
}

}  // namespace
}  // namespace tolvane::http::handlers
