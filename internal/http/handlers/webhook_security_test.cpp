/*
 * Holds the signature function against fixed digests, then drives the handler that Wrap returns
 * with requests built in memory. A test sets fields of the fixture's sec_, builds a request with
 * signedRequest and sign, and passes it to serve, which wraps a recording handler and runs it.
 * Results are judged by the answer written, the calls and body the next handler saw, and the
 * events in the audit store. Events and calls add up over requests, so a test that checks them
 * again calls resetTrail first.
 */
#include "internal/http/handlers/webhook_security.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/json/writer.h"
#include "internal/http/handlers/testing_test.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/store/memory/audit_store.h"

namespace tolvane::http::handlers {
namespace {

using domain::Instant;
using platform::httpx::Request;
using platform::httpx::ResponseWriter;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;
using testing::errorBody;
using testing::FailingAudit;

constexpr std::string_view kSecret = "s3cret";
// The same second as kNowText. The cases spell out shifted values, such as 1777606684 for 301
// seconds earlier, so a change here means changing those and the fixed digests too.
constexpr int64_t kNowUnix = 1777606985;
constexpr std::string_view kNowText = "1777606985";
constexpr std::string_view kBody = R"({"channel":"web","open_id":"u1","content":"hi"})";
constexpr std::string_view kPath = "/api/v1/customer-service/webhook";

// Computed with an independent HMAC implementation (openssl dgst -hmac).
TEST(ComputeWebhookSignature, MatchesKnownDigests) {
  struct Case {
    std::string_view secret;
    std::string_view timestamp;
    std::string_view body;
    std::string_view want;
  };
  // The timestamp is signed as text: a leading plus changes the digest though the number is the
  // same. An empty body and an empty key still give a full digest. The last body states its length
  // of 5, since a view made from the bare literal would stop at its leading NUL and be empty.
  static constexpr Case kCases[] = {
      {"s3cret", "1777606985", kBody,
       "ded1b15bbe5789b931f4856452015616ca5415c76801a7b7023a84fa1138f088"},
      {"s3cret", "+1777606985", kBody,
       "b1bfc72f0d83b9b21d3e382b283ff266c5079abc568c72b4fb735d184fe45db1"},
      {"old-secret", "1777606985", kBody,
       "f015a46f45a1fbb45904c4676418ebfbbbaa506fbbebeb40e32f6f3996445b62"},
      {"s3cret", "1777606985", "",
       "60ff5ceb27f5cccffc39c02ddb1c84475aacba120a1de9d96f165e8ea48dd1eb"},
      {"", "1777606985", kBody, "5d57726720a4766079c747009e8ea82ef9ef5f43d7f2cefdc7a0bc86d05cebbd"},
      {"\xe5\xaf\x86\xe9\x92\xa5", "1777606985", std::string_view("\x00\xff\n\rx", 5),
       "3a7144b976c10cb4f63bc6a35d3043a271c4efcaf30de9e52db62cbb728e1c9c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.secret) + " " + std::string(c.timestamp));
    EXPECT_EQ(computeWebhookSignature(c.secret, c.timestamp, c.body), c.want);
  }
}

// A body that fails on its first read.
class BrokenBody final : public platform::httpx::BodyReader {
 public:
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t) override {
    return domain::Fail("connection reset by peer");
  }
};

// A body whose reader already refused it as over its own size limit.
class OverLimitBody final : public platform::httpx::BodyReader {
 public:
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t) override {
    return domain::Fail("http: request body too large", domain::ErrorCode::kTooLarge);
  }
};

// An endless body that counts what it hands out, in small chunks.
class EndlessBody final : public platform::httpx::BodyReader {
 public:
  explicit EndlessBody(size_t* handed_out) : handed_out_(handed_out) {}
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override {
    // At most 7 bytes, the length of the literal below, as a longer view would run past its end.
    // Small chunks make the reader add up sizes: with a bound of 10 it may take 7 and then ask for
    // 4, 11 in all, while a second full chunk would make 14.
    const size_t n = std::min<size_t>(max_bytes, 7);
    *handed_out_ += n;
    return std::string_view("aaaaaaa", n);
  }

