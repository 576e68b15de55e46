/*
 * Runs the decoder over tables of small bodies and checks the record or value that comes out, the
 * kind and text of errors, and how far the input was read. The record tests fill a Probe through
 * one shared field table, by Decode or by FillPlain directly; the ReadValue tests look at the
 * value tree before any record is involved. Bodies that arrive in pieces come from a
 * ScriptedSource, which counts the calls made to it. The tests pin down that the short path and
 * the general reader give the same outcome, so a change to one of them has to keep step with the
 * other.
 */
#include "internal/domain/json/decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::domain::json {
namespace {

// A record with one field of each kind the tables know.
struct Probe {
  std::string name;
  // The one field that keeps a body off the short path: FillPlain takes only text and time fields,
  // so a known "count" key always sends the body to the general reader.
  int64_t count = 0;
  Instant at;
};

// Built on the first call and shared by the tests from then on. The table is const, so one test
// cannot change what another sees.
const FieldTable<Probe>& probeFields() {
  static const FieldTable<Probe> kFields = [] {
    FieldTable<Probe> t;
    t.Text("name", &Probe::name).Int("count", &Probe::count).Time("at", &Probe::at);
    return t;
  }();
  return kFields;
}

// Feeds `chunks` one per call, then the end of input. Fails the test when
// asked for more than `allowed_calls` chunks (0: no limit).
class ScriptedSource {
 public:
  // Takes ownership of the chunks, since the views handed out later point into them. A limit equal
  // to the expected number of calls makes one read too many fail at the point where it happens.
  explicit ScriptedSource(std::vector<std::string> chunks, size_t allowed_calls = 0)
      : chunks_(std::move(chunks)), allowed_(allowed_calls) {}

  // The returned function holds a pointer to this object, so the object must outlive it and stay
  // where it is.
  ChunkSource Source() {
    return [this]() -> Result<std::string_view> {
      ++calls_;
      // With a limit of 2 the third call lands here. ADD_FAILURE only records the failure; the
      // error returned after it is what ends the decoder's read loop.
      if (allowed_ != 0 && calls_ > allowed_) {
        ADD_FAILURE() << "source read past the first value";
        return Fail("read past the first value");
      }
      // The end is reported again on later calls, because next_ stays put. An empty string among
      // the chunks would also read as the end of input, so scripts must not contain one.
      if (next_ == chunks_.size()) return std::string_view();
      return std::string_view(chunks_[next_++]);
    };
  }
  size_t Calls() const { return calls_; }

