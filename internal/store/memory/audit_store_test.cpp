#include "internal/store/memory/audit_store.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::store::memory {
namespace {

using domain::Instant;

const Instant kT0 = Instant::FromUnix(1767225600, 250'000'000, 8 * 3600);

TEST(AuditStore, AddKeepsOrderAndFillsOnlyAMissingTime) {
  AuditStore store;
  domain::audit::Event stamped;
  stamped.ID = "a-1";
  stamped.CreatedAt = kT0;
  domain::audit::Event unstamped;
  unstamped.ID = "a-2";

  const Instant before = domain::SystemNow();
  ASSERT_TRUE(store.Add({}, stamped).has_value());
  ASSERT_TRUE(store.Add({}, unstamped).has_value());
  const Instant after = domain::SystemNow();

  const auto events = store.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, "a-1");
  EXPECT_EQ(events[0].CreatedAt, kT0);
  EXPECT_EQ(events[1].ID, "a-2");
  EXPECT_GE(events[1].CreatedAt, before);
  EXPECT_LE(events[1].CreatedAt, after);
  EXPECT_TRUE(unstamped.CreatedAt.IsZero());  // the caller's record is untouched
}

TEST(AuditStoreLimits, KeepsTheMostRecentEventsOldestFirst) {
  struct Case {
    size_t cap;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {"a1", "a2", "a3", "a4", "a5"}},
      {1, {"a5"}},
      {3, {"a3", "a4", "a5"}},
      {5, {"a1", "a2", "a3", "a4", "a5"}},
      {8, {"a1", "a2", "a3", "a4", "a5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap);
    Limits limits;
    limits.MaxAuditEvents = c.cap;
    AuditStore store(limits);
    for (int i = 1; i <= 5; ++i) {
      domain::audit::Event e;
      e.ID = "a" + std::to_string(i);
      ASSERT_TRUE(store.Add({}, e).has_value());
    }
    std::vector<std::string> ids;
    for (const auto& e : store.Events()) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(store.Size(), c.want.size());
  }
}

// A bound large enough for several shards: the bound holds exactly, the
// events come back oldest first, and what is dropped is the oldest but for
// the few a shard may keep past the others.
TEST(AuditStoreLimits, ALargeBoundKeepsTheNewestInOrder) {
  constexpr int kCap = 1000;
  constexpr int kAdded = 5000;
  constexpr int kSlack = 16;  // at most one event per shard out of place
  Limits limits;
  limits.MaxAuditEvents = kCap;
  AuditStore store(limits);
  for (int i = 0; i < kAdded; ++i) {
    domain::audit::Event e;
    e.ID = std::to_string(i);
    e.CreatedAt = kT0;
    ASSERT_TRUE(store.Add({}, e).has_value());
  }
  EXPECT_EQ(store.Size(), size_t{kCap});
  const auto events = store.Events();
  ASSERT_EQ(events.size(), size_t{kCap});
  std::set<int> kept;
  int last = -1;
  for (const auto& e : events) {
    const int id = std::stoi(e.ID);
    EXPECT_GT(id, last);
    last = id;
    EXPECT_GE(id, kAdded - kCap - kSlack);
    kept.insert(id);
  }
  for (int id = kAdded - kCap + kSlack; id < kAdded; ++id) EXPECT_TRUE(kept.contains(id)) << id;
}

// `writers` threads add `events` events each to `store` at once; an event's
// ActorID names its writer and its ID is the writer's count so far.
void addFromWriters(AuditStore& store, int writers, int events) {
  std::latch start(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < events; ++n) {
        domain::audit::Event e;
        e.ActorID = std::to_string(i);
        e.ID = std::to_string(n);
        e.CreatedAt = kT0;
        (void)store.Add({}, e);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Writers adding at once to a bounded trail: what is kept is, for every
// writer, an unbroken run of its newest events in the order it added them.
TEST(AuditStoreConcurrency, KeepsTheNewestOfEveryWriterInOrder) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 1000;
  Limits limits;
  limits.MaxAuditEvents = 100;
  AuditStore store(limits);
  addFromWriters(store, kThreads, kEvents);
  const auto events = store.Events();
  ASSERT_EQ(events.size(), 100u);
  std::map<std::string, std::vector<int>> by_writer;
  for (const auto& e : events) by_writer[e.ActorID].push_back(std::stoi(e.ID));
  for (const auto& [writer, seqs] : by_writer) {
    SCOPED_TRACE(writer);
    for (size_t k = 0; k < seqs.size(); ++k) {
      EXPECT_EQ(seqs[k], kEvents - static_cast<int>(seqs.size()) + static_cast<int>(k));
    }
  }
}

// The same over a bound of several shards: the bound holds, and every
// writer's events come back in the order it added them.
TEST(AuditStoreConcurrency, ShardedTrailKeepsTheBoundAndEachWritersOrder) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 2000;
  constexpr size_t kCap = 4096;
  Limits limits;
  limits.MaxAuditEvents = kCap;
  AuditStore store(limits);
  addFromWriters(store, kThreads, kEvents);
  EXPECT_EQ(store.Size(), kCap);
  const auto events = store.Events();
  ASSERT_EQ(events.size(), kCap);
  std::map<std::string, int> last;
  for (const auto& e : events) {
    const int n = std::stoi(e.ID);
    auto [it, first] = last.try_emplace(e.ActorID, n);
    if (!first) {
      EXPECT_GT(n, it->second) << "writer " << e.ActorID;
      it->second = n;
    }
  }
}

}  // namespace
}  // namespace tolvane::store::memory
