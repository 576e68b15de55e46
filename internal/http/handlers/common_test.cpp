/*
 * Checks the helpers that the handlers share against literal expected values. The text helpers
 * (client address, echo cut, path parameter) run over tables of cases, and the trace in each loop
 * tells which row failed. The JSON and error writers send into a recording writer, whose status,
 * headers and body are then compared exactly. Body decoding runs on a request whose body is
 * swapped for a reader defined in the test, which puts chunk boundaries and read failures under
 * the test's control.
 */
#include "internal/http/handlers/common.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>

#include "internal/domain/message/message.h"
#include "internal/platform/httpx/testing_test.h"

namespace tolvane::http::handlers {
namespace {

using platform::httpx::testing::RecordingWriter;

TEST(HandlersClientIP, StripsThePortAfterTheLastColon) {
  struct Case {
    const char* addr;
    const char* want;
  };
  // The last colon decides. In "a::b" it stands at index 2, which leaves "a:", and in "[::1]:8080"
  // it is the one after the bracket, so the colons of the address itself survive. At index 0 it
  // does not count, and ":80" stays whole.
  constexpr Case kCases[] = {
      {"10.0.0.7:80", "10.0.0.7"},
      {"[::1]:8080", "[::1]"},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]"},
      {"10.0.0.7", "10.0.0.7"},  // no colon
      {":80", ":80"},            // the only colon is the first character
      {"", ""},
      {"host:", "host"},
      {"a::b", "a:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(clientIP(c.addr), c.want);
  }
}

TEST(HandlersCutEcho, KeepsAtMost256BytesEndingOnACharacter) {
  const std::string a(256, 'a');
  const std::string zh = "\u4e2d";         // 3 bytes
  const std::string emoji = "\U0001F600";  // 4 bytes
  // There is no character start to back up to here. The 253 bytes expected below are the bound
  // less three, so the search for a start gives up after three bytes instead of running back to an
  // empty text.
  const std::string stray(300, '\x80');    // continuation bytes alone
  struct Case {
    const char* name;
    std::string text;
    size_t want;  // bytes kept
  };
  // Bytes 0 to 255 may stay. After 253 letters a three-byte character fills bytes 253 to 255 and
  // is kept; after 254 it would need byte 256, so the cut falls back to 254. A hundred such
  // characters make 300 bytes, of which 85 whole ones, 255 bytes, fit.
  const Case cases[] = {
      {"empty", "", 0},
      {"short", "/api/v1/x", 9},
      {"exactly the bound", a, 256},
      {"one past", a + "b", 256},
      {"long", std::string(500'000, 'p'), 256},
      {"three-byte character ends at the bound", a.substr(0, 253) + zh + "z", 256},
      {"three-byte character across the bound", a.substr(0, 254) + zh, 254},
      {"three-byte character one byte over", a.substr(0, 255) + zh, 255},
      {"four-byte character across the bound", a.substr(0, 253) + emoji, 253},
      {"chinese text",
       [&] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += zh;
         return t;
       }(),
       255},
      {"not UTF-8", stray, 253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view got = cutEcho(c.text);
    EXPECT_EQ(got.size(), c.want);
    EXPECT_EQ(got.data(), c.text.data());  // a head of the text itself
  }
}

TEST(HandlersWriteJSON, MapWithSortedKeysEscapesAndLineFeed) {
  RecordingWriter w;
  // Set beforehand so that the header check below proves an earlier value is replaced.
  w.Header().Set("Content-Type", "text/plain");
  writeJSON(w, 201,
            domain::json::JsonMap{{"reply", "a&b <i> \u2028 \u4f60\u597d"},
                                  {"count", 2},
                                  {"ok", true},
                                  {"nested", domain::json::JsonMap{{"z", 1}, {"a", nullptr}}}});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            "{\"count\":2,\"nested\":{\"a\":null,\"z\":1},\"ok\":true,"
            "\"reply\":\"a\\u0026b \\u003ci\\u003e \\u2028 \u4f60\u597d\"}\n");
}

TEST(HandlersWriteJSON, RecordThroughItsWriteJSON) {
  RecordingWriter w;
  domain::message::UnifiedMessage m;
  m.Channel = "web";
  m.OpenID = "u1";
  m.Content = "hi";
  m.Timestamp = domain::Instant::FromUnix(1777606985, 0);
  writeJSON(w, 200, m);
  // Comparing with Encode shows that the line feed is all the response adds to the record's own
  // JSON.
  EXPECT_EQ(w.body(), domain::json::Encode(m) + "\n");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
}

TEST(HandlersWriteError, EnvelopeWithCatalogueOrOwnMessage) {
  RecordingWriter w1;
  writeError(w1, 404, "CS_TICKET_4001");
  EXPECT_EQ(w1.status(), 404);
  EXPECT_EQ(w1.header("Content-Type"), "application/json");
  // The call passed no message, so this text has to come from the catalogue.
  EXPECT_EQ(w1.body(),
            "{\"error\":{\"code\":\"CS_TICKET_4001\",\"message\":\"ticket not found\"}}\n");

  RecordingWriter w2;
  writeError(w2, 400, "CS_REQ_4001", "empty body");
  EXPECT_EQ(w2.body(), "{\"error\":{\"code\":\"CS_REQ_4001\",\"message\":\"empty body\"}}\n");
}

TEST(HandlersPathParam, StripsPrefixSuffixesAndSlashes) {
  constexpr std::string_view kTickets = "/api/v1/customer-service/tickets/";
  constexpr std::string_view kChannels = "/api/v1/customer-service/webhook/";
  struct Case {
    std::string_view path;
    std::string_view prefix;
    std::initializer_list<std::string_view> suffixes;
    std::string_view want;
  };
  // The suffixes go before the slashes are trimmed. "//T1//close" is "/T1//close" below the
  // prefix, then "/T1/" without the suffix, then "T1"; in "T1/close/" the final slash hides the
  // suffix, which therefore stays.
  const Case cases[] = {
      {"/api/v1/customer-service/tickets/T1", kTickets, {}, "T1"},
      {"/api/v1/customer-service/tickets/T1/", kTickets, {}, "T1"},
      {"/api/v1/customer-service/tickets/", kTickets, {}, ""},
      {"/api/v1/customer-service/tickets/T1/assign", kTickets, {}, "T1/assign"},
      {"/api/v1/customer-service/tickets/T1/assign", kTickets, {"/assign"}, "T1"},
      {"/api/v1/customer-service/tickets//T1//close", kTickets, {"/close"}, "T1"},
      {"/api/v1/customer-service/tickets/assign", kTickets, {"/assign"}, "assign"},  // no "/"
      {"/api/v1/customer-service/tickets//assign", kTickets, {"/assign"}, ""},
      {"/api/v1/customer-service/tickets/T1/close/", kTickets, {"/close"}, "T1/close"},  // not last
      {"/elsewhere/T1", kTickets, {}, "elsewhere/T1"},  // prefix absent: only slashes go
      // Suffixes go in turn, each at most once.
      {"S1/handoff/feedback", "", {"/feedback", "/handoff"}, "S1"},
      {"S1/feedback/handoff", "", {"/feedback", "/handoff"}, "S1/feedback"},
      {"S1/feedback/feedback", "", {"/feedback", "/handoff"}, "S1/feedback"},
      // A channel keeps its inner slashes.
      {"/api/v1/customer-service/webhook/wx/a//", kChannels, {}, "wx/a"},
      {"/api/v1/customer-service/webhook///", kChannels, {}, ""},
  };
  for (const auto& c : cases) {
    // The same path occurs with and without a suffix, so the number of suffixes is needed to tell
    // the rows apart.
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.suffixes.size()));
    EXPECT_EQ(pathParam(c.path, c.prefix, c.suffixes), c.want);
  }
}

// Hands the body out one byte per call, so the decoder must assemble chunks.
class ByteBody final : public platform::httpx::BodyReader {
 public:
  explicit ByteBody(std::string data) : data_(std::move(data)) {}
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t) override {
    // An empty view without an error is how this reader reports the end of the body.
    if (pos_ == data_.size()) return std::string_view();
    // The size asked for is ignored. The view points into data_, so it is good only while the
    // reader lives.
    return std::string_view(data_).substr(pos_++, 1);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(HandlersDecodeBody, ReadsChunksAndPassesReaderErrorsOn) {
  auto r = platform::httpx::testing::newRequest("POST", "/x");
  r.body = std::make_unique<ByteBody>(R"({"Channel":"web","open_id":"u1"} trailing junk)");
  domain::message::UnifiedMessage m;
  ASSERT_TRUE(decodeBody(r, domain::message::UnifiedMessageFields(), m, {}));
  EXPECT_EQ(m.Channel, "web");
  EXPECT_EQ(m.OpenID, "u1");

  // Fails on the first call, before any JSON has arrived.
  class FailingBody final : public platform::httpx::BodyReader {
   public:
    domain::Result<std::string_view> Next(size_t) override {
      return domain::Fail("too big", domain::ErrorCode::kTooLarge);
    }
  };
  r.body = std::make_unique<FailingBody>();
  auto got = decodeBody(r, domain::message::UnifiedMessageFields(), m, {});
  ASSERT_FALSE(got);
  // undecodableBody picks 413 by this pair, so both the kind and the reader's own error code must
  // come through the decoder.
  EXPECT_EQ(got.error().kind, domain::json::DecodeFailure::kSource);
  EXPECT_TRUE(got.error().error.Is(domain::ErrorCode::kTooLarge));
}

}  // namespace
}  // namespace tolvane::http::handlers