 private:
  std::vector<std::string> chunks_;
  size_t allowed_;
  size_t next_ = 0;
  // Counts the call that reports the end of input and a refused call too, not just those that gave
  // a chunk.
  size_t calls_ = 0;
};

TEST(DecodeRecord, FollowsTheFieldRules) {
  enum class Want { kOk, kEmpty, kInvalid };
  struct Case {
    const char* name;
    std::string_view body;
    bool strict;  // disallow unknown fields
    Want want;
    // Expected record on success; fields start as {"old", 7, zero}.
    std::string_view name_field = "old";
    int64_t count = 7;
    // Empty means the time must still be zero. Otherwise it is compared with the formatted time,
    // so the fraction and the offset have to survive as well.
    std::string_view at = "";
  };
  // 9223372036854775808 is one above the largest int64, so the parser delivers it as unsigned and
  // SetInt refuses it, while its negative just fits. 1e2 is refused although it is whole, because
  // an exponent makes the parser deliver a double. In the UTF-8 case the cut pair E9 80 becomes a
  // single U+FFFD, not one per byte.
  static constexpr Case kCases[] = {
      {"empty", "", false, Want::kEmpty},
      {"white space only", " \r\n\t ", false, Want::kEmpty},
      {"all fields", R"({"name":"a","count":-3,"at":"2026-05-01T11:43:05.12+08:00"})", true,
       Want::kOk, "a", -3, "2026-05-01T11:43:05.12+08:00"},
      {"trailing garbage ignored", R"({"name":"a"} }{ not json)", true, Want::kOk, "a"},
      {"second value ignored", R"({"name":"a"}{"name":"b"})", true, Want::kOk, "a"},
      {"cut off", R"({"name":"a")", false, Want::kInvalid},
      {"cut inside a string", R"({"name":"a)", false, Want::kInvalid},
      {"bad syntax", R"({"name" "a"})", false, Want::kInvalid},
      {"keys ignore case", R"({"NAME":"a","Count":2})", true, Want::kOk, "a", 2},
      {"last repeated key wins", R"({"name":"a","name":"b"})", true, Want::kOk, "b"},
      {"last case variant wins", R"({"name":"a","NAME":"b","name":"c"})", true, Want::kOk, "c"},
      {"last case variant wins, reversed", R"({"NAME":"a","name":"b","NAME":"c"})", true, Want::kOk,
       "c"},
      {"unknown key skipped", R"({"other":[1,{"x":2}],"name":"a"})", false, Want::kOk, "a"},
      {"unknown key refused", R"({"name":"a","other":1})", true, Want::kInvalid},
      {"null leaves the record", "null", true, Want::kOk},
      {"null field leaves the field", R"({"name":null,"count":null,"at":null})", true, Want::kOk},
      {"empty object", "{}", true, Want::kOk},
      {"array refused", R"([{"name":"a"}])", false, Want::kInvalid},
      {"string refused", R"("name")", false, Want::kInvalid},
      {"number refused", "42", false, Want::kInvalid},
      {"numeric time refused", R"({"at":1777606985})", false, Want::kInvalid},
      {"bad time refused", R"({"at":"2026-05-01"})", false, Want::kInvalid},
      {"fraction into integer", R"({"count":4.5})", false, Want::kInvalid},
      {"exponent into integer", R"({"count":1e2})", false, Want::kInvalid},
      {"quoted integer", R"({"count":"4"})", false, Want::kInvalid},
      {"flag into integer", R"({"count":true})", false, Want::kInvalid},
      {"integer overflow", R"({"count":9223372036854775808})", false, Want::kInvalid},
      {"smallest integer", R"({"count":-9223372036854775808})", false, Want::kOk, "old", INT64_MIN},
      {"number into text", R"({"name":5})", false, Want::kInvalid},
      {"object into text", R"({"name":{}})", false, Want::kInvalid},
      {"invalid utf-8 repaired",
       "{\"name\":\"a\xFF"
       "b\xE9\x80\"}",
       true, Want::kOk,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"escapes decoded", R"({"name":"\u003c\u4f60\n\ud83d\ude00"})", true, Want::kOk,
       "<\xE4\xBD\xA0\n\xF0\x9F\x98\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from values that are not the defaults, so a field that null or an absent key must
    // leave alone can be told from one that was reset to zero.
    Probe p{"old", 7, {}};
    auto r = Decode(c.body, probeFields(), p, DecodeOptions{.DisallowUnknownFields = c.strict});
    switch (c.want) {
      case Want::kOk: {
        ASSERT_TRUE(r.has_value()) << r.error().error.Text();
        EXPECT_EQ(p.name, c.name_field);
        EXPECT_EQ(p.count, c.count);
        if (c.at.empty()) {
          EXPECT_TRUE(p.at.IsZero());
        } else {
          EXPECT_EQ(p.at.Format(), c.at);
        }
        break;
      }
      case Want::kEmpty:
        // An ASSERT, because error() may be read only when there is no value. It leaves the whole
        // test, so the cases after a failing one do not run.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DecodeFailure::kEmpty);
        break;
      case Want::kInvalid:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DecodeFailure::kInvalid);
        // Only asks that there is a text; the exact wording is checked in the next test.
        EXPECT_FALSE(r.error().error.Text().empty());
        break;
    }
  }
}

TEST(DecodeRecord, ErrorTextsNameTheProblem) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // Offsets count bytes from zero: in {"name" 1} the brace is 0, the quoted key takes 1 to 6, the
  // space is 7 and the stray digit is 8. Cut-off input is reported without an offset.
  constexpr Case kCases[] = {
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name" 1})", "invalid character '1' at offset 8"},
      {"{\"name\":\x01}", "invalid byte 0x01 at offset 8"},
      {R"({"nom":"a"})", "unknown field \"nom\""},
      {R"({"at":5})", "field \"at\": cannot decode number as time"},
      {R"({"count":"4"})", "field \"count\": cannot decode string as integer"},
      {R"([])", "cannot decode array into an object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    Probe p;
    // Unknown fields are refused here, otherwise the "nom" body would decode without an error to
    // look at.
    auto r = Decode(c.body, probeFields(), p, DecodeOptions{.DisallowUnknownFields = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.Text(), c.want);
  }
}

// Most bodies are read by a short path that fills the record without
// building a value. It must take the plain bodies (or it saves nothing) and
// give on them exactly what reading the value and filling from it gives; on
// the others the general reader answers.
TEST(DecodeRecord, PlainBodiesFillAsTheGeneralReaderFills) {
  struct Case {
    std::string_view body;
    bool lax;     // taken by the short path when unknown fields are allowed
    bool strict;  // ... and when they are refused
  };
  // The body with two times shows why a bad time makes the short path give up instead of failing:
  // the general reader drops the first "at" as a repeated key and succeeds with the second. The
  // last body has 17 members, one more than kMaxPlainMembers.
  constexpr Case kCases[] = {
      {R"({"name":"a","at":"2026-05-01T11:43:05.12+08:00"})", true, true},
      {" \r\n{ \"name\" : \"a\" , \"other\":\"x\" }\t{", true, false},
      {R"({"NAME":"a","name":"b","Name":"c"})", true, true},
      {"{\"name\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}", true, true},
      {R"({})", true, true},
      {R"({"at":"2026-05-01"})", false, false},
      {R"({"at":"2026-05-01","at":"2026-05-01T11:43:05Z"})", false, false},
      {R"({"name":"a\n"})", false, false},
      {"{\"name\":\"a\xFF\"}", false, false},
      {"{\"name\":\"a\tb\"}", false, false},
      {"{\"n\xC3\xA4me\":\"a\"}", false, false},
      {R"({"count":"4"})", false, false},
      {R"({"count":4,"name":"a"})", false, false},
      {R"({"name":null})", false, false},
      {R"({"name":"a",})", false, false},
      {R"({"name":"a")", false, false},
      {R"({"name":"a"  )", false, false},
      {R"([{"name":"a"}])", false, false},
      {R"({"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":"","j":"","k":"","l":"","m":"","n":"","o":"","p":"","name":"q"})",
       false, false},
  };
  for (const bool strict : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.body) + (strict ? " (strict)" : ""));
      const DecodeOptions opts{.DisallowUnknownFields = strict};
      // Filled with known values to show that a refusal writes nothing. Decode relies on this, as
      // it passes the same record on to the general reader afterwards.
      Probe untouched{"old", 7, {}};
      if (!probeFields().FillPlain(c.body, untouched, opts)) {
        EXPECT_FALSE(strict ? c.strict : c.lax) << "short path refused a plain body";
        EXPECT_EQ(untouched.name, "old");
        EXPECT_EQ(untouched.count, 7);
        EXPECT_TRUE(untouched.at.IsZero());
      } else {
        EXPECT_TRUE(strict ? c.strict : c.lax) << "short path took a body it must leave";
      }

