/*
 * Exercises the in-memory ticket store through its public calls: the assign, resolve and close
 * workflow, the open listing, the statistics, the paged list and the move history. The tests build
 * their own store, fill it with tickets from makeTicket or listed, act on it, and compare what the
 * store returns with expected values. The random statistics test keeps a second copy of the
 * tickets and recounts it with countOver, so the store's running figures are checked against an
 * independent calculation. Paging tests follow the cursor the way a client does, and one test
 * races threads on a single ticket.
 */
#include "internal/store/memory/ticket_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::store::memory {
namespace {

using domain::Instant;
using domain::ticket::Ticket;

// The three instants are ordered: kEarlier is 100 s after kCreated and kNow is 3600.5 s after it.
// Since they all differ, a check on a time field shows which step wrote it.
const Instant kCreated = Instant::FromUnix(1767225600, 0, 8 * 3600);
const Instant kEarlier = Instant::FromUnix(1767225700, 0);  // a resolution before the move
const Instant kNow = Instant::FromUnix(1767229200, 500'000'000);

// AssignedTo, Resolution and ResolvedAt keep their defaults whatever the status, so a ticket made
// as "resolved" has no resolution time until the test sets one.
Ticket makeTicket(std::string id, std::string status) {
  Ticket t;
  t.ID = std::move(id);
  t.SessionID = "c1:u1";
  t.Priority = "P1";
  t.Status = std::move(status);
  t.HandoffReason = "refund";
  t.ContextSnapshot = domain::json::JsonMap{{"channel", "c1"}};
  t.CreatedAt = kCreated;
  t.UpdatedAt = kCreated;
  return t;
}

// A missing ticket is reported with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The default ticket returned then spares the caller from reading
// an empty result. For a repeated id this gives the first ticket created with it.
Ticket mustGet(TicketStore& store, const std::string& id) {
  auto got = store.GetByID({}, id);
  EXPECT_TRUE(got.has_value()) << id;
  return got.has_value() ? *got : Ticket{};
}

// The random statistics test casts a number from 0 to 2 to this type, so a new enumerator needs a
// wider draw there as well as a case in apply.
enum class Op { kAssign, kResolve, kClose };

// Runs one operation with fixed arguments, so tests can loop over operations. The agent is
// "agent-7" and the resolution "new resolution", values the checks look for afterwards.
domain::Result<> apply(TicketStore& store, Op op, const std::string& id, Instant now = kNow) {
  switch (op) {
    case Op::kAssign:
      return store.Assign({}, id, "agent-7", "actor", "10.0.0.1", now);
    case Op::kResolve:
      return store.Resolve({}, id, "new resolution", "actor", "10.0.0.1", now);
    case Op::kClose:
      return store.Close({}, id, "new resolution", "actor", "10.0.0.1", now);
  }
  // Each enumerator returns from the switch, so this is reached only by a value outside the enum.
  return domain::Ok();
}

// One row of the workflow table: a ticket in status `from` gets `op`, and ends in want_status or
// is refused with want_error.
struct MoveCase {
  std::string_view from;
  Op op;
  std::string_view want_status;  // empty: the move is refused
  std::string_view want_error;
};

// Five statuses by three operations, fifteen rows. Resolve is accepted from each of these
// statuses, and takes a closed ticket back to "resolved"; Assign needs "open"; Close refuses
// "open" and "closed". A new status needs three rows here.
constexpr MoveCase kMoves[] = {
    {"open", Op::kAssign, "assigned", ""},
    {"open", Op::kResolve, "resolved", ""},
    {"open", Op::kClose, "", "ticket not closable"},
    {"assigned", Op::kAssign, "", "ticket not assignable"},
    {"assigned", Op::kResolve, "resolved", ""},
    {"assigned", Op::kClose, "closed", ""},
    {"processing", Op::kAssign, "", "ticket not assignable"},
    {"processing", Op::kResolve, "resolved", ""},
    {"processing", Op::kClose, "closed", ""},
    {"resolved", Op::kAssign, "", "ticket not assignable"},
    {"resolved", Op::kResolve, "resolved", ""},
    {"resolved", Op::kClose, "closed", ""},
    {"closed", Op::kAssign, "", "ticket not assignable"},
    {"closed", Op::kResolve, "resolved", ""},
    {"closed", Op::kClose, "", "ticket not closable"},
};

TEST(TicketStoreWorkflow, EveryStatusByEveryOperation) {
  for (const auto& c : kMoves) {
    SCOPED_TRACE(testing::Message() << c.from << " op=" << static_cast<int>(c.op));
    // A fresh store for each row keeps the shared id "t1" unique; in a common store the look-up
    // would find the first row's ticket.
    TicketStore store;
    Ticket before = makeTicket("t1", std::string(c.from));
    // Resolved and closed tickets carry the resolution of their earlier move.
    const bool was_finished = c.from == "resolved" || c.from == "closed";
    if (was_finished) {
      before.Resolution = "old resolution";
      before.ResolvedAt = kEarlier;
    }
    ASSERT_TRUE(store.Create({}, before).has_value());

    auto res = apply(store, c.op, "t1");
    const Ticket after = mustGet(store, "t1");
    if (c.want_status.empty()) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().Text(), c.want_error);
      EXPECT_TRUE(res.error().Is(domain::ErrorCode::kConflict));
      // A refused move must leave the ticket as it was. UpdatedAt starts at kCreated while the
      // move passed kNow, so a time stamped before the status check would show here.
      EXPECT_EQ(after.Status, before.Status);
      EXPECT_EQ(after.AssignedTo, before.AssignedTo);
      EXPECT_EQ(after.Resolution, before.Resolution);
      EXPECT_EQ(after.ResolvedAt, before.ResolvedAt);
      EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(after.Status, c.want_status);
    EXPECT_EQ(after.UpdatedAt, kNow);
    switch (c.op) {
      case Op::kAssign:
        EXPECT_EQ(after.AssignedTo, "agent-7");
        EXPECT_EQ(after.Resolution, before.Resolution);
        EXPECT_EQ(after.ResolvedAt, before.ResolvedAt);
        break;
      case Op::kResolve:
        // makeTicket sets no agent even for an "assigned" ticket, so an empty value here shows
        // that Resolve does not fill in the acting user as the agent.
        EXPECT_EQ(after.AssignedTo, "");
        EXPECT_EQ(after.Resolution, "new resolution");
        EXPECT_EQ(after.ResolvedAt, kNow);
        break;
      case Op::kClose:
        EXPECT_EQ(after.Resolution, "new resolution");
        // Closing keeps an earlier resolution time and sets a missing one.
        EXPECT_EQ(after.ResolvedAt, was_finished ? kEarlier : kNow);
        break;
    }
    // The workflow never touches what the creator set.
    EXPECT_EQ(after.Priority, "P1");
    EXPECT_EQ(after.HandoffReason, "refund");
    EXPECT_EQ(after.SessionID, "c1:u1");
    EXPECT_EQ(after.CreatedAt, kCreated);
  }
}

