/*
 * Checks the decision rules through the Service with the built-in knowledge table, and the JSON
 * text of a decision. The rules are rows of one table run by one loop, so another case needs only
 * another row. The expected priorities, the fifth turn and the 0.6 limit follow the built-in
 * policy and have to change together with it.
 */
#include "internal/service/handoff/handoff.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

namespace tolvane::service::handoff {
namespace {

// One row: the input of a decision and what must come out of it. `name` is both the trace label
// and the intent name, which is why the rows that need a human or are sensitive expect it back as
// the reason.
struct Case {
  std::string_view name;
  bool needs_human;
  bool sensitive;
  double confidence;
  int64_t turn;
  bool want_handoff;
  std::string_view want_reason;
  std::string_view want_priority;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr Case kCases[] = {
    {"refund", true, true, 0.99, 1, true, "refund", "P1"},
    {"handoff", true, false, 0.98, 1, true, "handoff", "P1"},
    {"sensitive_only", false, true, 0.9, 1, true, "sensitive_only", "P1"},
    // Needing a human wins over low confidence.
    {"refund", true, false, 0.2, 7, true, "refund", "P1"},
    // Low confidence counts from the fifth turn on, strictly below 0.6.
    {"general", false, false, 0.1, 4, false, "", "P3"},
    {"general", false, false, 0.1, 5, true, "low_confidence", "P2"},
    {"general", false, false, 0.59, 100, true, "low_confidence", "P2"},
    {"general", false, false, 0.6, 9, false, "", "P3"},
    {"general", false, false, kNaN, 9, false, "", "P3"},
    {"general", false, false, 0.65, 9, false, "", "P3"},
};

TEST(HandoffPolicy, RuleTable) {
  Service svc;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.name << " confidence=" << c.confidence << " turn=" << c.turn);
    domain::intent::Result intent;
    intent.Intent = std::string(c.name);
    intent.Confidence = c.confidence;
    intent.NeedsHuman = c.needs_human;
    intent.Sensitive = c.sensitive;
    auto got = svc.ShouldHandoff({}, *knowledge::BuiltIn(), &intent, c.turn);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ShouldHandoff, c.want_handoff);
    EXPECT_EQ(got->Reason, c.want_reason);
    EXPECT_EQ(got->Priority, c.want_priority);
  }
}

TEST(HandoffPolicy, NoIntentGivesTheZeroDecision) {
  Service svc;
  // Turn 99 is far beyond the fifth, which shows that a missing intent is not taken for low
  // confidence.
  auto got = svc.ShouldHandoff({}, *knowledge::BuiltIn(), nullptr, 99);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ShouldHandoff);
  EXPECT_EQ(got->Reason, "");
  EXPECT_EQ(got->Priority, "");
}

TEST(HandoffDecisionJSON, KeysInOrder) {
  EXPECT_EQ(domain::json::Encode(Decision{true, "refund", "P1"}),
            R"({"should_handoff":true,"reason":"refund","priority":"P1"})");
  // The zero decision still writes its three keys, with empty strings instead of leaving them out.
  EXPECT_EQ(domain::json::Encode(Decision{}),
            R"({"should_handoff":false,"reason":"","priority":""})");
}

}  // namespace
}  // namespace tolvane::service::handoff