      Probe got{"old", 7, {}};
      const auto r = Decode(c.body, probeFields(), got, opts);
      // The reference result. ReadValue never tries the short path, so comparing Decode with it
      // also covers the bodies that FillPlain took.
      const auto v = ReadValue(c.body);
      // Without a value there is nothing to fill from, so Decode must have failed in the same way,
      // with the same kind and text.
      if (!v) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, v.error().kind);
        EXPECT_EQ(r.error().error.Text(), v.error().error.Text());
        continue;
      }
      Probe want{"old", 7, {}};
      const auto filled = probeFields().Fill(*v, want, opts);
      // After this both have succeeded or both have failed, which is what makes it valid to read
      // filled.error() below.
      ASSERT_EQ(r.has_value(), filled.has_value());
      if (!r) {
        EXPECT_EQ(r.error().error.Text(), filled.error().Text());
        continue;
      }
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.count, want.count);
      EXPECT_EQ(got.at, want.at);
      // Compared on its own, so that the same moment written with another offset would still show
      // up as a difference.
      EXPECT_EQ(got.at.OffsetSeconds(), want.at.OffsetSeconds());
    }
  }
}

// The short path reads strings a word at a time: a byte that ends a plain
// string must end it wherever it falls, in keys and in values, and a value's
// UTF-8 must be checked wherever it starts.
TEST(DecodeRecord, ShortPathSeesEveryStopWhereverItFalls) {
  struct Kind {
    const char* name;
    std::string_view bytes;
    bool in_key;    // a key with it stays on the short path
    bool in_value;  // ... and a value
  };
  // Keys and values differ for 0x7F and for bytes from 0x80 up, which stop a key but not a value.
  // In a value, such high bytes only set the top bit of the or-ed bytes, and the UTF-8 check then
  // accepts C3 A4 and refuses FF and the cut E4 BD. The escape is two bytes, a backslash and an n.
  constexpr Kind kKinds[] = {
      {"plain", "z", true, true},         {"control", "\x01", false, false},
      {"tab", "\t", false, false},        {"escape", "\\n", false, false},
      {"delete", "\x7f", false, true},    {"two-byte character", "\xC3\xA4", false, true},
      {"bad byte", "\xFF", false, false}, {"cut character", "\xE4\xBD", false, false},
  };
  // Unknown fields must be allowed, because the generated keys match no field and a strict call
  // would refuse even the plain ones.
  const DecodeOptions lax;
  for (const auto& k : kKinds) {
    // With 0 the tested bytes stand right before the closing quote, with 13 plain bytes follow
    // them.
    for (const size_t after : {size_t{0}, size_t{13}}) {
      for (size_t at = 0; at < 20; ++at) {
        const std::string text =
            std::string(at, 'x') + std::string(k.bytes) + std::string(after, 'y');
        SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(text.size()));
        Probe got;
        EXPECT_EQ(probeFields().FillPlain(R"({")" + text + R"(":"a"})", got, lax), k.in_key);
        const bool taken = probeFields().FillPlain(R"({"name":")" + text + R"("})", got, lax);
        EXPECT_EQ(taken, k.in_value);
        if (taken) {
          // Comparing the whole text shows that the value was neither cut short nor shifted.
          EXPECT_EQ(got.name, text);
        }
      }
    }
  }
}

