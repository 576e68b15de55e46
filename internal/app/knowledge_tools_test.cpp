/*
 * Runs both knowledge commands through RunKnowledgeCommand and compares status, standard output
 * and standard error exactly. The cases sit in one table and run through one loop, covering good
 * and missing files, a keyword match, a fallback, a handoff and bad arguments. Some cases read the
 * knowledge files in the source tree's config directory, so the expected strings depend on those
 * files' contents as well as on the code.
 */
#include "internal/app/knowledge_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {
namespace {

// The build has to define TOLVANE_SOURCE_DIR as a string literal. Paths built from it don't depend
// on the directory the test runs in.
const std::string kShipped = std::string(TOLVANE_SOURCE_DIR) + "/config/knowledge.yaml";
const std::string kEnglish = std::string(TOLVANE_SOURCE_DIR) + "/config/knowledge.en.yaml";

TEST(KnowledgeCommands, OutputAndStatus) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Changing the version, the rule count or order, or the quoted replies in a config file means
  // changing the expected text here too. The first explain case passes two arguments: they are
  // joined by one space, the outer spaces are trimmed and "Token" becomes "token", while the inner
  // space stays. "REFUND" shows that upper-case input meets a lower-case keyword. The "hello" case
  // matches no rule, gets confidence 0.5, and at turn 3 yields a handoff for low_confidence.
  const Case cases[] = {
      {"check, good file",
       {"check-knowledge", kShipped},
       0,
       kShipped + ": version \"built-in 1\", 6 rules, 4 answers\n",
       ""},
      {"check, missing file",
       {"check-knowledge", "/nonexistent.yaml"},
       1,
       "",
       "knowledge file /nonexistent.yaml: No such file or directory\n"},
      {"check, no file named", {"check-knowledge"}, 2, "", "usage: tolvane check-knowledge FILE\n"},
      {"explain, built-in, keyword",
       {"explain-intent", "  我的Token", "额度不够 "},
       0,
       "knowledge: built-in, version \"built-in\"\n"
       "text: \"我的token 额度不够\" (trimmed, lower-cased)\n"
       "rule 4 of 6: quota, keyword \"额度\"\n"
       "intent: quota, confidence 0.92, needs human no, sensitive no\n"
       "handoff at turn 1: no, priority P3\n"
       "reply: "
       "当前版本暂未接入实时配额查询，建议先在控制台查看配额页；如需人工协助请回复人工客服。\n",
       ""},
      {"explain, handoff replaces the answer",
       {"explain-intent", "--knowledge", kShipped, "REFUND"},
       0,
       "knowledge: " + kShipped +
           ", version \"built-in 1\"\n"
           "text: \"refund\" (trimmed, lower-cased)\n"
           "rule 1 of 6: refund, keyword \"refund\"\n"
           "intent: refund, confidence 0.99, needs human yes, sensitive yes\n"
           "handoff at turn 1: yes, reason refund, priority P1\n"
           "reply: 已为您转人工客服，请稍候，我们会尽快处理。\n"
           "(answer replaced by the handoff text: "
           "已收到您的问题。当前系统可处理常见 FAQ；若问题复杂或涉及账户安全，会自动转人工。)\n",
       ""},
      {"explain, fallback unsure at turn 3",
       {"explain-intent", "--turn", "3", "--knowledge", kEnglish, "hello"},
       0,
       "knowledge: " + kEnglish +
           ", version \"en example 1\"\n"
           "text: \"hello\" (trimmed, lower-cased)\n"
           "rule: none of 3 matched: fallback\n"
           "intent: general, confidence 0.5, needs human no, sensitive no\n"
           "handoff at turn 3: yes, reason low_confidence, priority P2\n"
           "reply: A person from our team will take over shortly.\n"
           "(answer replaced by the handoff text: Thanks, we got your question. Type \"agent\" at "
           "any "
           "time to talk to a person.)\n",
       ""},
      {"explain, bad file",
       {"explain-intent", "--knowledge", "/nonexistent.yaml", "hi"},
       1,
       "",
       "knowledge file /nonexistent.yaml: No such file or directory\n"},
      {"explain, bad turn",
       {"explain-intent", "--turn", "0", "hi"},
       2,
       "",
       "explain-intent: --turn takes a whole number from 1, not 0\n"},
      {"explain, no text",
       {"explain-intent", "--turn", "2"},
       2,
       "",
       "usage: tolvane explain-intent [--knowledge FILE] [--turn N] TEXT\n"},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure message, since all cases share the same three checks.
    SCOPED_TRACE(c.name);
    const CommandResult got = RunKnowledgeCommand(c.args);
    // EXPECT rather than ASSERT lets the remaining fields and cases run after a mismatch.
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Out, c.out);
    EXPECT_EQ(got.Err, c.err);
  }
  // The dispatcher's name test is checked apart from the table, with "serve" as a name it must
  // turn down.
  EXPECT_TRUE(IsKnowledgeCommand("check-knowledge"));
  EXPECT_TRUE(IsKnowledgeCommand("explain-intent"));
  EXPECT_FALSE(IsKnowledgeCommand("serve"));
}

}  // namespace
}  // namespace tolvane::app
