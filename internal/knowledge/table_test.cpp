/*
 * Pins the built-in table to literal values, then tests how a table is made and searched. Make has
 * to keep keywords as written while searching prepared ones, and to refuse a bad draft with the
 * expected fault; those drafts are BuiltInDraft with a change, so they rely on it passing Check.
 * KeywordSets is compared with a plain search over 20000 generated texts.
 */
#include "internal/knowledge/table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::knowledge {
namespace {

// The built-in table, as the service has always had it.
TEST(KnowledgeBuiltIn, RulesAnswersPolicyAndTextsByteForByte) {
  const Table& t = *BuiltIn();
  // The rows are literals rather than the intent constants or BuiltInDraft, so an edit to either
  // fails here.
  struct RuleRow {
    std::string_view intent;
    std::vector<std::string> keywords;
    double confidence;
    bool needs_human;
    bool sensitive;
  };
  const RuleRow rules[] = {
      {"refund", {"退款", "refund"}, 0.99, true, true},
      {"security", {"泄露", "安全", "被盗", "攻击"}, 0.99, true, true},
      {"handoff", {"人工", "客服", "human"}, 0.98, true, false},
      {"quota", {"额度", "配额", "quota"}, 0.92, false, false},
      {"token", {"token", "消耗", "用量"}, 0.91, false, false},
      {"error", {"报错", "错误", "error", "异常"}, 0.88, false, false},
  };
  ASSERT_EQ(t.Rules().size(), std::size(rules));
  for (size_t i = 0; i < std::size(rules); ++i) {
    SCOPED_TRACE(rules[i].intent);
    EXPECT_EQ(t.Rules()[i].Intent, rules[i].intent);
    EXPECT_EQ(t.Rules()[i].Keywords, rules[i].keywords);
    EXPECT_EQ(t.Rules()[i].Confidence, rules[i].confidence);
    EXPECT_EQ(t.Rules()[i].NeedsHuman, rules[i].needs_human);
    EXPECT_EQ(t.Rules()[i].Sensitive, rules[i].sensitive);
  }
  EXPECT_EQ(t.FallbackIntent(), "general");
  EXPECT_EQ(t.FallbackConfidence(), 0.65);

  // Sizes are UTF-8 bytes, three for each Chinese character or punctuation mark: the error answer
  // has 33 of those and 4 ASCII characters, 33 * 3 + 4 = 103. The count notices a change of source
  // encoding that would alter both texts alike.
  struct AnswerRow {
    std::string_view intent;
    size_t bytes;
    std::string_view text;
  };
  const AnswerRow answers[] = {
      {"quota", 126,
       "当前版本暂未接入实时配额查询，建议先在控制台查看配额页；如需人工协助请回复人工客服。"},
      {"token", 124,
       "当前版本暂未接入实时 Token 统计，建议先查看控制台用量页；如需人工协助请回复人工客服。"},
      {"error", 103, "若您遇到错误，请提供报错时间、请求 ID 和复现步骤，我们会优先协助排查。"},
      {"general", 118,
       "已收到您的问题。当前系统可处理常见 FAQ；若问题复杂或涉及账户安全，会自动转人工。"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.intent);
    EXPECT_EQ(t.Answer(a.intent), a.text);
    EXPECT_EQ(t.Answer(a.intent).size(), a.bytes);
  }
  EXPECT_EQ(t.AnswerCount(), 4u);
  // None of these has an entry: three rules without an answer of their own, then names that differ
  // by case or a trailing space, and the empty name.
  for (std::string_view name : {"refund", "security", "handoff", "Quota", "QUOTA", "", "quota "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.Answer(name), t.FallbackAnswer());
  }

  EXPECT_EQ(t.Handoff().LowConfidenceMinTurns, 5);
  EXPECT_EQ(t.Handoff().LowConfidenceThreshold, 0.6);
  EXPECT_EQ(t.Handoff().HumanPriority, "P1");
  EXPECT_EQ(t.Handoff().LowConfidencePriority, "P2");
  EXPECT_EQ(t.Handoff().NoHandoffPriority, "P3");
  EXPECT_EQ(t.HandoffReply(), "已为您转人工客服，请稍候，我们会尽快处理。");
  EXPECT_EQ(t.HandoffReply().size(), 63u);
  EXPECT_EQ(t.DuplicateReply(), "duplicate message ignored");
  EXPECT_EQ(t.IntentNames(), (std::vector<std::string>{"refund", "security", "handoff", "quota",
                                                       "token", "error", "general"}));
}

TEST(KnowledgeTable, KeywordsArePreparedOnceAtMake) {
  Draft draft = BuiltInDraft();
  // The draft's answers for quota, token and error stay though no rule names them now; Check asks
  // for no matching rule.
  draft.Rules = {{"greek", {"ΣΟΦΊΑ"}, 0.5, false, false},
                 {"caps", {"cash", "MONEY Back"}, 0.5, false, false}};
  auto made = Table::Make(std::move(draft));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const Table& t = **made;
  // The keywords as written stay for the operator; the search is lower-cased.
  EXPECT_EQ(t.Rules()[1].Keywords[1], "MONEY Back");
  // Lower-casing has to reach beyond ASCII for this to match, the accented letter included.
  const Match greek = t.FirstMatch("σοφία");
  EXPECT_EQ(greek.Rule, 0u);
  EXPECT_EQ(greek.Keyword, 0u);
  const Match caps = t.FirstMatch("my money back");
  EXPECT_EQ(caps.Rule, 1u);
  EXPECT_EQ(caps.Keyword, 1u);
  EXPECT_FALSE(t.FirstMatch("MONEY BACK").Found());  // the text is taken as prepared
}

TEST(KnowledgeTable, MakeRefusesWhatCheckFinds) {
  // The draft-level faults that a file's reader cannot see; each file-level
  // fault is in the loader's table.
  struct Case {
    std::string_view name;
    void (*change)(Draft&);
    std::string_view want;
  };
  const Case cases[] = {
      {"fallback named like a rule", [](Draft& s) { s.FallbackIntent = "quota"; },
       "fallback.intent: intent \"quota\" is named twice"},
      {"answer for the fallback", [](Draft& s) { s.Answers.emplace_back("general", "x"); },
       "answers.general: the fallback intent's answer is fallback.answer"},
      {"negative turns", [](Draft& s) { s.Handoff.LowConfidenceMinTurns = -1; },
       "handoff.low_confidence.min_turns: must not be negative, not -1"},
      {"unknown priority", [](Draft& s) { s.Handoff.HumanPriority = "p1"; },
       "handoff.priorities.needs_human: must be one of P0, P1, P2, P3, not \"p1\""},
      {"bad text", [](Draft& s) { s.DuplicateReply = "\xC3"; }, "texts.duplicate: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh draft per case keeps one case's fault out of the next, where Check would stop at
    // whichever comes first.
    Draft draft = BuiltInDraft();
    c.change(draft);
    auto made = Table::Make(std::move(draft));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.want);
  }
  // Shows that the faults above come from the changes alone, and that BuiltIn() holds a table
  // rather than null.
  EXPECT_FALSE(Check(BuiltInDraft()).has_value());
}

// The search against a search per keyword, over texts made of pieces of the
// keywords (so that near misses and overlaps are common).
TEST(KnowledgeKeywordSets, FirstMatchAgreesWithSearchingEachKeyword) {
  // The sets overlap: "abc" can never be reported because "ab" in set 1 matches first, and "款" can
  // win only where "退款" is absent. The empty keyword in set 2 leaves "人工" at index 1.
  const std::vector<std::vector<std::string>> sets = {
      {"退款", "refund"}, {"ab", "b"}, {"", "人工"}, {"abc", "x"}, {"款", "fun"}, {"aa"},
  };
  const KeywordSets index(sets);
  const auto naive = [&](std::string_view text) {
    for (size_t s = 0; s < sets.size(); ++s) {
      for (size_t k = 0; k < sets[s].size(); ++k) {
        if (!sets[s][k].empty() && text.find(sets[s][k]) != std::string_view::npos) {
          return Match{s, k};
        }
      }
    }
    return Match{};
  };
  // Joined pieces can complete a keyword, as "re" and "fund" do, or stop short of it. The lone
  // bytes give texts that are not valid UTF-8, which a byte-wise search has to handle too.
  const std::vector<std::string> pieces = {"退", "款", "\xe9", "\x80", "re", "fund", "a",
                                           "b",  "c",  "人",   "工",   " ",  "x",    "fu"};
  // The standard fixes mt19937's output, so seed 7 gives the same texts on each run.
  std::mt19937 rng(7);
  int hits = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    const Match want = naive(text);
    const Match got = index.FirstMatch(text);
    ASSERT_EQ(got.Rule, want.Rule) << "text: " << text;
    ASSERT_EQ(got.Keyword, want.Keyword) << "text: " << text;
    if (want.Found()) ++hits;
  }
  // Both outcomes were exercised.
  EXPECT_GT(hits, 1000);
  // Leaves more than 1000 texts without a match.
  EXPECT_LT(hits, 19000);
  // With no sets the loop never runs and the default Match, npos in both fields, comes back.
  EXPECT_FALSE(KeywordSets({}).FirstMatch("anything").Found());
}

}  // namespace
}  // namespace tolvane::knowledge