// A body cut into chunks is read on from its first chunk, which the short
// path looked at and left, and no further than its first value.
TEST(DecodeRecord, ReadsOnFromTheFirstChunkAndStopsAtTheFirstValue) {
  struct Case {
    std::vector<std::string> chunks;
    size_t calls;
  };
  // In the first case the short path takes the first chunk and the lone brace is never asked for.
  // In the second the first chunk ends inside a key, so Decode replays it to the general reader
  // and one more call completes the object. If the chunk were not replayed, parsing would start at
  // me" and fail.
  const Case kCases[] = {
      {{R"({"name":"a"})", "{"}, 1},
      {{R"({"na)", R"(me":"a"})", "{"}, 2},
      {{"{", R"("name")", R"(:"a"})"}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chunks.front());
    ScriptedSource src(c.chunks, c.calls);
    Probe p;
    const auto r = Decode(src.Source(), probeFields(), p, DecodeOptions{});
    ASSERT_TRUE(r.has_value()) << r.error().error.Text();
    EXPECT_EQ(p.name, "a");
    EXPECT_EQ(src.Calls(), c.calls);
  }
}

TEST(ReadValue, PassesTheSourceErrorThrough) {
  bool first = true;
  const ChunkSource source = [&]() -> Result<std::string_view> {
    if (first) {
      first = false;
      // Ends inside a string, so the parser has to ask for more and meets the error on the second
      // call.
      return std::string_view(R"({"name":"abc)");
    }
    return Fail("request body too large", ErrorCode::kTooLarge);
  };
  auto r = ReadValue(source);
  ASSERT_FALSE(r.has_value());
  // The JSON is cut off as well, but the source's failure must win over kInvalid, so that a caller
  // can still tell an oversized body from a malformed one.
  EXPECT_EQ(r.error().kind, DecodeFailure::kSource);
  EXPECT_TRUE(r.error().error.Is(ErrorCode::kTooLarge));
  EXPECT_EQ(r.error().error.Text(), "request body too large");
}

TEST(ReadValue, StopsReadingOnceTheFirstValueIsComplete) {
  // Objects, arrays, strings and literals end on their last byte; a number
  // needs the end of input to know it is complete.
  struct Case {
    std::vector<std::string> chunks;
    size_t calls;
  };
  // The digits 4 and 2 take three calls: two for the chunks and one that reports the end, since
  // another digit could have followed. The literal split as tr and ue needs only two.
  const Case kCases[] = {
      {{R"({"name":"a"})"}, 1}, {{R"({"na)", R"(me":)", R"("a"})"}, 3},
      {{"  [1,", "2]"}, 2},     {{"\"x\""}, 1},
      {{"tr", "ue"}, 2},        {{"4", "2"}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chunks.front());
    ScriptedSource src(c.chunks, c.calls);
    auto r = ReadValue(src.Source());
    ASSERT_TRUE(r.has_value()) << r.error().error.Text();
    EXPECT_EQ(src.Calls(), c.calls);
  }
}

