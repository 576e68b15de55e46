#include "internal/service/intent/intent.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/table.h"

namespace tolvane::service::intent {
namespace {

struct RecognizeCase {
  std::string_view text;
  std::string_view intent;
  double confidence;
  bool needs_human;
  bool sensitive;
};

constexpr RecognizeCase kRecognizeCases[] = {
    // Trimming and lower-casing come before the search.
    {"  REFUND  ", "refund", 0.99, true, true},
    {"\v\fRefund\v\x01", "refund", 0.99, true, true},  // every ASCII space; a control stays
    {"\xE3\x80\x80QUOTA\xE2\x80\x83\n", "quota", 0.92, false, false},  // U+3000, U+2003 around
    // U+212A KELVIN SIGN lower-cases to an ASCII "k".
    {"TO\xE2\x84\xAA"
     "EN",
     "token", 0.91, false, false},
    // A stray byte that is not UTF-8 is kept; the rest is still lower-cased.
    {"\xFFREFUND", "refund", 0.99, true, true},
    // Rule order decides, not where a keyword sits in the text.
    {"系统错误，我要退款", "refund", 0.99, true, true},
    {"我的token额度不够", "quota", 0.92, false, false},
    {"ERROR: quota exceeded", "quota", 0.92, false, false},
    // Every rule, through one of its keywords.
    {"账号被盗了", "security", 0.99, true, true},
    {"担心数据泄露", "security", 0.99, true, true},
    {"客服你好", "handoff", 0.98, true, false},
    {"转人工", "handoff", 0.98, true, false},
    {"本月配额", "quota", 0.92, false, false},
    {"用量怎么算", "token", 0.91, false, false},
    {"接口异常", "error", 0.88, false, false},
    // Keywords match as plain substrings.
    {"refunded", "refund", 0.99, true, true},
    {"humanity", "handoff", 0.98, true, false},
    {"tokens", "token", 0.91, false, false},
    {"errors", "error", 0.88, false, false},
    // Nothing to go on.
    {"", "general", 0.65, false, false},
    {" \t\r\n\xC2\xA0\xE3\x80\x80", "general", 0.65, false, false},
    {"你好", "general", 0.65, false, false},
    {"r e f u n d", "general", 0.65, false, false},
};

TEST(IntentRecognize, RuleTableInOrder) {
  Service svc;
  for (const auto& c : kRecognizeCases) {
    SCOPED_TRACE(c.text);
    auto got = svc.Recognize({}, *knowledge::BuiltIn(), "sess", std::string(c.text), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Intent, c.intent);
    EXPECT_EQ(got->Confidence, c.confidence);
    EXPECT_EQ(got->NeedsHuman, c.needs_human);
    EXPECT_EQ(got->Sensitive, c.sensitive);
    EXPECT_TRUE(got->Entities.empty());
  }
}

TEST(IntentRecognize, IgnoresSessionAndWindow) {
  Service svc;
  const std::vector<domain::session::MessageContext> window = {
      {"user", "我要退款", domain::Instant::FromUnix(1, 0)}};
  auto got = svc.Recognize({}, *knowledge::BuiltIn(), "refund", "hello", window);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Intent, "general");
}

struct ContainsCase {
  std::string_view text;
  std::vector<std::string_view> keywords;
  bool want;
};

TEST(IntentContainsAny, LowerCasesKeywordsAndSearchesBytes) {
  const ContainsCase cases[] = {
      {"i want a refund", {"退款", "REFUND"}, true},
      {"i want a refund", {}, false},
      {"", {"refund"}, false},
      // Keywords are lower-cased with the Latin, Greek and Cyrillic mappings.
      {"à la carte", {"À LA"}, true},
      {"σοφία", {"ΣΟΦΊΑ"}, true},
      {"привет", {"ПРИ"}, true},
      // The text is taken as prepared: it is not lower-cased here.
      {"REFUND", {"refund"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsAny(c.text, c.keywords), c.want);
  }
}

}  // namespace
}  // namespace tolvane::service::intent