 private:
  size_t* handed_out_;
};

std::string jsonOf(const domain::json::JsonMap& m) {
  std::string out;
  domain::json::Writer(out).Object(m);
  return out;
}

class WebhookSecurityTest : public ::testing::Test {
 protected:
  WebhookSecurityTest() {
    sec_.Secret = std::string(kSecret);
    resetTrail();
    // The lambda reads now_ at each call, so a test moves the clock by assigning now_.
    sec_.now = [this] { return now_; };
  }

  // A POST carrying the given header values; nullopt leaves a header out.
  static Request signedRequest(std::optional<std::string> timestamp,
                               std::optional<std::string> signature,
                               std::string body = std::string(kBody)) {
    auto r = newRequest("POST", std::string(kPath), std::move(body));
    if (timestamp) r.header.Add("X-CS-Timestamp", std::move(*timestamp));
    if (signature) r.header.Add("X-CS-Signature", std::move(*signature));
    return r;
  }
  static std::string sign(std::string_view timestamp, std::string_view body = kBody,
                          std::string_view secret = kSecret) {
    // The function under test makes the signatures here; MatchesKnownDigests is what ties it to an
    // outside result.
    return computeWebhookSignature(secret, timestamp, body);
  }

  // Runs `r` through the check; records what the next handler read.
  RecordingWriter serve(Request& r) {
    // Wrap copies the settings, so wrapping for each request lets a test change sec_ or
    // max_body_bytes_ between two calls. The 204 cannot be mistaken for a refusal, as those tested
    // are 400, 403 or 413.
    auto h = sec_.Wrap(
        [this](ResponseWriter& w, Request& req) {
          ++next_calls_;
          auto body = platform::httpx::ReadAll(*req.body);
          ASSERT_TRUE(body) << body.error().Text();
          next_body_ = *body;
          w.WriteHeader(204);
        },
        max_body_bytes_);
    RecordingWriter w;
    h(w, r);
    return w;
  }
  RecordingWriter serve(Request&& r) { return serve(r); }

  // A new, empty trail and no call of the next handler yet.
  void resetTrail() {
    // Replacing the store frees the old one, so sec_.Audit has to be pointed at the new one at
    // once. next_body_ keeps its last value; expectPassed rules out a stale one by asking for
    // exactly one call.
    audit_ = std::make_unique<store::memory::AuditStore>();
    sec_.Audit = audit_.get();
    next_calls_ = 0;
  }

  // Counts since the last resetTrail: one call of the next handler, and no event, since a request
  // that is let through must leave nothing in the trail.
  void expectPassed(const RecordingWriter& w, std::string_view body) {
    EXPECT_EQ(w.status(), 204) << w.body();
    EXPECT_EQ(next_calls_, 1);
    EXPECT_EQ(next_body_, body);
    EXPECT_TRUE(audit_->Events().empty());
  }