TEST(ReadValue, JoinsStringsSplitAcrossChunks) {
  // A key, a value and a three-byte character, each cut between chunks.
  const std::string body =
      "{\"con"
      "tent\":\"\xE4\xBD\xA0\xE5"
      "\xA5\xBD\"}";
  std::vector<std::string> chunks;
  // One byte per chunk. UTF-8 can be checked only after the parts are joined: E4 on its own is
  // invalid and would be replaced by U+FFFD.
  for (char ch : body) chunks.emplace_back(1, ch);
  ScriptedSource src(chunks);
  auto r = ReadValue(src.Source());
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  EXPECT_EQ(r->at("content").as_string(), "\xE4\xBD\xA0\xE5\xA5\xBD");
}

TEST(ReadValue, RepeatedKeysKeepTheLastValueAtTheLastPlace) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> order;
  };
  // Objects above the plain-scan size take the hashed path.
  std::string big = "{";
  std::vector<std::string> big_order;
  // Forty keys plus a second k5 make 41 members, well above kLinearDedupMax. The first k5 is left
  // out of the expected order because its place is given up for the one at the end.
  for (int i = 0; i < 40; ++i) {
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (i != 5) big_order.push_back("k" + std::to_string(i));
  }
  big += "\"k5\":\"last\"}";
  big_order.push_back("k5");

  const Case kCases[] = {
      {"small", R"({"a":1,"b":2,"a":"last"})", {"b", "a"}},
      {"nested", R"({"x":{"a":1,"b":2,"a":"last"}})", {"b", "a"}},
      {"large", big, big_order},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ReadValue(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().error.Text();
    const auto& top = r->as_object();
    // Only the nested case has an "x"; there the repeated key sits in the inner object, which is
    // the one to check.
    const auto& obj = top.contains("x") ? top.at("x").as_object() : top;
    std::vector<std::string> keys;
    for (const auto& kv : obj) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, c.order);
    // In each case the repeated key is the last one in the expected order.
    EXPECT_EQ(obj.at(c.order.back()).as_string(), "last");
  }
}

TEST(ReadValue, ReadsRealsAsTheNearestDouble) {
  // Whole or cut anywhere: the shortest form the encoder writes reads back to
  // the same double, and zero times a power of ten beyond the range of a
  // double is zero, not NaN (which no JSON text stands for).
  struct Case {
    std::vector<std::string> chunks;
    double want;
  };
  // The split numbers must be joined before conversion: the last pieces "-0.", "000e4" and "00"
  // stand for -0.000e400, which is minus zero. 1e400 is out of range for the exact conversion, so
  // the library's infinity stands.
  const Case kCases[] = {
      {{"9.223372036854777e+43"}, 9.223372036854777e+43},
      {{"[9.2233720", "36854777e+43]"}, 9.223372036854777e+43},
      {{"0e400"}, 0.0},
      {{"[-0.0e999]"}, -0.0},
      {{"-", "0E", "+400"}, -0.0},
      {{"-0.", "000e4", "00"}, -0.0},
      {{"1e400"}, HUGE_VAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chunks.front());
    ScriptedSource src(c.chunks);
    auto r = ReadValue(src.Source());
    ASSERT_TRUE(r.has_value()) << r.error().error.Text();
    const auto& v = r->is_array() ? r->as_array().at(0) : *r;
    ASSERT_TRUE(v.is_double());
    // Exact equality on purpose: EXPECT_DOUBLE_EQ tolerates a few units in the last place and
    // would let a result two units off pass. A NaN fails here too, as it equals nothing.
    EXPECT_EQ(v.as_double(), c.want);
    // Needed because 0.0 == -0.0 holds, so the check above cannot see a lost minus sign.
    EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.want));
  }
}

TEST(ReadValue, RefusesExcessiveNesting) {
  const std::string deep(1000, '[');
  // The brackets are balanced, so the depth of 1000 against a limit of 512 is the only reason to
  // refuse this. The array 100 deep below is well within the limit.
  auto r = ReadValue(deep + std::string(1000, ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DecodeFailure::kInvalid);
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ReadValue(fine).has_value());
}

}  // namespace
}  // namespace tolvane::domain::json
