#include "internal/http/pacing.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tolvane::http {
namespace {

// Feeds `windows` windows of answers, each with `per_window` preemptions,
// and returns whether the last answer was deferred.
bool feed(AnswerPacing& p, int64_t& total, int windows, int64_t per_window) {
  bool deferred = false;
  for (int w = 0; w < windows; ++w) {
    total += per_window;
    for (uint32_t i = 0; i < AnswerPacing::kWindow; ++i) {
      deferred = p.Next([&] { return total; });
    }
  }
  return deferred;
}

TEST(AnswerPacingTest, DefersWhilePreemptedOftenWithAGapBeforeItStops) {
  struct Step {
    int64_t per_window;  // preemptions in each window of 256 answers
    bool deferred;
  };
  // 256 answers: on above 12.8 preemptions, off below 1.28.
  const Step steps[] = {
      {0, false}, {2, false}, {13, true},  {130, true}, {12, true},
      {2, true},  {1, false}, {12, false}, {13, true},  {0, false},
  };
  AnswerPacing p;
  int64_t total = 1000;
  feed(p, total, 1, 0);  // the first look only takes the count
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.per_window << " per window");
    EXPECT_EQ(feed(p, total, 2, s.per_window), s.deferred);
  }
}

TEST(AnswerPacingTest, FirstLookAndUnknownCountsChangeNothing) {
  AnswerPacing p;
  // The first window's count is the process's history, not a rate.
  int64_t total = 1'000'000;
  EXPECT_FALSE(feed(p, total, 1, 0));
  EXPECT_TRUE(feed(p, total, 1, 200));
  // A count that cannot be read keeps the last decision.
  int64_t unknown = -1;
  EXPECT_TRUE(feed(p, unknown, 3, 0));
}

TEST(AnswerPacingTest, LooksOncePerWindow) {
  AnswerPacing p;
  int looks = 0;
  for (uint32_t i = 0; i < 3 * AnswerPacing::kWindow; ++i) {
    p.Next([&] {
      ++looks;
      return int64_t{0};
    });
  }
  EXPECT_EQ(looks, 3);
}

}  // namespace
}  // namespace tolvane::http
