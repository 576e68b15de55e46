#include "internal/base/sched.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace tolvane::base {
namespace {

using std::chrono::microseconds;

struct Outcome {
  bool requested = false;
  int policy = -1;
  int nice = 0;
  microseconds before{0};
  microseconds after{0};
};

// Runs the request on a thread of its own, first put under `policy` at
// `nice`, so the test process's threads keep their scheduling.
Outcome requestOnThread(int policy, int nice) {
  Outcome out;
  std::thread([&] {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    sched_param param{};
    ASSERT_EQ(sched_setscheduler(0, policy, &param), 0);
    ASSERT_EQ(setpriority(PRIO_PROCESS, tid, nice), 0);
    out.before = CurrentSlice();
    out.requested = RequestShortSlice(kServingSlice);
    out.policy = sched_getscheduler(0);
    errno = 0;
    out.nice = getpriority(PRIO_PROCESS, tid);
    out.after = CurrentSlice();
  }).join();
  return out;
}

TEST(SchedTest, ShortSliceChangesOnlyDefaultPolicyThreadsAndKeepsTheirSettings) {
  struct Case {
    const char* name;
    int policy;
    int nice;
    bool changed;
  } cases[] = {
      {"default policy", SCHED_OTHER, 0, true},
      {"default policy, niced", SCHED_OTHER, 5, true},
      {"default policy, reset on fork", SCHED_OTHER | SCHED_RESET_ON_FORK, 0, true},
      {"batch", SCHED_BATCH, 0, false},
      {"idle", SCHED_IDLE, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = requestOnThread(c.policy, c.nice);
    EXPECT_EQ(out.requested, c.changed);
    EXPECT_EQ(out.policy, c.policy);
    EXPECT_EQ(out.nice, c.nice);
    if (c.changed && out.before.count() != 0) {
      // A kernel that reports slices reports the one asked for.
      EXPECT_EQ(out.after, kServingSlice);
    }
  }
}

}  // namespace
}  // namespace tolvane::base
