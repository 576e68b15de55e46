/*
 * Runs Parse, LoadFile and LoadConfigured on a small knowledge text held in a constant. One test
 * reads it, and a smaller table in JSON, through Table's accessors. Another breaks the text in one
 * place per case, or empties it, and compares the whole error including the line number, so the
 * constant's layout is part of the expected results. The last writes it to a temporary directory
 * to reach the file errors.
 */
#include "internal/knowledge/load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/fold.h"

namespace tolvane::knowledge {
namespace {

// A small good file; the bad ones below are it with one change. Line numbers
// in the cases count from "version", line 1.
constexpr std::string_view kGood = R"(version: "t1"
intents:
  - name: refund
    keywords: ["退款", "Refund"]
    confidence: 0.99
    needs_human: true
    sensitive: true
  - name: quota
    keywords: ["quota"]
    confidence: 0.9
    needs_human: false
    sensitive: false
fallback:
  intent: general
  confidence: 0.65
  answer: "fallback answer"
answers:
  quota: "quota answer"
handoff:
  low_confidence:
    min_turns: 3
    below: 0.7
  priorities:
    needs_human: P1
    low_confidence: P2
    none: P3
texts:
  handoff: "handoff text"
  duplicate: "duplicate text"
)";

std::string replaced(std::string_view from, std::string_view to) {
  std::string s(kGood);
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws for npos, so a pattern that is not found fails the expectation
  // above and gives back kGood unchanged.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(KnowledgeParse, GoodFileMakesItsTable) {
  auto got = Parse(kGood, "k.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Table& t = **got;
  EXPECT_EQ(t.Version(), "t1");
  ASSERT_EQ(t.Rules().size(), 2u);
  EXPECT_EQ(t.Rules()[0].Keywords, (std::vector<std::string>{"退款", "Refund"}));
  // The file says "Refund" and the message "REFUND"; they meet because both go through Prepare,
  // the keyword inside Table::Make.
  EXPECT_EQ(t.FirstMatch(Prepare(" I want a REFUND ", true)).Rule, 0u);
  EXPECT_EQ(t.Answer("quota"), "quota answer");
  EXPECT_EQ(t.Answer("refund"), "fallback answer");
  EXPECT_EQ(t.Handoff().LowConfidenceMinTurns, 3);
  EXPECT_EQ(t.Handoff().LowConfidenceThreshold, 0.7);
  EXPECT_EQ(t.HandoffReply(), "handoff text");
  EXPECT_EQ(t.DuplicateReply(), "duplicate text");
  // The same table written as JSON.
  constexpr std::string_view kJSON = R"({"version": "t1", "intents": [
    {"name": "quota", "keywords": ["quota"], "confidence": 1, "needs_human": false,
     "sensitive": false}],
    "fallback": {"intent": "general", "confidence": 0, "answer": "a"}, "answers": {},
    "handoff": {"low_confidence": {"min_turns": 0, "below": 0.6},
                "priorities": {"needs_human": "P0", "low_confidence": "P2", "none": "P3"}},
    "texts": {"handoff": "h", "duplicate": "d"}})";
  // The JSON also sits on accepted limits: confidences of exactly 1 and 0 written as whole
  // numbers, zero turns and an empty answers mapping.
  auto json = Parse(kJSON, "k.json");
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_EQ((*json)->Rules()[0].Confidence, 1.0);
}

