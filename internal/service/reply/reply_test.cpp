/*
 * Checks the reply service against a real knowledge store, comparing each reply with what the
 * store itself answers for the expected name.
 */
#include "internal/service/reply/reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/store/memory/knowledge_store.h"

namespace tolvane::service::reply {
namespace {

TEST(ReplyGenerate, AnswerOfTheIntentOrGeneral) {
  // Declared before the service, which keeps a reference to it.
  const store::memory::KnowledgeStore knowledge;
  const Service svc(knowledge);
  const std::string_view general = knowledge.Answer("general");
  // An empty general answer would let the fallback cases pass without showing any text.
  ASSERT_FALSE(general.empty());

  struct Case {
    std::optional<std::string_view> intent;  // nullopt: no intent result
    std::string_view want;
  };
  // "refund" has no entry of its own and "Quota" differs in case, so both expect the general text.
  const Case cases[] = {
      {std::nullopt, general},
      {"quota", knowledge.Answer("quota")},
      {"token", knowledge.Answer("token")},
      {"error", knowledge.Answer("error")},
      {"general", general},
      {"refund", general},
      {"Quota", general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent.value_or("<none>"));
    if (!c.intent) {
      EXPECT_EQ(svc.Generate(nullptr), c.want);
      continue;
    }
    domain::intent::Result intent;
    intent.Intent = std::string(*c.intent);
    EXPECT_EQ(svc.Generate(&intent), c.want);
  }
  // The three own texts are distinct from the fallback.
  EXPECT_NE(knowledge.Answer("quota"), general);
  // Without these checks the named cases could pass on the fallback alone.
  EXPECT_NE(knowledge.Answer("token"), general);
  EXPECT_NE(knowledge.Answer("error"), general);
}

}  // namespace
}  // namespace tolvane::service::reply
