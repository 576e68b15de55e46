#include "internal/store/memory/audit_store.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/store/memory/packed_event.h"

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

// A payload built in memory of the caller's own (a request's scratch, say)
// is kept whole after that memory is overwritten and gone.
TEST(AuditStore, KeepsAPayloadWhoseMemoryTheCallerTakesBack) {
  AuditStore store;
  {
    alignas(std::max_align_t) unsigned char scratch[4096];
    {
      boost::json::monotonic_resource memory(scratch, sizeof scratch);
      domain::audit::Event e;
      e.ID = "a-1";
      e.CreatedAt = kT0;
      e.Payload = domain::json::JsonMap(boost::json::storage_ptr(&memory));
      (*e.Payload)["content"] = "a text long enough to be stored apart from its string";
      (*e.Payload)["turn"] = 3;
      ASSERT_TRUE(store.Add({}, std::move(e)).has_value());
    }
    std::memset(scratch, 0xA5, sizeof scratch);
  }
  const auto events = store.Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].Payload.has_value());
  EXPECT_EQ(
      *events[0].Payload,
      (domain::json::JsonMap{{"content", "a text long enough to be stored apart from its string"},
                             {"turn", 3}}));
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

// An event whose ID is `id` and which counts `bytes` against the byte bound,
// padded to that with its actor.
domain::audit::Event sizedEvent(std::string id, size_t bytes) {
  domain::audit::Event e;
  e.ID = std::move(id);
  e.CreatedAt = kT0;
  const auto counted = [&] { return PackedEvent(e).size() + AuditStore::kEventOverheadBytes; };
  if (counted() < bytes) e.ActorID.assign(bytes - counted(), 'x');
  while (counted() > bytes && !e.ActorID.empty()) e.ActorID.pop_back();  // a longer length
  EXPECT_EQ(PackedEvent(e).size() + AuditStore::kEventOverheadBytes, bytes) << e.ID;
  return e;
}

// One shard under a byte bound of six small events, with and without a bound
// of four events: the oldest events go first until the new one fits, events
// dropped in a full ring leave places that later events take, and an event
// larger than the whole bound is kept alone until the next one.
TEST(AuditStoreLimits, TheByteBoundDropsTheOldestFirst) {
  constexpr size_t kSmall = 128;
  struct Step {
    const char* id;
    size_t units;  // of kSmall bytes
    std::vector<std::string> want;
  };
  struct Case {
    const char* name;
    size_t max_events;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"bytes and events",
       4,
       {
           {"s1", 1, {"s1"}},
           {"s2", 1, {"s1", "s2"}},
           {"s3", 1, {"s1", "s2", "s3"}},
           {"s4", 1, {"s1", "s2", "s3", "s4"}},
           {"s5", 1, {"s2", "s3", "s4", "s5"}},  // the event bound
           {"b1", 3, {"s3", "s4", "s5", "b1"}},  // the byte bound
           {"s6", 1, {"s4", "s5", "b1", "s6"}},
           {"b2", 3, {"s6", "b2"}},  // three go for one
           {"s7", 1, {"s6", "b2", "s7"}},
           {"s8", 1, {"s6", "b2", "s7", "s8"}},
           {"s9", 1, {"b2", "s7", "s8", "s9"}},
           {"s10", 1, {"s7", "s8", "s9", "s10"}},
           {"s11", 1, {"s8", "s9", "s10", "s11"}},  // the event bound again
           {"h1", 10, {"h1"}},
           {"s12", 1, {"s12"}},
       }},
      {"bytes alone",
       0,
       {
           {"s1", 1, {"s1"}},
           {"s2", 1, {"s1", "s2"}},
           {"s3", 1, {"s1", "s2", "s3"}},
           {"s4", 1, {"s1", "s2", "s3", "s4"}},
           {"s5", 1, {"s1", "s2", "s3", "s4", "s5"}},
           {"b1", 3, {"s3", "s4", "s5", "b1"}},
           {"s6", 1, {"s4", "s5", "b1", "s6"}},
           {"b2", 3, {"s6", "b2"}},
           {"s7", 1, {"s6", "b2", "s7"}},
           {"s8", 1, {"s6", "b2", "s7", "s8"}},
           {"s9", 1, {"b2", "s7", "s8", "s9"}},
           {"s10", 1, {"s7", "s8", "s9", "s10"}},
           {"s11", 1, {"s7", "s8", "s9", "s10", "s11"}},
           {"h1", 10, {"h1"}},
           {"s12", 1, {"s12"}},
       }},
  };
  for (const auto& c : cases) {
    Limits limits;
    limits.MaxAuditEvents = c.max_events;
    limits.MaxAuditBytes = 6 * kSmall;
    AuditStore store(limits);
    std::map<std::string, size_t> units;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(testing::Message() << c.name << ", after " << step.id);
      units[step.id] = step.units;
      ASSERT_TRUE(store.Add({}, sizedEvent(step.id, step.units * kSmall)).has_value());
      std::vector<std::string> ids;
      for (const auto& e : store.Events()) ids.push_back(e.ID);
      EXPECT_EQ(ids, step.want);
      EXPECT_EQ(store.Size(), step.want.size());
      size_t want_bytes = 0;
      for (const auto& id : step.want) want_bytes += units[id] * kSmall;
      EXPECT_EQ(store.Bytes(), want_bytes);
    }
  }
}