TEST(KnowledgeParse, EachFaultNamedWithFileLineAndField) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"not YAML", replaced("  - name: quota\n", "  - name: [quota\n"),
       "knowledge file k.yaml: line 9, column 13: end of sequence flow not found"},
      {"empty file", "", "knowledge file k.yaml: the file: must be a mapping"},
      {"missing field", replaced("    confidence: 0.9\n", ""),
       "knowledge file k.yaml: line 8: intents[1].confidence: missing"},
      {"missing section",
       replaced("texts:\n  handoff: \"handoff text\"\n  duplicate: \"duplicate text\"\n", ""),
       "knowledge file k.yaml: line 1: texts: missing"},
      {"unknown field", replaced("    sensitive: false\n", "    sensitive: false\n    weight: 2\n"),
       "knowledge file k.yaml: line 13: intents[1].weight: unknown field"},
      {"field twice",
       replaced("  answer: \"fallback answer\"\n", "  answer: \"a\"\n  answer: \"b\"\n"),
       "knowledge file k.yaml: line 17: fallback.answer: given twice"},
      {"confidence as text", replaced("confidence: 0.9\n", "confidence: high\n"),
       "knowledge file k.yaml: line 10: intents[1].confidence: must be a number"},
      {"confidence quoted", replaced("confidence: 0.9\n", "confidence: \"0.9\"\n"),
       "knowledge file k.yaml: line 10: intents[1].confidence: must be a number"},
      {"confidence not a number", replaced("confidence: 0.9\n", "confidence: .nan\n"),
       "knowledge file k.yaml: line 10: intents[1].confidence: must be a number"},
      {"confidence above 1", replaced("confidence: 0.9\n", "confidence: 1.5\n"),
       "knowledge file k.yaml: line 10: intents[1].confidence: must be a number from 0 to 1, "
       "not 1.5"},
      {"threshold below 0", replaced("below: 0.7\n", "below: -0.1\n"),
       "knowledge file k.yaml: line 22: handoff.low_confidence.below: must be a number from 0 to "
       "1, not -0.1"},
      {"flag not a boolean", replaced("needs_human: false\n", "needs_human: 3\n"),
       "knowledge file k.yaml: line 11: intents[1].needs_human: must be true or false"},
      {"keywords not a list", replaced("keywords: [\"quota\"]\n", "keywords: quota\n"),
       "knowledge file k.yaml: line 9: intents[1].keywords: must be a list"},
      {"empty keyword", replaced("[\"quota\"]", "[\"quota\", \"\"]"),
       "knowledge file k.yaml: line 9: intents[1].keywords[1]: empty keyword"},
      {"intent named twice", replaced("name: quota\n", "name: refund\n"),
       "knowledge file k.yaml: line 8: intents[1].name: intent \"refund\" is named twice"},
      {"turns not whole", replaced("min_turns: 3\n", "min_turns: 2.5\n"),
       "knowledge file k.yaml: line 21: handoff.low_confidence.min_turns: must be a whole number"},
      {"answer not text", replaced("quota: \"quota answer\"\n", "quota: [a]\n"),
       "knowledge file k.yaml: line 18: answers.quota: must be text"},
      {"answer twice", replaced("quota: \"quota answer\"\n", "quota: \"a\"\n  quota: \"b\"\n"),
       "knowledge file k.yaml: line 18: answers.quota: answered twice"},
      {"answer not UTF-8", replaced("quota answer", "quota \xFF answer"),
       "knowledge file k.yaml: line 18, column 17: not valid UTF-8"},
      {"priority unknown", replaced("none: P3\n", "none: P4\n"),
       "knowledge file k.yaml: line 26: handoff.priorities.none: must be one of P0, P1, P2, P3, "
       "not \"P4\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text, "k.yaml");
    // ASSERT leaves the whole test, so a text that parses hides the cases after it; a wrong
    // message marks only its own case.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(KnowledgeLoadFile, ReadsTheFileOrSaysWhyNot) {
  // mkdtemp writes the directory's unique name over the six X, so this has to be a writable array.
  char dir[] = "/tmp/knowledge-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/k.yaml";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(kGood.data(), 1, kGood.size(), f);
  // Closing flushes the buffered text, which LoadFile could otherwise find cut short or empty.
  std::fclose(f);

  auto good = LoadFile(path);
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ((*good)->Version(), "t1");
  auto missing = LoadFile(std::string(dir) + "/none.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "knowledge file " + std::string(dir) + "/none.yaml: No such file or directory");
  auto directory = LoadFile(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "knowledge file " + std::string(dir) + ": Is a directory");
  auto configured = LoadConfigured("");
  ASSERT_TRUE(configured.has_value());
  // Equal pointers show that the shared built-in table itself comes back, not a copy.
  EXPECT_EQ(configured->get(), BuiltIn().get());

  // rmdir removes only an empty directory, so the file goes first.
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tolvane::knowledge
