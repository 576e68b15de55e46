#include "internal/store/memory/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::store::memory {
namespace {

using domain::Instant;
using domain::session::MessageContext;
using domain::session::Session;

const Instant kT0 = Instant::FromUnix(1767225600, 250'000'000, 8 * 3600);
const Instant kT1 = Instant::FromUnix(1767225660, 0);

TEST(SessionStore, GetOrCreateOpensOneIdleSessionPerPair) {
  SessionStore store;
  auto first = store.GetOrCreate({}, "c1", "u1", kT0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ID, "c1:u1");
  EXPECT_EQ(first->Channel, "c1");
  EXPECT_EQ(first->OpenID, "u1");
  EXPECT_EQ(first->UserID, "");
  EXPECT_EQ(first->Status, "idle");
  EXPECT_EQ(first->TurnCount, 0);
  EXPECT_EQ(first->LastMessageAt, kT0);
  EXPECT_TRUE(first->Context.empty());

  // A later call neither recreates nor restamps it, whatever its status.
  first->Status = "handoff";
  first->TurnCount = 3;
  ASSERT_TRUE(store.Save({}, *first).has_value());
  auto again = store.GetOrCreate({}, "c1", "u1", kT1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, "c1:u1");
  EXPECT_EQ(again->Status, "handoff");
  EXPECT_EQ(again->TurnCount, 3);
  EXPECT_EQ(again->LastMessageAt, kT0);

  auto other = store.GetOrCreate({}, "c2", "u1", kT1);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->ID, "c2:u1");
  EXPECT_EQ(other->TurnCount, 0);
}

TEST(SessionStore, KeyJoinsChannelAndOpenIDWithoutEscaping) {
  SessionStore store;
  auto a = store.GetOrCreate({}, "x:y", "z", kT0);
  ASSERT_TRUE(a.has_value());
  a->TurnCount = 7;
  ASSERT_TRUE(store.Save({}, *a).has_value());
  auto b = store.GetOrCreate({}, "x", "y:z", kT1);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ID, "x:y:z");
  EXPECT_EQ(b->TurnCount, 7);
}

TEST(SessionStore, RecordsCrossTheBoundaryAsCopies) {
  SessionStore store;
  auto got = store.GetOrCreate({}, "c1", "u1", kT0);
  ASSERT_TRUE(got.has_value());

  // Changing a returned copy changes nothing stored.
  got->Status = "handoff";
  got->TurnCount = 1;
  got->Context.push_back({"user", "hi", kT0});
  auto stored = store.GetByID({}, "c1:u1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->Status, "idle");
  EXPECT_EQ((*stored)->TurnCount, 0);
  EXPECT_TRUE((*stored)->Context.empty());

  // Changing the caller's record after Save changes nothing stored either.
  ASSERT_TRUE(store.Save({}, *got).has_value());
  got->Context[0].Content = "changed";
  got->Context.push_back({"assistant", "hello", kT1});
  got->TurnCount = 99;
  auto saved = store.GetOrCreate({}, "c1", "u1", kT1);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->TurnCount, 1);
  ASSERT_EQ(saved->Context.size(), 1u);
  EXPECT_EQ(saved->Context[0].Content, "hi");

  // Nor does changing one read's context reach another read.
  saved->Context.clear();
  auto reread = store.GetByID({}, "c1:u1");
  ASSERT_TRUE(reread.has_value() && reread->has_value());
  EXPECT_EQ((*reread)->Context.size(), 1u);
}

TEST(SessionStore, SaveReplacesOrAddsWholeRecordByID) {
  SessionStore store;
  Session s;
  s.ID = "c9:u9";
  s.Channel = "c9";
  s.OpenID = "u9";
  s.UserID = "acct-1";
  s.Status = "idle";
  s.TurnCount = 5;
  s.LastMessageAt = kT1;
  s.Context = {{"user", "a", kT0}, {"assistant", "b", kT1}};
  ASSERT_TRUE(store.Save({}, s).has_value());  // no existence check

  auto got = store.GetByID({}, "c9:u9");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->UserID, "acct-1");
  EXPECT_EQ((*got)->TurnCount, 5);
  EXPECT_EQ((*got)->LastMessageAt, kT1);
  ASSERT_EQ((*got)->Context.size(), 2u);
  EXPECT_EQ((*got)->Context[1].Direction, "assistant");

  // An older turn count still replaces the stored one: the last save wins.
  s.TurnCount = 2;
  s.Context.clear();
  ASSERT_TRUE(store.Save({}, s).has_value());
  got = store.GetByID({}, "c9:u9");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->TurnCount, 2);
  EXPECT_TRUE((*got)->Context.empty());
}

TEST(SessionStore, GetByIDOfUnknownIDFails) {
  SessionStore store;
  auto got = store.GetByID({}, "c1:nobody");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "session not found: c1:nobody");
  EXPECT_TRUE(got.error().Is(domain::ErrorCode::kNotFound));
}

TEST(DedupStore, RecordsEachChannelMessageOnce) {
  DedupStore store;
  struct Step {
    const char* channel;
    const char* message_id;
    const char* session_id;
    bool want;
  };
  const Step steps[] = {
      {"c1", "m1", "c1:u1", true},
      {"c1", "m1", "c1:u1", false},
      {"c1", "m1", "c1:u2", false},  // another session id does not make it new
      {"c2", "m1", "c2:u1", true},   // the same id on another channel is new
      {"c1", "m2", "c1:u1", true},
      // Both form the key "c1:m:1": channel and id are joined without escaping.
      {"c1:m", "1", "x", true},
      {"c1", "m:1", "x", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.channel << " " << s.message_id << " " << s.session_id);
    auto got = store.TryRecord({}, s.channel, s.message_id, s.session_id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, s.want);
  }
}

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

TEST(SessionStoreConcurrency, ConcurrentGetOrCreateOfNewPairMakesOneSession) {
  SessionStore store;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<Session> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Every caller offers its own creation time; only the creator's sticks.
      auto s = store.GetOrCreate({}, "c1", "u1", Instant::FromUnix(1767225600 + i, 0));
      if (s) got[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> created_at;
  for (const auto& s : got) {
    EXPECT_EQ(s.ID, "c1:u1");
    created_at.insert(s.LastMessageAt.UnixSeconds());
  }
  EXPECT_EQ(created_at.size(), 1u);
}

TEST(DedupStoreConcurrency, ExactlyOneConcurrentTryRecordWins) {
  DedupStore store;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto got = store.TryRecord({}, "c1", "m1", "s" + std::to_string(i));
      if (got && *got) wins.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace tolvane::store::memory