// For the workflow an unknown id is a conflict, not a "not found" as in GetByID, and Assign and
// Close word it as they word a wrong status.
TEST(TicketStoreWorkflow, UnknownIDIsRefusedByEveryOperation) {
  TicketStore store;
  ASSERT_TRUE(store.Create({}, makeTicket("t1", "open")).has_value());
  const std::pair<Op, std::string_view> cases[] = {{Op::kAssign, "ticket not assignable"},
                                                   {Op::kResolve, "ticket not resolvable"},
                                                   {Op::kClose, "ticket not closable"}};
  for (const auto& [op, want] : cases) {
    SCOPED_TRACE(want);
    auto res = apply(store, op, "T1");  // ids compare case-sensitively
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), want);
    EXPECT_TRUE(res.error().Is(domain::ErrorCode::kConflict));
  }
  EXPECT_EQ(mustGet(store, "t1").Status, "open");
}

TEST(TicketStoreWorkflow, AssignTwiceFailsTheSecondTime) {
  TicketStore store;
  ASSERT_TRUE(store.Create({}, makeTicket("t1", "open")).has_value());
  ASSERT_TRUE(apply(store, Op::kAssign, "t1").has_value());
  // A different agent is passed, so that a second assignment overwriting the first would be seen
  // in AssignedTo.
  auto again = store.Assign({}, "t1", "agent-8", "actor", "", kNow);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "ticket not assignable");
  EXPECT_EQ(mustGet(store, "t1").AssignedTo, "agent-7");
}