// Bounds large enough for several shards: each holds, within one event per
// shard for the byte bound; the events come back oldest first, and what is
// dropped is the oldest but for the few a shard may keep past the others.
TEST(AuditStoreLimits, ALargeBoundKeepsTheNewestInOrder) {
  constexpr int kAdded = 30000;
  constexpr size_t kCost = 160;  // every event, its ID of five digits included
  constexpr int kShards = 16;    // at most one event per shard out of place
  struct Case {
    size_t max_events;
    size_t max_bytes;
  };
  const Case cases[] = {
      {10000, 0},
      {0, 1 << 20},
      {20000, 1 << 20},  // the byte bound is the tighter
      {5000, 1 << 20},   // the event bound is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_events << " events, " << c.max_bytes << " bytes");
    Limits limits;
    limits.MaxAuditEvents = c.max_events;
    limits.MaxAuditBytes = c.max_bytes;
    AuditStore store(limits);
    char id[8];
    for (int i = 0; i < kAdded; ++i) {
      std::snprintf(id, sizeof id, "%05d", i);
      ASSERT_TRUE(store.Add({}, sizedEvent(id, kCost)).has_value());
    }
    const size_t kept = store.Size();
    EXPECT_EQ(store.Bytes(), kept * kCost);
    const bool bytes_bind =
        c.max_bytes != 0 && (c.max_events == 0 || c.max_events * kCost > c.max_bytes);
    if (bytes_bind) {
      EXPECT_LE(store.Bytes(), c.max_bytes);
      EXPECT_GT(store.Bytes() + kShards * kCost, c.max_bytes);
    } else {
      EXPECT_EQ(kept, c.max_events);
    }
    const auto events = store.Events();
    ASSERT_EQ(events.size(), kept);
    std::set<int> ids;
    int last = -1;
    for (const auto& e : events) {
      const int n = std::stoi(e.ID);
      EXPECT_GT(n, last);
      last = n;
      EXPECT_GE(n, kAdded - static_cast<int>(kept) - kShards);
      ids.insert(n);
    }
    for (int n = kAdded - static_cast<int>(kept) + kShards; n < kAdded; ++n) {
      EXPECT_TRUE(ids.contains(n)) << n;
    }
  }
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

// The same over bounds of several shards: the bounds hold, and every
// writer's events come back in the order it added them.
TEST(AuditStoreConcurrency, ShardedTrailKeepsTheBoundAndEachWritersOrder) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 2000;
  struct Case {
    size_t max_events;
    size_t max_bytes;
  };
  // The last fills its rings by count with events of three-digit IDs, which
  // the byte bound then drops from the full rings for those of four.
  const Case cases[] = {{4096, 0}, {0, 1 << 20}, {4096, 6 * 64 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_events << " events, " << c.max_bytes << " bytes");
    Limits limits;
    limits.MaxAuditEvents = c.max_events;
    limits.MaxAuditBytes = c.max_bytes;
    AuditStore store(limits);
    addFromWriters(store, kThreads, kEvents);
    if (c.max_bytes == 0) {
      EXPECT_EQ(store.Size(), c.max_events);
    } else {
      EXPECT_LE(store.Bytes(), c.max_bytes);
    }
    const auto events = store.Events();
    ASSERT_EQ(events.size(), store.Size());
    ASSERT_FALSE(events.empty());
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
}

}  // namespace
}  // namespace tolvane::store::memory