  Instant now_ = Instant::FromUnix(kNowUnix, 0);
  std::unique_ptr<store::memory::AuditStore> audit_;
  WebhookSecurity sec_;
  int64_t max_body_bytes_ = 1 << 20;  // the route's body bound
  int next_calls_ = 0;
  std::string next_body_;
};

void passThrough(ResponseWriter& w, Request&) { w.WriteHeader(204); }

TEST_F(WebhookSecurityTest, WithoutASecretWrapReturnsNextItself) {
  for (std::string_view secret : {"", " \t\n"}) {
    SCOPED_TRACE("[" + std::string(secret) + "]");
    sec_.Secret = std::string(secret);
    EXPECT_FALSE(sec_.Enabled());
    platform::httpx::Handler next = passThrough;
    auto wrapped = sec_.Wrap(next, max_body_bytes_);
    // target gives null when the handler holds another type of callable, so a wrapper that merely
    // forwarded to passThrough would fail here.
    auto* target = wrapped.target<void (*)(ResponseWriter&, Request&)>();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(*target, &passThrough);
  }
  sec_.Secret = std::string(kSecret);
  EXPECT_TRUE(sec_.Enabled());
}

TEST_F(WebhookSecurityTest, RefusalsInOrderWithTheirDetailsAndOneEvent) {
  const std::string good = sign(kNowText);
  struct Case {
    std::string name;
    std::optional<std::string> timestamp;
    std::optional<std::string> signature;
    int status;
    std::string_view code;
    std::string_view message;
    std::string details;  // the payload entries of the case, as JSON members
  };
  // The pairings show the order of the checks: a valid signature does not save a bad timestamp,
  // and 1.5 or a stale time sent with junk is reported for the timestamp, which is thus judged
  // first. Twenty nines do not fit in 64 bits and are invalid. The most negative timestamp does
  // fit, so it is stale instead; taking it from the clock by plain 64-bit subtraction would
  // overflow. A header of blanks counts as missing.
  const Case cases[] = {
      {"no headers", std::nullopt, std::nullopt, 403, "CS_AUTH_4031", "missing webhook signature",
       R"("signature_present":false,"timestamp_present":false)"},
      {"no timestamp, valid signature", std::nullopt, good, 403, "CS_AUTH_4031",
       "missing webhook signature", R"("signature_present":true,"timestamp_present":false)"},
      {"blank signature", std::string(kNowText), " \t ", 403, "CS_AUTH_4031",
       "missing webhook signature", R"("signature_present":false,"timestamp_present":true)"},
      {"fractional timestamp", "1.5", "junk", 403, "CS_AUTH_4032", "invalid webhook timestamp",
       R"("timestamp":"1.5")"},
      {"letters in the timestamp", "17776o6985", good, 403, "CS_AUTH_4032",
       "invalid webhook timestamp", R"("timestamp":"17776o6985")"},
      {"two signs", "+-1777606985", good, 403, "CS_AUTH_4032", "invalid webhook timestamp",
       R"("timestamp":"+-1777606985")"},
      {"beyond 64 bits", "99999999999999999999", good, 403, "CS_AUTH_4032",
       "invalid webhook timestamp", R"("timestamp":"99999999999999999999")"},
      {"301 seconds old", "1777606684", "junk", 403, "CS_AUTH_4033", "stale webhook request",
       R"("max_skew_seconds":300,"timestamp":"1777606684")"},
      {"301 seconds ahead", "1777607286", "junk", 403, "CS_AUTH_4033", "stale webhook request",
       R"("max_skew_seconds":300,"timestamp":"1777607286")"},
      {"most negative timestamp", "-9223372036854775808", good, 403, "CS_AUTH_4033",
       "stale webhook request", R"("max_skew_seconds":300,"timestamp":"-9223372036854775808")"},
      {"wrong key", std::string(kNowText), sign(kNowText, kBody, "other"), 403, "CS_AUTH_4034",
       "invalid webhook signature", R"("timestamp":"1777606985")"},
      {"prefixed digest", std::string(kNowText), "sha256=" + good, 403, "CS_AUTH_4034",
       "invalid webhook signature", R"("timestamp":"1777606985")"},
      {"digest cut short", std::string(kNowText), good.substr(0, 63), 403, "CS_AUTH_4034",
       "invalid webhook signature", R"("timestamp":"1777606985")"},
      {"signed without the plus", "+1777606985", good, 403, "CS_AUTH_4034",
       "invalid webhook signature", R"("timestamp":"+1777606985")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetTrail();
    auto w = serve(signedRequest(c.timestamp, c.signature));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), errorBody(c.code, c.message));
    EXPECT_EQ(next_calls_, 0);

    auto events = audit_->Events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    // Ids are readings of the clock, moved on where one was already taken.
    ASSERT_TRUE(e.ID.starts_with("audit-")) << e.ID;
    EXPECT_GE(std::stoll(e.ID.substr(6)), now_.UnixNano()) << e.ID;
    EXPECT_EQ(e.Type, "webhook_security_rejected");
    EXPECT_EQ(e.Action, "security_reject");
    EXPECT_EQ(e.ActorID, "system");
    EXPECT_EQ(e.SourceIP, "10.0.0.7");
    EXPECT_EQ(e.CreatedAt, now_);
    EXPECT_TRUE(e.SessionID.empty() && e.TicketID.empty() && e.Channel.empty() && e.OpenID.empty());
    ASSERT_TRUE(e.Payload.has_value());
    // The event's own entries, the case's details, and nothing else.
    domain::json::JsonMap want{{"error_code", c.code}, {"message", c.message}, {"path", kPath}};
    const boost::json::value details = boost::json::parse("{" + c.details + "}");
    for (const auto& entry : details.as_object()) want[entry.key()] = entry.value();
    EXPECT_EQ(jsonOf(*e.Payload), jsonOf(want));
  }
}

