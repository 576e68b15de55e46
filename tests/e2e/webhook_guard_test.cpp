// The guards in front of the webhook as a channel meets them: the signature
// check with configured header names and a rotated secret, and the per-client
// rate limit shared by both webhook routes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace tolvane::e2e {
namespace {

constexpr std::string_view kWebhook = "/api/v1/customer-service/webhook";
constexpr std::string_view kChannelWebhook = "/api/v1/customer-service/webhook/web";
constexpr std::string_view kSecret = "e2e-current-secret";
constexpr std::string_view kPreviousSecret = "e2e-previous-secret";
constexpr std::string_view kMessage = R"({"channel":"web","open_id":"u-1","content":"hello"})";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string errorBody(std::string_view code, std::string_view message) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}}\n";
}

TEST(E2eWebhookSignature, SignedForgedAndRotatedRequests) {
  auto server =
      ServerProcess::Start({{"TOLVANE_WEBHOOK_SECRET", "  " + std::string(kSecret)},
                            {"TOLVANE_WEBHOOK_SECRET_PREVIOUS", std::string(kPreviousSecret)},
                            {"TOLVANE_WEBHOOK_TIMESTAMP_HEADER", "X-Hook-Time"},
                            {"TOLVANE_WEBHOOK_SIGNATURE_HEADER", "X-Hook-Sig"}});
  ASSERT_NE(server, nullptr);
  const std::string now = std::to_string(unixNow());
  const std::string old = std::to_string(unixNow() - 3600);
  const std::string good = webhookSignature(kSecret, now, kMessage);

  struct Case {
    std::string name;
    std::string method;
    std::string headers;  // each ending in CRLF
    int status;
    std::string code;  // for refusals
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signed", "POST", "X-Hook-Time: " + now + "\r\nX-Hook-Sig: " + good + "\r\n", 200, "", ""},
      {"header names in another case", "POST",
       "x-hook-time: " + now + "\r\nx-hook-sig: " + good + "\r\n", 200, "", ""},
      {"upper-case hex", "POST", "X-Hook-Time: " + now + "\r\nX-Hook-Sig: " + upper(good) + "\r\n",
       200, "", ""},
      {"previous secret", "POST",
       "X-Hook-Time: " + now +
           "\r\nX-Hook-Sig: " + webhookSignature(kPreviousSecret, now, kMessage) + "\r\n",
       200, "", ""},
      {"plus timestamp signed with its plus", "POST",
       "X-Hook-Time: +" + now +
           "\r\nX-Hook-Sig: " + webhookSignature(kSecret, "+" + now, kMessage) + "\r\n",
       200, "", ""},
      {"plus timestamp signed without it", "POST",
       "X-Hook-Time: +" + now + "\r\nX-Hook-Sig: " + good + "\r\n", 403, "CS_AUTH_4034",
       "invalid webhook signature"},
      {"prefixed signature", "POST",
       "X-Hook-Time: " + now + "\r\nX-Hook-Sig: sha256=" + good + "\r\n", 403, "CS_AUTH_4034",
       "invalid webhook signature"},
      {"unknown secret", "POST",
       "X-Hook-Time: " + now + "\r\nX-Hook-Sig: " + webhookSignature("guess", now, kMessage) +
           "\r\n",
       403, "CS_AUTH_4034", "invalid webhook signature"},
      {"signed with the blanks of the environment", "POST",
       "X-Hook-Time: " + now + "\r\nX-Hook-Sig: " +
           webhookSignature("  " + std::string(kSecret), now, kMessage) + "\r\n",
       403, "CS_AUTH_4034", "invalid webhook signature"},
      {"default header names", "POST",
       "X-CS-Timestamp: " + now + "\r\nX-CS-Signature: " + good + "\r\n", 403, "CS_AUTH_4031",
       "missing webhook signature"},
      {"unsigned", "POST", "", 403, "CS_AUTH_4031", "missing webhook signature"},
      {"fractional timestamp", "POST",
       "X-Hook-Time: 1.5\r\nX-Hook-Sig: " + webhookSignature(kSecret, "1.5", kMessage) + "\r\n",
       403, "CS_AUTH_4032", "invalid webhook timestamp"},
      {"stale timestamp", "POST",
       "X-Hook-Time: " + old + "\r\nX-Hook-Sig: " + webhookSignature(kSecret, old, kMessage) +
           "\r\n",
       403, "CS_AUTH_4033", "stale webhook request"},
      // Only POSTs are checked; the intake refuses the method itself.
      {"unsigned GET", "GET", "", 405, "CS_HTTP_405", "method not allowed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client key of its own, so that the rate limit stays out of the way.
    const std::string xff = "X-Forwarded-For: 192.0.2." + std::to_string(++n) + "\r\n";
    auto r = roundTrip(server->port(), c.method, kChannelWebhook, kMessage, xff + c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_NE(r->body.find(R"("received":true)"), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body, errorBody(c.code, c.message));
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
    }
  }
}

TEST(E2eWebhookSignature, RefusedRequestsDoNotCountAgainstTheRateLimit) {
  auto server = ServerProcess::Start({{"TOLVANE_WEBHOOK_SECRET", std::string(kSecret)}});
  ASSERT_NE(server, nullptr);
  const std::string now = std::to_string(unixNow());
  const std::string key = "X-Forwarded-For: 198.51.100.7\r\n";
  // Twelve forged requests, then ten signed ones, back to back on one
  // connection: were the forged ones counted, the signed ones would be
  // refused.
  std::string batch;
  for (int i = 0; i < 12; ++i) {
    batch += rawRequest(
        "POST", kWebhook, kMessage,
        key + "X-CS-Timestamp: " + now + "\r\nX-CS-Signature: " + std::string(64, 'a') + "\r\n");
  }
  for (int i = 0; i < 10; ++i) {
    batch += rawRequest("POST", kWebhook, kMessage,
                        key + "X-CS-Timestamp: " + now + "\r\nX-CS-Signature: " +
                            webhookSignature(kSecret, now, kMessage) + "\r\n");
  }
  auto conn = Conn::Dial(server->port());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(batch));
  for (int i = 0; i < 22; ++i) {
    SCOPED_TRACE(i);
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, i < 12 ? 403 : 200) << r->body;
  }
}

