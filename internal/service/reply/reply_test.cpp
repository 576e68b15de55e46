/*
 * Checks that a reply is the built-in table's answer for the intent's exact name, and the general
 * answer for a null result or a name without a text of its own.
 */
#include "internal/service/reply/reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/knowledge/table.h"

namespace tolvane::service::reply {
namespace {

TEST(ReplyGenerate, AnswerOfTheIntentOrTheFallback) {
  const knowledge::Table& table = *knowledge::BuiltIn();
  const std::string_view general = table.FallbackAnswer();
  ASSERT_FALSE(general.empty());

  struct Case {
    std::optional<std::string_view> intent;  // nullopt: no intent result
    std::string_view want;
  };
  // The wanted texts for quota, token and error come from the same table, so these rows alone
  // would pass if it gave the fallback for everything; the inequalities after the loop rule that
  // out.
  const Case cases[] = {
      {std::nullopt, general},
      {"quota", table.Answer("quota")},
      {"token", table.Answer("token")},
      {"error", table.Answer("error")},
      {"general", general},
      {"refund", general},
      {"Quota", general},
      {"", general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent.value_or("<none>"));
    if (!c.intent) {
      EXPECT_EQ(Generate(table, nullptr), c.want);
      continue;
    }
    domain::intent::Result intent;
    intent.Intent = std::string(*c.intent);
    EXPECT_EQ(Generate(table, &intent), c.want);
  }
  // The three own texts are distinct from the fallback.
  EXPECT_NE(table.Answer("quota"), general);
  EXPECT_NE(table.Answer("token"), general);
  EXPECT_NE(table.Answer("error"), general);
}

}  // namespace
}  // namespace tolvane::service::reply
