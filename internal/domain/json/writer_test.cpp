/*
 * Pins the encoder's output byte for byte: string literals, reals, and whole documents built
 * through Writer. Strings and reals go straight through the append functions, first from tables of
 * input and wanted text. A seeded random test then joins small pieces into texts longer than one
 * encoder span, so the span ends are exercised as well. The document tests drive Writer call by
 * call or hand it a whole value, and compare the finished string, commas and key order included.
 */
#include "internal/domain/json/writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>

namespace tolvane::domain::json {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(WriterString, EscapesAndRepairsText) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // U+FFFD as written: raw UTF-8.
#define FFFD "\xEF\xBF\xBD"
  // The row with a zero byte states its length, because a string_view made from a plain literal
  // ends at the first zero. Some literals are split since a hex escape swallows every hex digit
  // after it: "\x80" followed by "b" would read as one escape. Repairs are counted per refused
  // sequence: a cut E9 80 gives one U+FFFD, while E0 80 AF gives three.
  static constexpr Case kCases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "a\b")", R"("say \"a\\b\"")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is plain", "\x7f", "\"\x7f\""},
      {"html characters", "<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
      {"chinese kept raw", "您好，退款", "\"您好，退款\""},
      {"emoji kept raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"other E2 80 characters", "\xE2\x80\x94", "\"\xE2\x80\x94\""},  // em dash
      {"other E2 characters", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},     // euro sign
      {"line separator beside a bad byte", "\xE2\x80\xA8\xFF", "\"\\u2028" FFFD "\""},
      {"cut inside a 3-byte character", "退款\xE9\x80", "\"退款" FFFD "\""},
      {"cut after the lead byte", "a\xE9", "\"a" FFFD "\""},
      {"cut sequence before ascii", "\xE9\x80z", "\"" FFFD "z\""},
      {"bad lead bytes", "\xFF\xFE", "\"" FFFD FFFD "\""},
      {"lone continuation",
       "a\x80"
       "b",
       "\"a" FFFD "b\""},
      {"overlong slash", "\xC0\xAF", "\"" FFFD FFFD "\""},
      {"overlong 3-byte", "\xE0\x80\xAF", "\"" FFFD FFFD FFFD "\""},
      {"surrogate", "\xED\xA0\x80", "\"" FFFD FFFD FFFD "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" FFFD FFFD FFFD FFFD "\""},
      {"last valid code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"escape after repair", "\xE9<", "\"" FFFD "\\u003c\""},
      // Runs of three-byte characters, each broken in one byte of a pair.
      {"run broken in its first lead", "\xED\xA0\x80好好好", "\"" FFFD FFFD FFFD "好好好\""},
      {"run broken after its first lead",
       "\xE9"
       "A\x80好好好",
       "\"" FFFD "A" FFFD "好好好\""},
      {"run broken in its first character",
       "\xE9\x80"
       "A好好好",
       "\"" FFFD "A好好好\""},
      {"run broken in its second lead", "你\xE2\x80\xA8好好", "\"你\\u2028好好\""},
      {"run broken after its second lead",
       "你\xE5"
       "A\xBD好好",
       "\"你" FFFD "A" FFFD "好好\""},
      {"run broken in its second character",
       "你\xE5\xA5"
       "A好好",
       "\"你" FFFD "A好好\""},
      {"run broken in its third character",
       "你好\xE5\xA5"
       "A好",
       "\"你好" FFFD "A好\""},
  };
#undef FFFD
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = quoted(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever the input, the output is one valid JSON string.
    boost::json::error_code ec;
    // The error_code overload reports bad output through `ec` instead of throwing, so the
    // remaining rows still run.
    const auto v = boost::json::parse(got, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(v.is_string());
  }
}

