/*
 * Checks the HTTP helpers through their public functions, mostly with tables of inputs and
 * expected results. Each table loop names its case with SCOPED_TRACE, so a failure shows which row
 * broke. The answer helpers write into a RecordingWriter, whose status, body and header fields are
 * then compared. ReadAll is fed both a memory body and a small reader that fails midway.
 */
#include "internal/platform/httpx/http.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/platform/httpx/testing_test.h"

namespace tolvane::platform::httpx {
namespace {

using testing::RecordingWriter;

// A body that fails on its second read.
class FailingBody final : public BodyReader {
 public:
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t /*max_bytes*/) override {
    // The first call succeeds with data, so the later failure hits ReadAll when it already holds
    // "part", and the test sees that this does not turn into a result.
    if (calls_++ == 0) return std::string_view("part");
    return domain::Fail("connection reset");
  }

 private:
  int calls_ = 0;
};

// Two spellings of one name are added first, so that Get has to choose the earlier value and Set
// has to fold both fields into one.
TEST(Headers, NamesIgnoreCaseAndSetReplacesEveryField) {
  Headers h;
  h.Add("X-Trace", "a");
  h.Add("x-trace", "b");
  h.Add("Accept", "*/*");
  EXPECT_TRUE(h.Has("X-TRACE"));
  EXPECT_EQ(h.Get("x-Trace"), "a");

  h.Set("X-TRACE", "c");
  ASSERT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.Get("x-trace"), "c");
  EXPECT_EQ(h.All()[0].first, "X-TRACE");  // kept in the place of the first field
  EXPECT_EQ(h.All()[1].first, "Accept");

  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Accept"), "");
}

TEST(QueryValue, DecodesTheFirstUsableValue) {
  struct Case {
    std::string_view query;
    std::string_view key;
    std::string_view want;
  };
  // Several rows hold a second pair with the same key, which shows whether the first was taken or
  // passed over: "a=1&a=2" gives "1", while "a;q=1&q=2" gives "2".
  static constexpr Case kCases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"q=hello+world", "q", "hello world"},
      {"q=%E4%BD%A0%e5%a5%bd", "q", "你好"},
      {"my+key=v&my%20key=w", "my key", "v"},
      {"q=%zz&q=ok", "q", "ok"},  // a malformed value drops its pair
      {"%zq=1&x=2", "x", "2"},    // so does a malformed key
      {"q=%4", "q", ""},          // a cut-off escape
      {"a;q=1&q=2", "q", "2"},    // ";" is no separator
      {"&&q=3&", "q", "3"},
      {"q", "q", ""},
      {"q=", "q", ""},
      {"a=1", "q", ""},
      {"", "q", ""},
      {"q=a=b", "q", "a=b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.query) + " / " + std::string(c.key));
    EXPECT_EQ(QueryValue(c.query, c.key), c.want);
  }
}

// "%2F" becomes a plain "/", so the decoded path no longer tells an escaped slash from a
// separator. The refused inputs are an escape with one digit, one with a non-hex digit and a lone
// "%".
TEST(UnescapePath, DecodesEscapesButKeepsPlus) {
  EXPECT_EQ(UnescapePath("/a%20b/c+d"), "/a b/c+d");
  EXPECT_EQ(UnescapePath("/%E4%BD%A0"), "/你");
  EXPECT_EQ(UnescapePath("/a%2Fb"), "/a/b");
  EXPECT_EQ(UnescapePath(""), "");
  EXPECT_FALSE(UnescapePath("/a%2").has_value());
  EXPECT_FALSE(UnescapePath("/a%g0").has_value());
  EXPECT_FALSE(UnescapePath("%").has_value());

  // Into a string that held a longer path: only the new one is left.
  std::string out = "/an/older/and/longer/path";
  ASSERT_TRUE(UnescapePath("/a%20b", out));
  EXPECT_EQ(out, "/a b");
  // Only the return value is checked, because after a failure `out` may hold a part of the path.
  EXPECT_FALSE(UnescapePath("/a%g0", out));
}

TEST(QueryEscape, KeepsOnlyUnreservedBytesAndRoundTripsThroughQueryValue) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"agent-7._~Zz09", "agent-7._~Zz09"},
      {"a b+c", "a%20b%2Bc"},  // a blank is no "+", and a "+" is escaped
      {"a/b?c=d&e#f%", "a%2Fb%3Fc%3Dd%26e%23f%25"},
      {"\x01\x7f", "%01%7F"},
      {"你", "%E4%BD%A0"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
    // Decoding has to give back the input exactly. This holds for "+" because it is escaped to
    // "%2B"; left alone, QueryValue would read it as a blank.
    EXPECT_EQ(QueryValue("q=" + QueryEscape(c.in), "q"), c.in);
  }
}

TEST(HexValue, ReadsEitherCaseAndRefusesOtherBytes) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  // Apart from the blank and the NUL, these are the direct neighbours of the accepted ranges: "/"
  // and ":" around the digits, "@" and "G" around the upper-case letters, "`" and "g" around the
  // lower-case ones. An off-by-one bound would show here.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexValue(c), -1) << int(c);
}

TEST(ReadAll, ReadsPastOneChunkAndPassesOnTheReadersError) {
  // At 100 KiB the body needs more than one 32 KiB read. The differing last byte makes sure the
  // end of the body really arrives.
  std::string big(100 * 1024, 'x');
  big.back() = 'y';
  MemoryBody body(big);
  auto all = ReadAll(body);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, big);

  FailingBody failing;
  auto err = ReadAll(failing);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "connection reset");
}

TEST(NotFound, WritesThePlainTextAnswer) {
  RecordingWriter w;
  // A stale length from before the call, which NotFound has to remove.
  w.Header().Set("Content-Length", "99");
  NotFound(w);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Header().Has("Content-Length"));
}

// The rows vary the two conditions for a body separately: the method, and a Content-Type set
// before the call.
TEST(Redirect, BodyOnlyForGetAndHeadWithTheLocationEscaped) {
  struct Case {
    std::string_view method;
    bool preset_content_type;
    bool want_body;
  };
  static constexpr Case kCases[] = {
      {"GET", false, true},
      {"HEAD", false, true},
      {"POST", false, false},
      {"GET", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + (c.preset_content_type ? " with Content-Type" : ""));
    Request r;
    r.method = std::string(c.method);
    RecordingWriter w;
    if (c.preset_content_type) w.Header().Set("Content-Type", "application/json");
    // The location mixes HTML special characters with the two UTF-8 bytes C3 BC. The header must
    // keep the former and escape only the latter, while the link in the body must show both
    // escapes.
    Redirect(w, r, "/a?x=\"<b>\"&y='1'/\xc3\xbc", 301);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.Header().Get("Location"), "/a?x=\"<b>\"&y='1'/%C3%BC");
    if (c.want_body) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.body(),
                "<a href=\"/a?x=&#34;&lt;b&gt;&#34;&amp;y=&#39;1&#39;/%C3%BC\">Moved "
                "Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(w.body(), "");
      // Without a body Redirect leaves Content-Type alone: a preset value survives, and for POST
      // the field stays absent.
      EXPECT_EQ(w.Header().Get("Content-Type"), c.preset_content_type ? "application/json" : "");
    }
  }
}

TEST(StatusText, KnowsTheStandardPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(301), "Moved Permanently");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // A code in the valid range but without a phrase gives an empty text.
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace tolvane::platform::httpx