// The path and the timestamp reach the event cut to 256 bytes, ending before
// a character rather than inside one; the answers stay those of short texts.
TEST_F(WebhookSecurityTest, EchoedTextsAreCutTo256BytesInTheEvent) {
  std::string zh_path = std::string(kPath) + "/";  // 33 bytes, then 3-byte characters
  std::string zh_kept = zh_path;
  for (int i = 0; i < 1000; ++i) zh_path += "\u6e20";
  // The path is 33 bytes and 74 characters of 3 bytes bring it to 255; a 75th would end at 258, so
  // the cut falls one byte short of 256.
  for (int i = 0; i < 74; ++i) zh_kept += "\u6e20";
  const std::string long_path = std::string(kPath) + "/" + std::string(500'000, 'c');
  const std::string zeros(400'000, '0');  // leading zeros leave the number as it is
  struct Case {
    const char* name;
    std::string path;
    std::string timestamp;
    std::string_view code;
    std::string want_path;
    std::string want_timestamp;
  };
  // The first timestamp ends in x and is no number, the second is 1 and so decades old, the third
  // has the value of kNowText and gets as far as the signature. In each case the event holds the
  // start of the text as sent, not the number read from it.
  const Case cases[] = {
      {"invalid timestamp", long_path, std::string(400'000, '7') + "x", "CS_AUTH_4032",
       long_path.substr(0, 256), std::string(256, '7')},
      {"stale timestamp", zh_path, zeros + "1", "CS_AUTH_4033", zh_kept, zeros.substr(0, 256)},
      {"timestamp in the window, wrong signature", long_path, zeros + std::string(kNowText),
       "CS_AUTH_4034", long_path.substr(0, 256), zeros.substr(0, 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetTrail();
    auto r = signedRequest(c.timestamp, "junk");
    r.path = c.path;
    auto w = serve(r);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), errorBody(c.code, domain::cserrors::ErrorMsg(c.code)));
    auto events = audit_->Events();
    ASSERT_EQ(events.size(), 1u);
    const auto& p = *events[0].Payload;
    EXPECT_EQ(p.at("path").as_string(), c.want_path);
    EXPECT_EQ(p.at("timestamp").as_string(), c.want_timestamp);
  }
}

TEST_F(WebhookSecurityTest, UnreadableBodyIs400) {
  // The signature fits kBody, so nothing but the failing read can refuse this request.
  auto r = signedRequest(std::string(kNowText), sign(kNowText));
  r.body = std::make_unique<BrokenBody>();
  auto w = serve(r);
  EXPECT_EQ(w.status(), 400);
  // The answer carries the fixed message; the reader's own text appears only in the event, as
  // read_error.
  EXPECT_EQ(w.body(), errorBody("CS_REQ_4004", "unable to read request body"));
  EXPECT_EQ(next_calls_, 0);
  auto events = audit_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      jsonOf(*events[0].Payload),
      R"({"error_code":"CS_REQ_4004","message":"unable to read request body",)"
      R"("path":"/api/v1/customer-service/webhook","read_error":"connection reset by peer"})");
}

TEST_F(WebhookSecurityTest, SkewOfExactlyTheWindowPassesEitherWay) {
  struct Case {
    int64_t offset_seconds;  // timestamp minus the clock's whole second
    int32_t clock_nanos;
    bool passes;
  };
  // The distance is exact to the nanosecond, not cut to whole seconds. Minus 300 with the clock 1
  // ns on is 300.000000001 seconds away and refused, while plus 300 is then 299.999999999 away and
  // passes. Plus 301 with the clock at 999999999 ns is 300.000000001 away and refused, though
  // cutting it to seconds would give 300.
  static constexpr Case kCases[] = {
      {-300, 0, true}, {300, 0, true},          {-299, 0, true},         {299, 0, true},
      {0, 0, true},    {-301, 0, false},        {301, 0, false},         {-300, 1, false},
      {300, 1, true},  {301, 999999999, false}, {302, 999999999, false}, {-299, 999999999, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset_seconds) + "s, clock +" + std::to_string(c.clock_nanos) +
                 "ns");
    now_ = Instant::FromUnix(kNowUnix, c.clock_nanos);
    next_calls_ = 0;
    const std::string ts = std::to_string(kNowUnix + c.offset_seconds);
    // Signed over the shifted timestamp, so the window alone decides.
    auto w = serve(signedRequest(ts, sign(ts)));
    if (c.passes) {
      EXPECT_EQ(w.status(), 204) << w.body();
    } else {
      EXPECT_EQ(w.status(), 403);
      EXPECT_EQ(w.body(), errorBody("CS_AUTH_4033", "stale webhook request"));
    }
  }
}

TEST_F(WebhookSecurityTest, AcceptedForms) {
  const std::string good = sign(kNowText);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::string timestamp;
    std::string signature;
  };
  // The signature in the row with blanks covers the bare timestamp, so the handler has to trim
  // before it computes its own. The plus is different: it is part of the signed text and is also
  // accepted as part of the number.
  const Case cases[] = {
      {"lower-case hex", std::string(kNowText), good},
      {"upper-case hex", std::string(kNowText), upper},
      {"values with blanks around them", " \t1777606985 ", "  " + good + "\t"},
      {"a plus signed with its plus", "+1777606985", sign("+1777606985")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetTrail();
    expectPassed(serve(signedRequest(c.timestamp, c.signature)), kBody);
  }
}

TEST_F(WebhookSecurityTest, ConfiguredHeaderNamesMatchWithoutCaseAndFirstValueCounts) {
  sec_.TimestampHeader = "  X-Sig-Time ";
  sec_.SignatureHeader = "X-Sig";
  auto r = newRequest("POST", std::string(kPath), std::string(kBody));
  r.header.Add("x-sig-time", std::string(kNowText));
  r.header.Add("X-SIG", sign(kNowText));
  // Taking the last value instead, or the header under the default name, would make the signature
  // wrong and the answer 403.
  r.header.Add("X-Sig", "ignored second value");
  r.header.Add("X-CS-Signature", "default name is not read");
  expectPassed(serve(r), kBody);
}

TEST_F(WebhookSecurityTest, PreviousSecretIsAcceptedOnlyWhileSet) {
  const std::string by_old = sign(kNowText, kBody, "old-secret");
  // HMAC accepts an empty key, so a blank PreviousSecret used as a key would let through
  // signatures that need no secret at all.
  const std::string by_empty_key = sign(kNowText, kBody, "");
  for (std::string_view previous : {"", "   "}) {
    SCOPED_TRACE("[" + std::string(previous) + "]");
    sec_.PreviousSecret = std::string(previous);
    for (const auto& sig : {by_old, by_empty_key}) {
      auto w = serve(signedRequest(std::string(kNowText), sig));
      EXPECT_EQ(w.body(), errorBody("CS_AUTH_4034", "invalid webhook signature"));
    }
  }
  sec_.PreviousSecret = "old-secret";
  resetTrail();
  expectPassed(serve(signedRequest(std::string(kNowText), by_old)), kBody);
  resetTrail();
  expectPassed(serve(signedRequest(std::string(kNowText), sign(kNowText))), kBody);
}

TEST_F(WebhookSecurityTest, BodyBoundExactPassesOverIs413WithoutReadingOn) {
  max_body_bytes_ = 10;
  const std::string ten = "0123456789";
  expectPassed(serve(signedRequest(std::string(kNowText), sign(kNowText, ten), ten)), ten);

  const std::string eleven = ten + "x";
  resetTrail();
  // The signature is valid for all eleven bytes, so the length alone causes the refusal.
  auto w = serve(signedRequest(std::string(kNowText), sign(kNowText, eleven), eleven));
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(w.body(), errorBody("CS_REQ_4131", "request body too large"));
  // Unread body bytes would otherwise be taken for the next request on a kept connection.
  EXPECT_EQ(w.header("Connection"), "close");
  EXPECT_EQ(next_calls_, 0);
  auto events = audit_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "webhook_security_rejected");
  EXPECT_EQ(jsonOf(*events[0].Payload),
            R"({"error_code":"CS_REQ_4131","max_body_bytes":10,"message":"request body too large",)"
            R"("path":"/api/v1/customer-service/webhook"})");

  // An endless sender: the check stops one byte past the bound.
  size_t handed_out = 0;
  auto r = signedRequest(std::string(kNowText), sign(kNowText));
  r.body = std::make_unique<EndlessBody>(&handed_out);
  EXPECT_EQ(serve(r).status(), 413);
  // Eleven is the bound plus the one byte that proves the body longer.
  EXPECT_LE(handed_out, 11u);
}