// Long texts (several of the encoder's spans, characters cut by the span
// ends) written whole against each of their pieces written alone. No piece
// starts with a continuation byte, so none joins the one before it.
TEST(WriterString, LongTextsAsThePiecesTheyAreMadeOf) {
  // Unfinished pieces such as E9 80 are repaired the same way alone and inside a text only while
  // no piece starts with a byte from 80 to BF. A new piece must keep to that, or `want` no longer
  // holds.
  constexpr std::string_view kPieces[] = {
      "plain words ", "\"",     "\\",           "\n",           std::string_view("\x00", 1),
      "<&>",          "\x7f",   "\u9000\u6b3e", "\uff0c",       "\u00e9",
      "\U0001F600",   "\u2028", "\u2029",       "\u2014",       "\xE9\x80",
      "\xE9",         "\xFF",   "\xC0\xAF",     "\xED\xA0\x80", "\xEF\xBF\xBF",
      "\xE1\x80\x80"};
  // A fixed seed gives the same texts on each run, so the round number in a failure is enough to
  // reproduce it.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::string want = "\"";
    // The longest piece has 12 bytes, so a text ends between 3000 and 3011 bytes. With spans of
    // 1024 bytes, each running over by at most 3, that takes three spans.
    while (text.size() < 3000) {
      const std::string_view piece = kPieces[rng() % std::size(kPieces)];
      text += piece;
      const std::string alone = quoted(piece);
      // Drops the piece's own quotes: a lone quote is encoded in 4 bytes, and the middle two are
      // kept.
      want.append(alone, 1, alone.size() - 2);
    }
    want += '"';
    std::string got = "prefix";  // appended to, not replaced
    AppendQuoted(got, text);
    ASSERT_EQ(got, "prefix" + want) << "round " << round;
  }
}

TEST(WriterReal, WritesShortestRoundTripDecimal) {
  struct Case {
    double v;
    std::string_view want;
  };
  // The rows sit on both sides of the format switch: 1e-6 and 1e20 are still fixed, 1e-7 and 1e21
  // take an exponent of at least two digits. Zero is fixed too and keeps its sign.
  const Case kCases[] = {
      {0.65, "0.65"},
      {12.5, "12.5"},
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {-2.5e-9, "-2.5e-09"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendReal(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Writer, SeparatesMembersAndElementsAtEveryDepth) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // Closing an empty container uncovers the array's own entry, which already records a member, so
  // the next element still gets its comma.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("c");
  // 1777606985 is 03:43:05 UTC, shown as 11:43:05 at eight hours ahead; the 120000000 nanoseconds
  // shrink to ".12".
  w.Time(Instant::FromUnix(1'777'606'985, 120'000'000, 8 * 3600));
  w.Key("d");
  w.Map(std::map<std::string, int64_t>{{"y", 2}, {"x", 1}});
  w.Key("e");
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,{},[],null],"b":false,"c":"2026-05-01T11:43:05.12+08:00",)"
                 R"("d":{"x":1,"y":2},"e":18446744073709551615})");
}

TEST(Writer, ValueSortsObjectKeysByBytesAtEveryDepthAndKeepsArrayOrder) {
  // Each object here has its keys out of order, so all of them take the sorting branch rather than
  // the one that writes members as they stand.
  const auto v = boost::json::parse(
      R"({"b":[{"z":1,"a":2},3],"é":1,"a":{"y":null,"x":true,"n":{"q":1,"p":2}},"Z":0,)"
      R"("big":18446744073709551615,"r":0.65,"s":"<&>"})");
  std::string out;
  Writer(out).Value(v);
  // "Z" (0x5A) sorts before lower case, and "é" (0xC3...) after all ASCII.
  EXPECT_EQ(out, R"({"Z":0,"a":{"n":{"p":2,"q":1},"x":true,"y":null},"b":[{"a":2,"z":1},3],)"
                 R"("big":18446744073709551615,"r":0.65,"s":"\u003c\u0026\u003e","é":1})");
}

TEST(Writer, EncodesEmptyObjectMapAsBraces) {
  std::string out;
  Writer(out).Object(JsonMap{});
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace tolvane::domain::json