// Ids are not forced to be unique. A look-up takes the first ticket with the id, while a move
// takes the first one whose status it accepts, so the two can act on different tickets.
TEST(TicketStoreWorkflow, DuplicateIDsActOnTheFirstQualifyingTicket) {
  TicketStore store;
  ASSERT_TRUE(store.Create({}, makeTicket("dup", "closed")).has_value());
  ASSERT_TRUE(store.Create({}, makeTicket("dup", "open")).has_value());

  // Look-up returns the first; Assign skips it, since it is not open.
  EXPECT_EQ(mustGet(store, "dup").Status, "closed");
  ASSERT_TRUE(apply(store, Op::kAssign, "dup").has_value());
  auto open = store.ListOpen({}, 0);
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 1u);
  // ListOpen still returns the ticket after Assign: "assigned" counts as needing an agent, and the
  // closed first ticket is left out.
  EXPECT_EQ((*open)[0].Status, "assigned");
  EXPECT_EQ(mustGet(store, "dup").Status, "closed");

  // A third with the id, made later: the next Assign passes over the first
  // two and takes it, and one more finds nothing left to assign.
  ASSERT_TRUE(store.Create({}, makeTicket("dup", "open")).has_value());
  ASSERT_TRUE(apply(store, Op::kAssign, "dup").has_value());
  EXPECT_EQ(apply(store, Op::kAssign, "dup").error().Text(), "ticket not assignable");
  open = store.ListOpen({}, 0);
  ASSERT_TRUE(open.has_value());
  // The second and third tickets, both assigned by now. Index 1 is the one created last, which
  // shows that the third Create was linked behind the first two.
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[1].Status, "assigned");
}

TEST(TicketStore, EveryTicketIsFoundAsTheStoreGrows) {
  // Short ids live inside the ticket, long ones apart from it; repeats of
  // one id come every so often.
  TicketStore store;
  // With one "repeat" after each i divisible by 1000 (0, 1000, up to 19000), the store ends with
  // 20,020 tickets, 20 of them sharing an id.
  constexpr int kTickets = 20'000;
  // Even numbers give short ids such as "t0", odd ones long ids such as "web:user-1-" and a run of
  // digits, so both ways a string may hold its text are indexed while the store grows.
  auto idOf = [](int i) {
    return i % 2 == 0 ? "t" + std::to_string(i)
                      : "web:user-" + std::to_string(i) + "-1767225600123456789";
  };
  for (int i = 0; i < kTickets; ++i) {
    Ticket t = makeTicket(idOf(i), "open");
    // A reason of its own for each ticket lets the look-up below prove that the index leads to the
    // right ticket, not merely to one that exists.
    t.HandoffReason = "reason " + std::to_string(i);
    ASSERT_TRUE(store.Create({}, std::move(t)).has_value());
    if (i % 1000 == 0) {
      ASSERT_TRUE(store.Create({}, makeTicket("repeat", "open")).has_value());
    }
  }
  for (int i = 0; i < kTickets; ++i) {
    const Ticket got = mustGet(store, idOf(i));
    ASSERT_EQ(got.ID, idOf(i));
    ASSERT_EQ(got.HandoffReason, "reason " + std::to_string(i));
  }
  // Each Assign takes the next "repeat" that is still open, so 20 calls succeed and the one after
  // the loop finds none.
  for (int i = 0; i < kTickets / 1000; ++i) {
    ASSERT_TRUE(apply(store, Op::kAssign, "repeat").has_value()) << i;
  }
  EXPECT_FALSE(apply(store, Op::kAssign, "repeat").has_value());
  // Ticket 19,999 is still open, so Close is refused, while Resolve on the next line accepts it
  // without an assignment first.
  EXPECT_EQ(apply(store, Op::kClose, idOf(kTickets - 1)).error().Text(), "ticket not closable");
  ASSERT_TRUE(apply(store, Op::kResolve, idOf(kTickets - 1)).has_value());
  EXPECT_EQ(mustGet(store, idOf(kTickets - 1)).Status, "resolved");

  // Every ticket but the resolved one still needs an agent (the assigned
  // repeats included), listed in creation order.
  auto open = store.ListOpen({}, 0);
  ASSERT_TRUE(open.has_value());
  // 20,000 + 20 - 1 = 20,019.
  ASSERT_EQ(open->size(), size_t{kTickets + kTickets / 1000 - 1});
  EXPECT_EQ((*open)[0].ID, idOf(0));
  EXPECT_EQ((*open)[1].ID, "repeat");
  EXPECT_EQ((*open)[1].Status, "assigned");
  EXPECT_EQ((*open)[2].ID, idOf(1));
  // Ticket 19,999 was resolved and the last "repeat" came after ticket 19,000, so 19,998 is the
  // last one listed.
  EXPECT_EQ(open->back().ID, idOf(kTickets - 2));
  auto first = store.ListOpen({}, 3);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[2].ID, idOf(1));
}