TEST_F(WebhookSecurityTest, ABodyReaderOverItsOwnLimitIs413) {
  auto r = signedRequest(std::string(kNowText), sign(kNowText));
  // The fixture's bound of 1048576 bytes plays no part; the reader's kTooLarge code alone has to
  // give 413.
  r.body = std::make_unique<OverLimitBody>();
  auto w = serve(r);
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(w.body(), errorBody("CS_REQ_4131", "request body too large"));
}

TEST_F(WebhookSecurityTest, NextReadsTheVerySignedBytes) {
  // The length is given because the body holds a NUL, at which a plain literal would end. CR LF,
  // the NUL and the byte ff, which is not valid UTF-8, would reveal any conversion as text on the
  // way to the next handler.
  const std::string body("{\"content\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}\r\n\x00\xff tail", 27);
  expectPassed(serve(signedRequest(std::string(kNowText), sign(kNowText, body), body)), body);
}

TEST_F(WebhookSecurityTest, OtherMethodsPassUntouched) {
  // Methods are compared with case, so post is not POST and goes unchecked. None of these requests
  // carries a timestamp or signature, which for a POST would mean 403.
  for (std::string_view method : {"GET", "post", "PUT"}) {
    SCOPED_TRACE(std::string(method));
    resetTrail();
    auto r = newRequest(std::string(method), std::string(kPath), "unsigned body");
    expectPassed(serve(r), "unsigned body");
  }
}

TEST_F(WebhookSecurityTest, AFailingTrailChangesNoAnswer) {
  FailingAudit failing;
  sec_.Audit = &failing;
  auto w = serve(signedRequest(std::nullopt, std::nullopt));
  // The one call shows that the event was attempted; its failure leaves status and body the same.
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), errorBody("CS_AUTH_4031", "missing webhook signature"));
  sec_.Audit = nullptr;
  EXPECT_EQ(serve(signedRequest(std::nullopt, std::nullopt)).status(), 403);
}

}  // namespace
}  // namespace tolvane::http::handlers