// Eleven requests of one client key, alternating between the two webhook
// routes, sent back to back on one connection. Returns their statuses and
// bodies, and whether all of them were answered within one rate window, or
// no value when the server did not answer.
struct Burst {
  std::vector<HttpResponse> answers;
  bool within_window = false;
};

std::optional<Burst> burst(uint16_t port, const std::string& key_header) {
  std::string batch;
  for (int i = 0; i < 11; ++i) {
    batch += rawRequest("POST", i % 2 == 0 ? kWebhook : kChannelWebhook, kMessage, key_header);
  }
  auto conn = Conn::Dial(port);
  if (!conn) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  if (!conn->Send(batch)) return std::nullopt;
  Burst b;
  for (int i = 0; i < 11; ++i) {
    auto r = conn->ReadResponse();
    if (!r) return std::nullopt;
    b.answers.push_back(std::move(*r));
  }
  b.within_window = std::chrono::steady_clock::now() - start < 900ms;
  return b;
}

TEST(E2eWebhookRateLimit, EleventhRequestWithinASecondIsRefusedOnEitherRoute) {
  auto server = ServerProcess::Start({});
  ASSERT_NE(server, nullptr);
  // A burst slower than the window proves nothing; a fresh key tries again.
  std::optional<Burst> b;
  int attempt = 0;
  for (; attempt < 3; ++attempt) {
    b = burst(server->port(),
              "X-Forwarded-For: 203.0.113." + std::to_string(attempt) + ", 10.9.9.9\r\n");
    ASSERT_TRUE(b.has_value());
    if (b->within_window) break;
  }
  ASSERT_TRUE(b->within_window) << "no burst of eleven requests fit in one second";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(b->answers[i].status, 200) << i << ": " << b->answers[i].body;
  }
  const auto& limited = b->answers[10];
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            R"({"error":{"code":"CS_SES_4002","message":"message rate limit exceeded"}})");
  EXPECT_EQ(limited.body.size(), 72u);
  EXPECT_EQ(limited.Header("Content-Type"), "application/json");

  // From loopback, a trusted proxy, the forwarded client is the key: another
  // client, and the proxy itself, still pass.
  auto other = roundTrip(server->port(), "POST", kChannelWebhook, kMessage,
                         "X-Forwarded-For: 203.0.113.200\r\n");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 200);
  auto direct = roundTrip(server->port(), "POST", kWebhook, kMessage);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 200);
  // The agents' and health routes are never limited.
  auto same_key = "X-Forwarded-For: 203.0.113." + std::to_string(attempt) + "\r\n";
  auto tickets = roundTrip(server->port(), "GET", "/api/v1/customer-service/tickets", "", same_key);
  ASSERT_TRUE(tickets.has_value());
  EXPECT_EQ(tickets->status, 200);
  auto live = roundTrip(server->port(), "GET", "/actuator/health/live", "", same_key);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->status, 200);
}

TEST(E2eWebhookRateLimit, UntrustedPeerCannotPickItsKey) {
  // Loopback left out of the trusted ranges: X-Forwarded-For is ignored and
  // every request counts for 127.0.0.1, whatever it claims.
  auto server = ServerProcess::Start({{"TOLVANE_TRUSTED_PROXIES", "192.168.0.0/16"}});
  ASSERT_NE(server, nullptr);
  std::string batch;
  for (int i = 0; i < 11; ++i) {
    batch +=
        rawRequest("GET", kWebhook, "", "X-Forwarded-For: 203.0.113." + std::to_string(i) + "\r\n");
  }
  // The key cannot change between attempts: a burst slower than the window
  // is followed by a pause that empties it before the next.
  std::vector<int> statuses;
  bool within_window = false;
  for (int attempt = 0; attempt < 3 && !within_window; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(1100ms);
    auto conn = Conn::Dial(server->port());
    ASSERT_NE(conn, nullptr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn->Send(batch));
    statuses.clear();
    for (int i = 0; i < 11; ++i) {
      auto r = conn->ReadResponse();
      ASSERT_TRUE(r.has_value());
      statuses.push_back(r->status);
    }
    within_window = std::chrono::steady_clock::now() - start < 900ms;
  }
  ASSERT_TRUE(within_window) << "no burst of eleven requests fit in one second";
  EXPECT_EQ(statuses, (std::vector<int>{405, 405, 405, 405, 405, 405, 405, 405, 405, 405, 429}));
}

}  // namespace
}  // namespace tolvane::e2e