// Changes made to a ticket outside the store must not reach the stored one, in either direction.
// The snapshot map is changed as well as plain fields, since a copy that shared the map would pass
// on the fields alone.
TEST(TicketStore, ReadsAreCopies) {
  TicketStore store;
  Ticket t = makeTicket("t1", "open");
  ASSERT_TRUE(store.Create({}, t).has_value());
  t.Status = "closed";  // the caller's record after Create
  t.ContextSnapshot->insert_or_assign("channel", "changed");

  Ticket read = mustGet(store, "t1");
  EXPECT_EQ(read.Status, "open");
  EXPECT_EQ(read.ContextSnapshot->at("channel").as_string(), "c1");
  read.AssignedTo = "someone";
  // Empties only the caller's map; the stored snapshot is read again after the move and must still
  // hold its channel.
  read.ContextSnapshot->clear();

  ASSERT_TRUE(apply(store, Op::kAssign, "t1").has_value());
  EXPECT_EQ(read.Status, "open");  // read before the move keeps its old state
  const Ticket now = mustGet(store, "t1");
  EXPECT_EQ(now.AssignedTo, "agent-7");
  EXPECT_EQ(now.ContextSnapshot->at("channel").as_string(), "c1");

  auto missing = store.GetByID({}, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(domain::ErrorCode::kNotFound));
  EXPECT_EQ(missing.error().Text(), "ticket not found: nope");
}

