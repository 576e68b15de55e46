#include "internal/store/memory/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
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

// The open ids of "c" stored in `store`, found by id.
std::set<std::string> storedUsers(SessionStore& store, const std::vector<std::string>& candidates) {
  std::set<std::string> kept;
  for (const auto& u : candidates) {
    if (store.GetByID({}, "c:" + u).has_value()) kept.insert(u);
  }
  return kept;
}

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
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "idle");
  EXPECT_EQ(stored->TurnCount, 0);
  EXPECT_TRUE(stored->Context.empty());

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
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->Context.size(), 1u);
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
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UserID, "acct-1");
  EXPECT_EQ(got->TurnCount, 5);
  EXPECT_EQ(got->LastMessageAt, kT1);
  ASSERT_EQ(got->Context.size(), 2u);
  EXPECT_EQ(got->Context[1].Direction, "assistant");

  // An older turn count still replaces the stored one: the last save wins.
  s.TurnCount = 2;
  s.Context.clear();
  ASSERT_TRUE(store.Save({}, s).has_value());
  got = store.GetByID({}, "c9:u9");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TurnCount, 2);
  EXPECT_TRUE(got->Context.empty());
}

TEST(SessionStore, TheWindowComesBackAsSavedEntryByEntry) {
  SessionStore store;
  Session s;
  s.ID = "c8:u8";
  s.Channel = "c8";
  s.OpenID = "u8";
  s.Status = "processing";
  const auto zoned = domain::Instant::FromUnix(1766223000, 987654321, 8 * 3600);
  s.Context = {
      {"user", std::string(200, 'x') + "退款", zoned},  // a length past one byte
      {"assistant", "", kT0},
      {"", std::string("nul\0byte", 8), domain::Instant{}},
      {"system", std::string(20000, 'y'), kT1},
  };
  ASSERT_TRUE(store.Save({}, s).has_value());

  for (int read = 0; read < 2; ++read) {  // by id, then as the pipeline reads it
    auto got = read == 0 ? store.GetByID({}, "c8:u8").value()
                         : store.GetOrCreate({}, "c8", "u8", kT1).value();
    SCOPED_TRACE(read);
    EXPECT_EQ(got.Status, "processing");
    ASSERT_EQ(got.Context.size(), s.Context.size());
    for (size_t i = 0; i < s.Context.size(); ++i) {
      EXPECT_EQ(got.Context[i].Direction, s.Context[i].Direction) << i;
      EXPECT_EQ(got.Context[i].Content, s.Context[i].Content) << i;
      EXPECT_EQ(got.Context[i].Timestamp, s.Context[i].Timestamp) << i;
      EXPECT_EQ(got.Context[i].Timestamp.OffsetSeconds(), s.Context[i].Timestamp.OffsetSeconds())
          << i;
    }
  }
}

// A thread reuses the room of the window it saved last for its next copy:
// what comes back is still exactly what was saved, whichever session it was
// and whether it has more or fewer entries than the one saved before.
TEST(SessionStore, CopiesAfterSavesOfOtherWindowsHoldOnlyTheirOwnEntries) {
  SessionStore store;
  const auto window = [](std::string_view tag, size_t n) {
    std::vector<MessageContext> w;
    for (size_t i = 0; i < n; ++i) {
      w.push_back({i % 2 == 0 ? "user" : "assistant",
                   std::string(tag) + std::to_string(i) + std::string(40 * (i + 1), '.'), kT0});
    }
    return w;
  };
  const std::pair<std::string_view, size_t> kSessions[] = {{"a", 6}, {"b", 2}, {"c", 6}, {"d", 1}};
  for (const auto& [tag, n] : kSessions) {
    Session s;
    s.ID = "c:" + std::string(tag);
    s.Channel = "c";
    s.OpenID = std::string(tag);
    s.Context = window(tag, n);
    ASSERT_TRUE(store.Save({}, s).has_value());
  }
  for (int round = 0; round < 3; ++round) {
    for (const auto& [tag, n] : kSessions) {
      SCOPED_TRACE(std::string(tag) + " in round " + std::to_string(round));
      auto got = store.GetOrCreate({}, "c", std::string(tag), kT1);
      ASSERT_TRUE(got.has_value());
      const auto want = window(tag, n);
      ASSERT_EQ(got->Context.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got->Context[i].Direction, want[i].Direction) << i;
        EXPECT_EQ(got->Context[i].Content, want[i].Content) << i;
      }
      ASSERT_TRUE(store.Save({}, std::move(*got)).has_value());
    }
  }
}

TEST(SessionStore, GetByIDOfUnknownIDFails) {
  SessionStore store;
  auto got = store.GetByID({}, "c1:nobody");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "session not found: c1:nobody");
  EXPECT_TRUE(got.error().Is(domain::ErrorCode::kNotFound));
}

