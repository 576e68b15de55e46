/*
 * Checks how contexts end, by deadline or by cancellation, and that watches are told once. The
 * deadline tests advance a simulated clock by hand, so they can stop exactly on a boundary without
 * sleeping. The last test uses real threads instead, making, dropping and firing watches of one
 * context at the same time.
 */
#include "internal/domain/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::domain {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DummyScope final : public Scope {};

TEST(Context, DeadlinesAreMeasuredOnTheContextsClock) {
  base::SimulatedClock clock;
  const Context root(clock);
  EXPECT_FALSE(root.Remaining());
  const Context ctx = root.WithTimeout(milliseconds(300));
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + milliseconds(300));
  // A later deadline derived from it does not extend it; an earlier one wins.
  const Context later = ctx.WithTimeout(seconds(10));
  // Counted from the start, ctx ends at 300 ms, later also at 300 ms because its own 10 s loses to
  // the inherited deadline, and earlier at 100 ms.
  const Context earlier = ctx.WithTimeout(milliseconds(100));
  EXPECT_EQ(later.Deadline(), ctx.Deadline());

  clock.Advance(milliseconds(100));
  ASSERT_TRUE(earlier.Err());
  EXPECT_TRUE(earlier.Err()->Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(earlier.Err()->Text(), "context deadline exceeded");
  EXPECT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Remaining(), milliseconds(200));

  // 100 + 199 = 299 ms, one short of the deadline. The next step lands on 300 exactly, which
  // already counts as ended because Err compares with >=.
  clock.Advance(milliseconds(199));
  EXPECT_FALSE(ctx.Err());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(later.Done());
  EXPECT_EQ(ctx.Remaining(), milliseconds(0));
  clock.Advance(seconds(1));
  EXPECT_EQ(ctx.Remaining(), milliseconds(0)) << "never negative";
}

TEST(Context, CancellationReachesEveryDerivedContextAndNoOther) {
  const Context root = Context().WithCancel();
  const Context child = root.WithCancel();
  // WithTimeout adds no cancellation state, it shares child's, so grandchild's own state is
  // registered directly under child's.
  const Context grandchild = child.WithTimeout(seconds(60)).WithCancel();
  const Context sibling = root.WithCancel();

  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done()) << "a derived context's cancel does not reach up";

  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  // The context in the middle is a temporary, gone after this statement. Its state survives only
  // through the parent pointer of the last one, and without that root's cancel would stop at an
  // expired entry.
  const Context other_grandchild = sibling.WithCancel().WithCancel();
  const Context copy = root;
  copy.Cancel();
  for (const Context* c : {&root, &sibling, &other_grandchild}) {
    ASSERT_TRUE(c->Err());
    EXPECT_TRUE(c->Err()->Is(ErrorCode::kCanceled));
    EXPECT_EQ(c->Err()->Text(), "context canceled");
  }
  EXPECT_TRUE(root.WithCancel().Done()) << "derived from an ended context";
  Context().Cancel();  // no cancellation of its own: nothing to end
  EXPECT_FALSE(Context().Done());
}

TEST(Context, WithoutCancelOutlivesTheRequestButKeepsItsClockAndUnitOfWork) {
  base::SimulatedClock clock;
  const Context request =
      Context(clock).WithTimeout(seconds(1)).WithCancel().WithScope(std::make_shared<DummyScope>());
  const Context detached = request.WithoutCancel();
  // Due 5 s after the start. The request is cancelled at once and its own deadline passes at 1 s,
  // yet bounded is live at 2 s and ends at 2 + 3 = 5 s.
  const Context bounded = detached.WithTimeout(seconds(5));
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(detached.CurrentScope(), request.CurrentScope());

  request.Cancel();
  clock.Advance(seconds(2));
  EXPECT_TRUE(request.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(bounded.Done());
  clock.Advance(seconds(3));
  EXPECT_TRUE(bounded.Done()) << "its own deadline, on the request's clock";

  const Context cancellable = detached.WithCancel();
  cancellable.Cancel();
  EXPECT_TRUE(cancellable.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(ContextWatch, FiresOnceWhenTheContextEnds) {
  struct Case {
    const char* name;
    bool deadline;  // ends by its deadline, else by a cancel of its parent
  };
  for (const Case& c : {Case{"cancelled parent", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    base::SimulatedClock clock;
    const Context parent = Context(clock).WithCancel();
    // The watch hangs on ctx's own state, a child of parent's, so the cancel case also covers the
    // step from parent to child. In the deadline case the timer is due at 1 + 1 = 2 s.
    const Context ctx = parent.WithTimeout(seconds(2)).WithCancel();
    std::atomic<int> fired{0};
    {
      ContextWatch watch(ctx, [&] { ++fired; });
      clock.Advance(seconds(1));
      EXPECT_EQ(fired.load(), 0);
      if (c.deadline) {
        clock.Advance(seconds(1));
      } else {
        parent.Cancel();
      }
      EXPECT_EQ(fired.load(), 1);
      // The other way of ending adds nothing.
      if (c.deadline) {
        parent.Cancel();
      } else {
        clock.Advance(seconds(1));
      }
      EXPECT_EQ(fired.load(), 1);
    }
    EXPECT_EQ(clock.PendingTimers(), 0u) << "the deadline timer went with the watch";
  }
}

TEST(ContextWatch, AGoneWatchIsNotCalledAndOthersStillAre) {
  base::SimulatedClock clock;
  const Context ctx = Context(clock).WithTimeout(seconds(1)).WithCancel();
  std::atomic<int> kept{0}, gone{0};
  ContextWatch stays(ctx, [&] { ++kept; });
  {
    ContextWatch leaves(ctx, [&] { ++gone; });
  }
  ctx.Cancel();
  // Goes past the 1 s deadline after the cancel, so a second call of stays, or a timer left over
  // from leaves, would show in the counts.
  clock.Advance(seconds(2));
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(gone.load(), 0);

  // A context that cannot end is watched for nothing.
  std::atomic<int> never{0};
  ContextWatch idle(Context(clock), [&] { ++never; });
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(never.load(), 0);
}

TEST(ContextConcurrency, WatchesComingAndGoingOnManyThreadsAreAllTold) {
  constexpr int kThreads = 8;
  const Context request = Context().WithCancel();
  const Context ctx = request.WithCancel();
  std::atomic<int> watching{0}, told{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Watches made and dropped while others are made, dropped and called.
      for (int i = 0; i < 200; ++i) ContextWatch churn(ctx, [] {});
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
      // Declared after mu, cv and woken, so it is destroyed before them and its callback cannot
      // touch them once they are gone.
      ContextWatch watch(ctx, [&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_one();
      });
      // Counted only once the watch is linked, so the cancel below, which waits for all eight,
      // must find each of them, while the second churn may still be running.
      ++watching;
      for (int i = 0; i < 200; ++i) ContextWatch churn(ctx, [] {});
      // Declared after watch, so mu is released before the watch's destructor, which may wait for
      // a callback that needs mu. If the callback ran earlier, woken is already true and the wait
      // returns at once.
      std::unique_lock lock(mu);
      // The bound only keeps a fault from hanging the run.
      if (cv.wait_for(lock, seconds(30), [&] { return woken; })) ++told;
    });
  }
  while (watching.load() < kThreads) std::this_thread::yield();
  request.Cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(told.load(), kThreads);
}

}  // namespace
}  // namespace tolvane::domain