TEST(TicketStore, ListOpenInCreationOrderUpToTheLimit) {
  TicketStore store;
  auto empty = store.ListOpen({}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // "weird" stands for a status the workflow does not know: such a ticket is stored but not listed
  // as open.
  const std::pair<const char*, const char*> stored[] = {
      {"t1", "resolved"}, {"t2", "open"},  {"t3", "closed"},     {"t4", "assigned"},
      {"t5", "open"},     {"t6", "weird"}, {"t7", "processing"}, {"t8", "open"},
  };
  for (const auto& [id, status] : stored) {
    ASSERT_TRUE(store.Create({}, makeTicket(id, status)).has_value());
  }
  const std::vector<std::string> all = {"t2", "t4", "t5", "t7", "t8"};
  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  // Zero and negative limits mean no limit. 5 is exactly the number of open tickets and 6 one
  // more, the two places where a cut-off could be off by one.
  const Case cases[] = {
      {0, all}, {-3, all}, {2, {"t2", "t4"}}, {5, all}, {6, all}, {1000, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto got = store.ListOpen({}, c.limit);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> ids;
    for (const auto& t : *got) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(TicketStoreStats, EmptyStore) {
  TicketStore store;
  auto s = store.GetStats({});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Total, 0);
  EXPECT_EQ(s->Open, 0);
  EXPECT_EQ(s->Resolved, 0);
  EXPECT_EQ(s->Closed, 0);
  EXPECT_TRUE(s->ByChannel.empty());
  EXPECT_TRUE(s->ByPriority.empty());
  EXPECT_EQ(s->HandoffCount, 0);
  // With nothing finished there is no count to divide by, and the average must come out as 0
  // rather than as the result of 0 / 0.
  EXPECT_EQ(s->AvgResolutionTimeMinutes, 0);
}

TEST(TicketStoreStats, CountsAndAverageResolutionTime) {
  TicketStore store;
  // Only builds the ticket; it is stored by the loop further down, after the tests' odd fields
  // have been set.
  auto add = [&](std::string id, std::string status, std::string priority) {
    Ticket t = makeTicket(std::move(id), std::move(status));
    t.Priority = std::move(priority);
    return t;
  };
  Ticket open = add("t1", "open", "P2");
  Ticket resolved = add("t2", "open", "P1");
  Ticket closed = add("t3", "assigned", "P1");
  closed.ContextSnapshot = domain::json::JsonMap{{"channel", 42}};  // not text
  // The ticket with nothing to count by: no snapshot, so no channel, and no handoff reason. Its
  // empty priority still gets an entry of its own under "".
  Ticket processing = add("t4", "processing", "");
  processing.ContextSnapshot.reset();
  processing.HandoffReason = "";
  Ticket odd = add("t5", "weird", "p9");
  odd.ContextSnapshot = domain::json::JsonMap{{"channel", "c2"}};
  for (const Ticket* t : {&open, &resolved, &closed, &processing, &odd}) {
    ASSERT_TRUE(store.Create({}, *t).has_value());
  }
  // Resolved 90.5 s and closed 30 s after creation (never resolved first).
  ASSERT_TRUE(
      store.Resolve({}, "t2", "done", "", "", kCreated.Add(std::chrono::milliseconds(90500)))
          .has_value());
  ASSERT_TRUE(
      store.Close({}, "t3", "done", "", "", kCreated.Add(std::chrono::seconds(30))).has_value());

  auto s = store.GetStats({});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Total, 5);
  EXPECT_EQ(s->Open, 2);  // open and processing
  EXPECT_EQ(s->Resolved, 1);
  EXPECT_EQ(s->Closed, 1);
  // t1 and t2 keep the "c1" of makeTicket and t5 has "c2". t3 has a number as its channel and t4
  // has no snapshot, so neither adds an entry, not even an empty one.
  EXPECT_EQ(s->ByChannel, (std::map<std::string, int64_t>{{"c1", 2}, {"c2", 1}}));
  EXPECT_EQ(s->ByPriority,
            (std::map<std::string, int64_t>{{"", 1}, {"P1", 2}, {"P2", 1}, {"p9", 1}}));
  // Every ticket but t4 has a handoff reason; the count does not depend on the status, so the
  // "weird" one is in it.
  EXPECT_EQ(s->HandoffCount, 4);
  // 90.5 s is about 1.508 minutes and 30 s is 0.5, which over the two finished tickets averages
  // about 1.004 minutes.
  EXPECT_DOUBLE_EQ(s->AvgResolutionTimeMinutes, (90.5 / 60 + 30.0 / 60) / 2);
}

// The span is 62,135,596,800 s, about 6.2e19 ns, while a signed 64-bit count ends near 9.2e18. The
// duration therefore has to be worked out from seconds, not from one count of nanoseconds.
TEST(TicketStoreStats, SpansFromTheZeroInstantDoNotOverflow) {
  TicketStore store;
  Ticket t = makeTicket("t1", "resolved");
  t.CreatedAt = Instant();
  t.ResolvedAt = Instant::FromUnix(0, 0);
  ASSERT_TRUE(store.Create({}, t).has_value());
  auto s = store.GetStats({});
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->AvgResolutionTimeMinutes, 62135596800.0 / 60);
}

// The figures as a count over every ticket in creation order gives them.
domain::ticketstats::Stats countOver(const std::vector<Ticket>& tickets) {
  // Built from scratch out of the tickets' final state, with no running totals, so that it shares
  // no bookkeeping with the store. The tickets must be passed in creation order for the sum to
  // round as described.
  domain::ticketstats::Stats s;
  double minutes = 0;
  for (const Ticket& t : tickets) {
    ++s.Total;
    if (t.Status == "open" || t.Status == "assigned" || t.Status == "processing") ++s.Open;
    if (t.Status == "resolved") ++s.Resolved;
    if (t.Status == "closed") ++s.Closed;
    ++s.ByPriority[t.Priority];
    if (t.ContextSnapshot) {
      auto it = t.ContextSnapshot->find("channel");
      // A channel that is not text is skipped, so a number there is not turned into a key.
      if (it != t.ContextSnapshot->end() && it->value().is_string()) {
        ++s.ByChannel[std::string(it->value().get_string())];
      }
    }
    if (!t.HandoffReason.empty()) ++s.HandoffCount;
    // An absent and a zero resolution time both mean the ticket adds no term to the average.
    if (t.ResolvedAt && !t.ResolvedAt->IsZero()) {
      // Seconds and nanoseconds are subtracted apart and joined as doubles, which keeps long spans
      // from overflowing. The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2 s and
      // -0.8 s, so 1.2 s.
      const auto span = t.ResolvedAt->UnixSeconds() - t.CreatedAt.UnixSeconds();
      const auto nanos = int64_t{t.ResolvedAt->Nanos()} - t.CreatedAt.Nanos();
      minutes += (static_cast<double>(span) + static_cast<double>(nanos) / 1e9) / 60;
    }
  }
  // The sum takes in each ticket with a resolution time, whatever its status, but is divided by
  // the resolved and closed ones only. With none finished the sum is returned undivided.
  const int64_t finished = s.Resolved + s.Closed;
  s.AvgResolutionTimeMinutes = finished > 0 ? minutes / static_cast<double>(finished) : minutes;
  return s;
}

TEST(TicketStoreStats, KeptFiguresMatchACountOverEveryTicket) {
  // Tickets come in batches and random ones move, old ones too, between the
  // readings; the resolution times have odd nanoseconds, so that a sum taken
  // in another order than creation order comes out different in its last
  // bits.
  TicketStore store;
  std::vector<Ticket> mirror;
  // A fixed seed gives the same tickets and moves on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261221);
  const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  // Three "open" entries out of six make half of the new tickets open, the only status Assign
  // accepts, so that assignments are not mostly refused.
  const char* const kStatuses[] = {"open", "open", "open", "assigned", "processing", "weird"};
  const char* const kPriorities[] = {"P0", "P1", "P2", "P3", ""};
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 500; ++i) {
      Ticket t = makeTicket("t" + std::to_string(mirror.size()), kStatuses[pick(6)]);
      t.Priority = kPriorities[pick(5)];
      // Creation times are drawn at random over 100,000 s, so they do not follow the order in
      // which the tickets are stored.
      t.CreatedAt = Instant::FromUnix(1767225600 + static_cast<int64_t>(pick(100000)),
                                      static_cast<int32_t>(pick(1'000'000'000)));
      // A quarter of the tickets have no snapshot, a quarter a channel that is not text, and half
      // one of "c0" to "c4".
      switch (pick(4)) {
        case 0:
          t.ContextSnapshot.reset();
          break;
        case 1:
          t.ContextSnapshot = domain::json::JsonMap{{"channel", 7}};
          break;
        default:
          t.ContextSnapshot = domain::json::JsonMap{{"channel", "c" + std::to_string(pick(5))}};
      }
      if (pick(3) == 0) t.HandoffReason.clear();
      // About one ticket in ten gets a resolution time, less than 1000 s after its creation,
      // though none starts as finished. Create then has to count a term, and a later Resolve has
      // to replace it.
      if (pick(10) == 0)
        t.ResolvedAt = t.CreatedAt.Add(std::chrono::nanoseconds(pick(1'000'000'000'000)));
      ASSERT_TRUE(store.Create({}, t).has_value());
      mirror.push_back(std::move(t));
    }
    for (int i = 0; i < 300; ++i) {
      const size_t at = pick(mirror.size());
      // Counted from the ticket's own creation, so no resolution time set by a move comes before
      // it and the terms are never negative.
      const Instant now =
          mirror[at].CreatedAt.Add(std::chrono::nanoseconds(pick(1'000'000'000'000)));
      const std::string& id = mirror[at].ID;
      // A refused move leaves the mirror alone. After an accepted one the stored ticket is copied
      // back, which works because ids are unique here and a look-up finds the very ticket that
      // moved.
      if (apply(store, static_cast<Op>(pick(3)), id, now)) mirror[at] = mustGet(store, id);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    auto got = store.GetStats({});
    ASSERT_TRUE(got.has_value());
    // Recounted after each round, so a wrong figure shows up within 800 changes of its cause.
    const auto want = countOver(mirror);
    EXPECT_EQ(got->Total, want.Total);
    EXPECT_EQ(got->Open, want.Open);
    EXPECT_EQ(got->Resolved, want.Resolved);
    EXPECT_EQ(got->Closed, want.Closed);
    EXPECT_EQ(got->ByChannel, want.ByChannel);
    EXPECT_EQ(got->ByPriority, want.ByPriority);
    EXPECT_EQ(got->HandoffCount, want.HandoffCount);
    // A running sum rounds in the order of the changes: each of the at
    // most 24,000 here may move it by a unit in its last place, some 5e-12
    // of it in all at worst. A term lost, counted twice or left in place of
    // its successor moves it by that term, on average 2e-4 of it.
    EXPECT_NEAR(got->AvgResolutionTimeMinutes, want.AvgResolutionTimeMinutes,
                1e-9 * want.AvgResolutionTimeMinutes);
  }
}

TEST(TicketStoreConcurrency, ExactlyOneOfManyAssignsWins) {
  TicketStore store;
  ASSERT_TRUE(store.Create({}, makeTicket("t1", "open")).has_value());
  constexpr int kThreads = 16;
  // Holds each thread until all 16 have arrived, so that the calls to Assign overlap instead of
  // running one after another as the threads start.
  std::latch start(kThreads);
  std::atomic<int> wins{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The result is tested as a bool: true for the one call that found the ticket open. The
      // others find it already assigned and are refused.
      if (store.Assign({}, "t1", "agent-" + std::to_string(i), "", "", kNow)) {
        wins.fetch_add(1);
        winner.store(i);
      } else {
        // Readers run beside the writers.
        (void)store.ListOpen({}, 0);
        (void)store.GetStats({});
      }
    });
  }
  // All threads must be done before the counters and the ticket are read, or a late winner could
  // be missed.
  for (auto& t : threads) t.join();
  ASSERT_EQ(wins.load(), 1);
  EXPECT_EQ(mustGet(store, "t1").AssignedTo, "agent-" + std::to_string(winner.load()));
}

}  // namespace
}  // namespace tolvane::store::memory