TEST(SessionStoreLimits, PastTheCapTheSessionIdleTheLongestGoes) {
  enum Op { kGet, kSave, kRead };
  struct Step {
    Op op;
    const char* user;
    std::set<std::string> want;  // users stored after the step
  };
  const Step steps[] = {
      {kGet, "u1", {"u1"}},
      {kGet, "u2", {"u1", "u2"}},
      {kGet, "u3", {"u2", "u3"}},   // u1 is the oldest
      {kGet, "u2", {"u2", "u3"}},   // a returning user is active again ...
      {kGet, "u4", {"u2", "u4"}},   // ... so u3 goes
      {kSave, "u2", {"u2", "u4"}},  // a save is activity too
      {kRead, "u4", {"u2", "u4"}},  // a read is not
      {kGet, "u5", {"u2", "u5"}},
      {kSave, "u6", {"u5", "u6"}},  // saving an absent session stores it
  };
  Limits limits;
  limits.MaxSessions = 2;
  SessionStore store(limits);
  const std::vector<std::string> users = {"u1", "u2", "u3", "u4", "u5", "u6"};
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.op << " " << s.user);
    switch (s.op) {
      case kGet:
        ASSERT_TRUE(store.GetOrCreate({}, "c", s.user, kT0).has_value());
        break;
      case kSave: {
        Session sess;
        sess.ID = std::string("c:") + s.user;
        sess.Channel = "c";
        sess.OpenID = s.user;
        ASSERT_TRUE(store.Save({}, sess).has_value());
        break;
      }
      case kRead:
        ASSERT_TRUE(store.GetByID({}, std::string("c:") + s.user).has_value());
        break;
    }
    EXPECT_EQ(storedUsers(store, users), s.want);
    EXPECT_EQ(store.Size(), s.want.size());
  }
}

TEST(SessionStoreLimits, ADroppedUsersNextMessageOpensANewSession) {
  Limits limits;
  limits.MaxSessions = 1;
  SessionStore store(limits);
  auto first = store.GetOrCreate({}, "c", "u1", kT0);
  ASSERT_TRUE(first.has_value());
  first->TurnCount = 5;
  first->Status = "handoff";
  first->Context.push_back({"user", "hi", kT0});
  ASSERT_TRUE(store.Save({}, *first).has_value());
  ASSERT_TRUE(store.GetOrCreate({}, "c", "u2", kT0).has_value());

  auto again = store.GetOrCreate({}, "c", "u1", kT1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, "c:u1");
  EXPECT_EQ(again->TurnCount, 0);
  EXPECT_EQ(again->Status, "idle");
  EXPECT_EQ(again->LastMessageAt, kT1);
  EXPECT_TRUE(again->Context.empty());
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

// Rounds of concurrent first messages of one new user into a full store: each
// round's creation also drops an older session, and still every caller of the
// round gets the one session that the first of them made.
TEST(SessionStoreConcurrency, OneSessionPerNewPairWhileTheFullStoreDrops) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  Limits limits;
  limits.MaxSessions = 4;
  SessionStore store(limits);
  std::vector<std::vector<Session>> got(kRounds, std::vector<Session>(kThreads));
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        auto s = store.GetOrCreate({}, "c", "u" + std::to_string(r),
                                   Instant::FromUnix(1767225600 + r * kThreads + i, 0));
        if (s) got[r][i] = *s;
        if (s && i == 0) {
          s->TurnCount = 1;
          (void)store.Save({}, *s);  // saves race with the other callers' creations
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(r);
    std::set<int64_t> created_at;
    for (const auto& s : got[r]) {
      EXPECT_EQ(s.ID, "c:u" + std::to_string(r));
      created_at.insert(s.LastMessageAt.UnixSeconds());
    }
    EXPECT_EQ(created_at.size(), 1u);
  }
  EXPECT_EQ(store.Size(), 4u);
}

// Many users over every shard of a bounded store at once: no shard ever holds
// more than its part, and once all are full the store holds exactly its cap.
TEST(SessionStoreConcurrency, MixedTrafficKeepsEveryShardWithinItsPart) {
  constexpr int kThreads = 8;
  constexpr int kUsersPerThread = 6000;
  Limits limits;
  limits.MaxSessions = 64 * 256;
  SessionStore store(limits);
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kUsersPerThread; ++n) {
        const std::string user = std::to_string(i) + "-" + std::to_string(n);
        auto s = store.GetOrCreate({}, "c", user, kT0);
        if (!s || s->ID != "c:" + user) {
          failures.fetch_add(1);
          continue;
        }
        s->TurnCount++;
        if (!store.Save({}, *s)) failures.fetch_add(1);
        // An earlier user of this thread, likely dropped by now; a miss is fine.
        (void)store.GetByID({}, "c:" + std::to_string(i) + "-" + std::to_string(n / 2));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.Size(), limits.MaxSessions);
}

}  // namespace
}  // namespace tolvane::store::memory

namespace tolvane::store::memory {
namespace {

TEST(SessionStoreConversation, IsTheSavedContextWindow) {
  SessionStore store;
  auto s = store.GetOrCreate({}, "web", "u1", kT0);
  ASSERT_TRUE(s);
  s->Status = "handoff";
  s->TurnCount = 2;
  s->LastMessageAt = kT1;
  s->Context = {{"user", "你好", kT0}, {"assistant", "<b>hi</b>", kT1}, {"user", "退款", kT1}};
  const auto window = s->Context;
  ASSERT_TRUE(store.Save({}, *s));

  auto c = store.GetConversation({}, "web:u1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Record.ID, "web:u1");
  EXPECT_EQ(c->Record.Status, "handoff");
  EXPECT_EQ(c->Record.TurnCount, 2);
  EXPECT_EQ(c->Record.LastMessageAt, kT1);
  EXPECT_TRUE(c->Record.Context.empty());
  ASSERT_EQ(c->Messages.size(), window.size());
  for (size_t i = 0; i < window.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->Messages[i].Direction, window[i].Direction);
    EXPECT_EQ(c->Messages[i].Content, window[i].Content);
    EXPECT_EQ(c->Messages[i].Timestamp, window[i].Timestamp);
  }

  auto missing = store.GetConversation({}, "web:nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), domain::ErrorKind::kNotFound);
}

}  // namespace
}  // namespace tolvane::store::memory
