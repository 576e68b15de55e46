// The knowledge files the repository ships, read through the recognizer, the
// handoff policy and the reply service as the dialog pipeline reads them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/load.h"
#include "internal/knowledge/table.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"
#include "internal/service/reply/reply.h"

namespace tolvane::service {
namespace {

// Loads `name` from the source tree's config directory. A failed load is recorded with its error
// text and gives null, since a fatal assertion cannot be used in a function that returns a value;
// callers must assert on the pointer before dereferencing it.
std::shared_ptr<const knowledge::Table> shipped(std::string_view name) {
  auto got = knowledge::LoadFile(std::string(TOLVANE_SOURCE_DIR) + "/config/" + std::string(name));
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
  return got ? *got : nullptr;
}

// config/knowledge.yaml against the built-in table: the same intent, flags,
// confidence, decision at every turn that matters and reply for every message,
// over every keyword (as written, upper-cased, inside other text), the rule
// order cases and texts without keywords.
TEST(ShippedKnowledge, DefaultFileAnswersAsTheBuiltInTable) {
  const auto file = shipped("knowledge.yaml");
  ASSERT_NE(file, nullptr);
  const knowledge::Table& a = *knowledge::BuiltIn();
  const knowledge::Table& b = *file;

  std::vector<std::string> messages = {
      "",
      "   ",
      "你好",
      "hello",
      "  REFUND  ",
      "系统错误，我要退款",
      "我的token额度不够",
      "ERROR: quota exceeded",
      "账号被盗了",
      "客服你好",
      "refunded",
      "humanity",
      "tokens",
      "errors",
      "人工客服",
      "r e f u n d",
      "TO\xE2\x84\xAA"
      "EN",
      "\xFFREFUND",
  };
  // Reading the keywords from the table itself means one added to the built-in rules is tried here
  // without touching the list above.
  for (const knowledge::Rule& rule : a.Rules()) {
    for (const std::string& keyword : rule.Keywords) {
      messages.push_back(keyword);
      messages.push_back("xx " + keyword + " yy");
      std::string upper = keyword;
      // Shifts ASCII letters only: 'r' (114) becomes 'R' (82). Bytes of a multi-byte UTF-8
      // character lie outside 'a' to 'z', so a Chinese keyword passes through intact and is simply
      // tried again.
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      messages.push_back(upper);
    }
  }
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    // Comparing the deciding rule and keyword as well catches tables that reach the same intent by
    // different rules.
    knowledge::Match ma, mb;
    const auto ia = intent::Classify(a, m, &ma);
    const auto ib = intent::Classify(b, m, &mb);
    EXPECT_EQ(ia.Intent, ib.Intent);
    EXPECT_EQ(ia.Confidence, ib.Confidence);
    EXPECT_EQ(ia.NeedsHuman, ib.NeedsHuman);
    EXPECT_EQ(ia.Sensitive, ib.Sensitive);
    EXPECT_EQ(ma.Rule, mb.Rule);
    EXPECT_EQ(ma.Keyword, mb.Keyword);
    EXPECT_EQ(reply::Generate(a, &ia), reply::Generate(b, &ib));
    // Each message is classified once and put to both policies at several turns, because the turn
    // alone can change the decision.
    for (int64_t turn = 1; turn <= 6; ++turn) {
      const auto da = handoff::Decide(a.Handoff(), &ia, turn);
      const auto db = handoff::Decide(b.Handoff(), &ib, turn);
      EXPECT_EQ(da.ShouldHandoff, db.ShouldHandoff) << "turn " << turn;
      EXPECT_EQ(da.Reason, db.Reason) << "turn " << turn;
      EXPECT_EQ(da.Priority, db.Priority) << "turn " << turn;
    }
  }
  // The policy's figures themselves, at the edges the messages above never
  // reach (the built-in recognizer is never below 0.65).
  for (double confidence : {0.0, 0.59, 0.6, 0.61}) {
    for (int64_t turn : {4, 5}) {
      // Built by hand, bypassing Classify, so that the confidence can be set freely: 0.59, 0.6 and
      // 0.61 sit just below, on and just above 0.6, where a small difference between the two
      // policies' figures could show.
      domain::intent::Result unsure;
      unsure.Intent = "general";
      unsure.Confidence = confidence;
      const auto da = handoff::Decide(a.Handoff(), &unsure, turn);
      const auto db = handoff::Decide(b.Handoff(), &unsure, turn);
      EXPECT_EQ(da.ShouldHandoff, db.ShouldHandoff) << confidence << " at " << turn;
      EXPECT_EQ(da.Priority, db.Priority) << confidence << " at " << turn;
    }
  }
  EXPECT_EQ(handoff::Decide(b.Handoff(), nullptr, 1).Priority, "");
  for (std::string_view name : {"quota", "token", "error", "general", "refund", "Quota", ""}) {
    EXPECT_EQ(a.Answer(name), b.Answer(name)) << name;
  }
  EXPECT_EQ(reply::Generate(a, nullptr), reply::Generate(b, nullptr));
  // Lookups by name cannot point out an entry nobody thought to ask for; the count and the list of
  // names cover the tables as a whole.
  EXPECT_EQ(a.AnswerCount(), b.AnswerCount());
  EXPECT_EQ(a.IntentNames(), b.IntentNames());
  EXPECT_EQ(a.HandoffReply(), b.HandoffReply());
  EXPECT_EQ(a.DuplicateReply(), b.DuplicateReply());
}

TEST(ShippedKnowledge, EnglishExampleAnswersInEnglish) {
  const auto file = shipped("knowledge.en.yaml");
  ASSERT_NE(file, nullptr);
  const knowledge::Table& t = *file;
  struct Case {
    std::string_view message;
    int64_t turn;
    std::string_view intent;
    bool handoff;
    std::string_view reply_starts;
  };
  // The two "hi there" rows differ only in the turn: the same general intent is answered at turn 2
  // and handed to a person at turn 3.
  const Case cases[] = {
      {"I want my Money Back", 1, "refund", true, "A person"},
      {"where is my invoice?", 1, "billing", false, "Your invoices"},
      {"hi there", 2, "general", false, "Thanks"},
      {"hi there", 3, "general", true, "A person"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto i = intent::Classify(t, c.message);
    const auto d = handoff::Decide(t.Handoff(), &i, c.turn);
    EXPECT_EQ(i.Intent, c.intent);
    EXPECT_EQ(d.ShouldHandoff, c.handoff);
    // A handoff replaces the answer, so the intent's own text is asked for only when the policy
    // declines. Only the start is compared, which leaves the rest of the wording free to change.
    const std::string_view reply = d.ShouldHandoff ? t.HandoffReply() : reply::Generate(t, &i);
    EXPECT_TRUE(reply.starts_with(c.reply_starts)) << reply;
  }
}

}  // namespace
}  // namespace tolvane::service