namespace tolvane::store::memory {
namespace {

namespace dt = domain::ticket;

// A ticket created `minute` minutes after kCreated, with a channel and an
// agent when given.
Ticket listed(std::string id, int minute, std::string status, std::string channel,
              std::string agent = "") {
  // Only CreatedAt moves with `minute`; UpdatedAt stays at kCreated, which does no harm because
  // the list is ordered by creation time and id.
  Ticket t = makeTicket(std::move(id), std::move(status));
  t.CreatedAt = kCreated.Add(std::chrono::minutes(minute));
  t.ContextSnapshot = domain::json::JsonMap{{"channel", channel}};
  t.AssignedTo = std::move(agent);
  return t;
}

// Every page of `q` from the start, each page's ids.
std::vector<std::vector<std::string>> pages(TicketStore& store, dt::TicketQuery q) {
  std::vector<std::vector<std::string>> out;
  // Bounds the walk at 20 pages, so that a cursor that does not advance gives a wrong result
  // instead of a test that never ends.
  for (int guard = 0; guard < 20; ++guard) {
    auto page = store.ListTickets({}, q);
    EXPECT_TRUE(page.has_value());
    if (!page) break;
    // The page is added even when it has no items, which is why a query that matches nothing
    // yields one empty page.
    out.emplace_back();
    for (const auto& t : page->Items) out.back().push_back(t.ID);
    if (!page->More) break;
    // The cursor is the last item's creation time and id. Both are needed: with the time alone, a
    // page ending on "b" could not tell whether "c", created in the same minute, was already
    // shown.
    q.After = dt::TicketKey{page->Items.back().CreatedAt, page->Items.back().ID};
  }
  return out;
}

using Pages = std::vector<std::vector<std::string>>;

TEST(TicketStoreList, PagesByCreationTimeThenIdInEitherOrderWithEachFilter) {
  TicketStore store;
  // Stored out of creation order; "b" and "c" share a creation time, so
  // their ids order them.
  for (auto t : {listed("d", 3, "open", "web"), listed("a", 0, "resolved", "app", "amy"),
                 listed("c", 1, "assigned", "web", "bob"), listed("b", 1, "open", "web"),
                 listed("e", 4, "closed", "app", "bob"), listed("f", 5, "open", "wx")}) {
    ASSERT_TRUE(store.Create({}, t));
  }
  // A ticket without a snapshot matches no channel filter.
  Ticket bare = listed("g", 6, "open", "");
  // Dropping the whole snapshot differs from an empty channel: there is no map left to look in.
  // The ticket still appears in the listings that do not filter by channel.
  bare.ContextSnapshot.reset();
  ASSERT_TRUE(store.Create({}, bare));

  struct Case {
    const char* name;
    dt::TicketQuery q;
    Pages want;
  };
  // Fields left out of a query keep their defaults: no filter, and newest first. For "status", the
  // open tickets are g, f, d and b at minutes 6, 5, 3 and 1, which with a limit of 2 gives {g, f}
  // and {d, b}. When 7 tickets meet a limit of 7, no empty page may follow.
  const Case kCases[] = {
      {"all newest", {.Limit = 3}, {{"g", "f", "e"}, {"d", "c", "b"}, {"a"}}},
      {"all oldest", {.Newest = false, .Limit = 4}, {{"a", "b", "c", "d"}, {"e", "f", "g"}}},
      {"exact fit ends the list", {.Limit = 7}, {{"g", "f", "e", "d", "c", "b", "a"}}},
      {"status", {.Status = "open", .Limit = 2}, {{"g", "f"}, {"d", "b"}}},
      {"channel", {.Channel = "web", .Newest = false, .Limit = 2}, {{"b", "c"}, {"d"}}},
      {"assignee", {.Assignee = "bob", .Limit = 1}, {{"e"}, {"c"}}},
      {"filters together",
       {.Status = "closed", .Channel = "app", .Assignee = "bob", .Limit = 5},
       {{"e"}}},
      {"nothing matches", {.Status = "processing", .Limit = 5}, {{}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pages(store, c.q), c.want);
  }
}

TEST(TicketStoreList, ACursorKeepsItsPlaceWhileTicketsAreAdded) {
  TicketStore store;
  // Tickets t0 to t3 are created at minutes 0, 10, 20 and 30, so the first page, newest first, is
  // t3 and t2.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.Create({}, listed("t" + std::to_string(i), 10 * i, "open", "web")));
  }
  auto first = store.ListTickets({}, {.Limit = 2});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Items.size(), 2u);
  EXPECT_EQ(first->Items[1].ID, "t2");
  // Newer tickets come in, and one older than the cursor, stored last.
  ASSERT_TRUE(store.Create({}, listed("new", 100, "open", "web")));
  // The first listing has already put the earlier tickets in order, so this one, at minute 5, has
  // to be sorted in between t0 and t1 rather than added at the end.
  ASSERT_TRUE(store.Create({}, listed("late", 5, "open", "web")));
  dt::TicketQuery next{.Limit = 2};
  next.After = dt::TicketKey{first->Items[1].CreatedAt, first->Items[1].ID};
  // The cursor stands at minute 20. "new" at minute 100 lies before it and must not appear; t1,
  // "late" and t0, at 10, 5 and 0, follow without a repeat or a gap.
  EXPECT_EQ(pages(store, next), (Pages{{"t1", "late"}, {"t0"}}));
  // The key of a ticket that is not stored still places the page.
  next.After = dt::TicketKey{kCreated.Add(std::chrono::minutes(15)), "zzz"};
  EXPECT_EQ(pages(store, next), (Pages{{"t1", "late"}, {"t0"}}));
}

TEST(TicketStoreHistory, CreationThenEachMoveWithTheStateAfterIt) {
  TicketStore store;
  Ticket manual = listed("m1", 0, "open", "web");
  // The "manual" mark with an actor makes that actor the creator in the history, with the spaces
  // around the name removed.
  manual.ContextSnapshot = domain::json::JsonMap{{"manual", true}, {"actor_id", " lead "}};
  ASSERT_TRUE(store.Create({}, manual));
  ASSERT_TRUE(store.Create({}, listed("d1", 0, "open", "web")));

  const Instant t1 = kNow, t2 = kNow.Add(std::chrono::seconds(1)),
                t3 = kNow.Add(std::chrono::seconds(2));
  ASSERT_TRUE(store.Assign({}, "m1", "amy", " amy ", "10.0.0.1", t1));
  ASSERT_FALSE(store.Assign({}, "m1", "bob", "bob", "10.0.0.1", t2));  // refused: not recorded
  // An actor of blanks alone is recorded as "system".
  ASSERT_TRUE(store.Resolve({}, "m1", "refunded", "  ", "10.0.0.1", t2));
  ASSERT_TRUE(store.Close({}, "m1", "done", "amy", "10.0.0.1", t3));

  auto h = store.History({}, "m1");
  ASSERT_TRUE(h);
  struct Want {
    std::string_view action, actor;
    Instant at;
    std::string_view status, assigned, resolution;
  };
  // Each row holds the ticket's state right after the move. The agent stays on through resolve and
  // close, and close replaces the resolution "refunded" with "done".
  const Want want[] = {
      {"create", "lead", manual.CreatedAt, "open", "", ""},
      {"assign", "amy", t1, "assigned", "amy", ""},
      {"resolve", "system", t2, "resolved", "amy", "refunded"},
      {"close", "amy", t3, "closed", "amy", "done"},
  };
  // Fatal, because the loop indexes `want` by the history's length and would read past its end if
  // there were more entries.
  ASSERT_EQ(h->size(), std::size(want));
  for (size_t i = 0; i < h->size(); ++i) {
    SCOPED_TRACE(i);
    const dt::TicketMove& m = (*h)[i];
    EXPECT_EQ(m.Action, want[i].action);
    EXPECT_EQ(m.ActorID, want[i].actor);
    EXPECT_EQ(m.At, want[i].at);
    EXPECT_EQ(m.Status, want[i].status);
    EXPECT_EQ(m.AssignedTo, want[i].assigned);
    EXPECT_EQ(m.Resolution, want[i].resolution);
  }

  // A ticket from the dialog was opened by the system and has not moved.
  auto d = store.History({}, "d1");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].ActorID, "system");

  auto missing = store.History({}, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), domain::ErrorKind::kNotFound);
}

// Uses Resolve because it is accepted again on a resolved ticket, so one ticket can collect as
// many moves as needed, each told apart by its resolution.
TEST(TicketStoreHistory, KeepsTheLatestMovesOnly) {
  TicketStore store;
  ASSERT_TRUE(store.Create({}, listed("x", 0, "open", "web")));
  const size_t moves = dt::kMaxTicketMoves + 5;
  for (size_t i = 0; i < moves; ++i) {
    ASSERT_TRUE(store.Resolve({}, "x", "r" + std::to_string(i), "amy", "",
                              kNow.Add(std::chrono::seconds(static_cast<int64_t>(i)))));
  }
  auto h = store.History({}, "x");
  ASSERT_TRUE(h);
  // The creation entry comes on top of the limit, hence the + 1. Of the moves r0, r1 and so on,
  // five more than the limit were made, so r0 to r4 are dropped and r5 is the oldest kept.
  ASSERT_EQ(h->size(), dt::kMaxTicketMoves + 1);
  EXPECT_EQ(h->front().Action, "create");
  EXPECT_EQ((*h)[1].Resolution, "r5");
  EXPECT_EQ(h->back().Resolution, "r" + std::to_string(moves - 1));
}

}  // namespace
}  // namespace tolvane::store::memory
