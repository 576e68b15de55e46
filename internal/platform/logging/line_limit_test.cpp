// The bound on lines per kind and second: lines over it are left out and
// counted, the next line written reports the count, each kind has its own
// bound, and a new second opens a new count. Time is moved by hand.
#include "internal/platform/logging/line_limit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvane::platform::logging {
namespace {

using namespace std::chrono_literals;

TEST(LineLimit, LeavesOutLinesOverTheBoundAndReportsThemWithTheNext) {
  base::SimulatedClock clock;
  // Start just after a second begins, so that the steps below stay within it.
  const auto into = clock.Now().time_since_epoch() % 1s;
  clock.Advance(1s - into + 1ms);
  LineLimit limit(2, 3, clock);

  struct Step {
    std::chrono::milliseconds advance;
    size_t kind;
    bool allowed;
    uint64_t left_out;  // reported when allowed
  };
  const Step steps[] = {
      {0ms, 0, true, 0},  {0ms, 0, true, 0},   {0ms, 0, true, 0},
      {0ms, 0, false, 0}, {10ms, 0, false, 0}, {10ms, 1, true, 0},  // the other kind is free
      {1s, 0, true, 2},   {0ms, 0, true, 0},                        // a new second
      {0ms, 7, false, 0},                                           // no such kind
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    clock.Advance(s.advance);
    uint64_t left_out = 99;
    EXPECT_EQ(limit.Allow(s.kind, left_out), s.allowed);
    if (s.allowed) {
      EXPECT_EQ(left_out, s.left_out);
    }
  }
}

}  // namespace
}  // namespace tolvane::platform::logging
