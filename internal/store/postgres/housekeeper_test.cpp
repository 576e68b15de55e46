/*
 * Runs Housekeeper against a real database, with rows aged by their timestamps and a simulated
 * clock for its timers. The retention tests call Round directly and never Start, so each round is
 * one batch per table on the test's thread. The lane test does start the instances, but with
 * pauses so long that their threads never reach a round. Row ages and lane staleness are judged by
 * the database's now(), which the simulated clock does not move; the tests therefore write old
 * timestamps to make something expire.
 */
#include "internal/store/postgres/housekeeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/idclock.h"
#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

using domain::Context;
using std::chrono::hours;
using std::chrono::seconds;

using Counts = std::vector<std::pair<std::string, int64_t>>;

class PostgresHousekeeper : public testing::PostgresTest {
 protected:
  // Claiming a lane sets it for the whole process through SetIDLane, so it is reset here or it
  // would carry over into later tests.
  void TearDown() override {
    domain::SetIDLane(0, 0);
    PostgresTest::TearDown();
  }

  // `old` rows two days old and `fresh` rows of now, in both retained tables.
  void Fill(int old, int fresh) {
    MustExec(
        "INSERT INTO cs_message_dedup(channel, message_id, created_at) "
        "SELECT 'web', 'm-' || g, CASE WHEN g <= $1::int THEN now() - interval '2 days' "
        "ELSE now() END FROM generate_series(1, $1::int + $2::int) g",
        {std::to_string(old), std::to_string(fresh)});
    MustExec(
        "INSERT INTO cs_audit_logs(id, object_id, actor_id, created_at) "
        "SELECT 'audit-' || g, 'system', 'system', CASE WHEN g <= $1::int "
        "THEN now() - interval '2 days' ELSE now() END FROM generate_series(1, $1::int + $2::int) "
        "g",
        {std::to_string(old), std::to_string(fresh)});
  }

  // Counts the rows on one side of a one-day line, which parts Fill's two-day-old rows from its
  // fresh ones. An unreadable count becomes -1, which no expectation matches.
  int64_t Count(const std::string& table, bool old) {
    return MustExec("SELECT count(*) FROM " + table + " WHERE created_at " + (old ? "<" : ">=") +
                    " now() - interval '1 day'")
        .Int(0, 0)
        .value_or(-1);
  }

  // Without a lane, Round goes straight to the deletes and leaves the process's id lane alone.
  // Batches of 10 let a few dozen rows span several rounds.
  static HousekeeperSettings Retention(seconds dedup, seconds audit) {
    HousekeeperSettings s;
    s.DedupRetention = dedup;
    s.AuditRetention = audit;
    s.BatchRows = 10;
    s.HoldLane = false;
    return s;
  }
};

TEST_F(PostgresHousekeeper, DeletesRowsPastTheirAgeOldestFirstOneBatchPerRound) {
  Fill(25, 5);
  base::SimulatedClock clock;
  Housekeeper keeper(*db_, clock, Retention(hours(24), hours(24)));
  // The console's conversation table has no rows here.
  const Counts want[] = {
      {{"cs_message_dedup", 10}, {"cs_audit_logs", 10}, {"cs_conversation_turns", 0}},
      {{"cs_message_dedup", 10}, {"cs_audit_logs", 10}, {"cs_conversation_turns", 0}},
      {{"cs_message_dedup", 5}, {"cs_audit_logs", 5}, {"cs_conversation_turns", 0}},
      {{"cs_message_dedup", 0}, {"cs_audit_logs", 0}, {"cs_conversation_turns", 0}},
  };
  // 25 old rows in batches of 10 go as 10, 10 and 5, and the fourth round finds none. The 5 fresh
  // rows must survive all four.
  for (const Counts& w : want) {
    auto round = keeper.Round(Context());
    ASSERT_TRUE(round) << round.error().Text();
    EXPECT_EQ(*round, w);
  }
  EXPECT_EQ(
      keeper.Deleted(),
      (Counts{{"cs_message_dedup", 25}, {"cs_audit_logs", 25}, {"cs_conversation_turns", 0}}));
  for (const char* table : {"cs_message_dedup", "cs_audit_logs"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(table, true), 0);
    EXPECT_EQ(Count(table, false), 5);
  }
}

TEST_F(PostgresHousekeeper, ATableWhoseRetentionIsZeroIsKeptWhole) {
  Fill(3, 1);
  // The console's conversation rows go with the audit rows.
  MustExec(
      "INSERT INTO cs_conversation_turns(session_id, user_content, user_at, reply, created_at) "
      "SELECT gen_random_uuid(), 'hi', now(), 'hello', now() - g * interval '1 day' "
      "FROM generate_series(0, 2) g");
  base::SimulatedClock clock;
  struct Case {
    seconds dedup, audit;
    Counts deleted;
  };
  // The cases share one set of rows, so their order matters: the 72-hour case must leave the three
  // old pairs for the 24-hour case after it. A table with zero retention is missing from the
  // result rather than listed with 0. Of the conversation rows, aged 0, 1 and 2 days, the last two
  // are past 24 hours by the time the delete runs.
  const Case cases[] = {
      {seconds(0), hours(24), {{"cs_audit_logs", 3}, {"cs_conversation_turns", 2}}},
      {hours(72), seconds(0), {{"cs_message_dedup", 0}}},  // not old enough yet
      {hours(24), seconds(0), {{"cs_message_dedup", 3}}},
      {seconds(0), seconds(0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dedup.count()) + "/" + std::to_string(c.audit.count()));
    Housekeeper keeper(*db_, clock, Retention(c.dedup, c.audit));
    auto round = keeper.Round(Context());
    ASSERT_TRUE(round) << round.error().Text();
    EXPECT_EQ(*round, c.deleted);
  }
  // One fresh row is left in each of the two tables.
  EXPECT_EQ(Count("cs_message_dedup", false) + Count("cs_audit_logs", false), 2);
  EXPECT_EQ(Count("cs_conversation_turns", false), 1);
}

TEST_F(PostgresHousekeeper, OneInstanceAtATimeDeletes) {
  Fill(4, 0);
  base::SimulatedClock clock;
  // The keeper gets a pool of its own, because PostgreSQL grants an advisory lock again to the
  // session that already holds it; the two sides must be different sessions to collide.
  auto other = MustOpen(Config{.DSN = ""});
  Housekeeper keeper(*other, clock, Retention(hours(24), seconds(0)));
  // Another instance's batch holds the task's lock: this round skips.
  auto held = db_->Run(Context(), [&](const Context& tx) -> domain::Result<> {
    auto locked = db_->Exec(tx, "SELECT pg_try_advisory_xact_lock($1::bigint)",
                            {std::to_string(kRetentionLockKey)});
    if (!locked) return domain::Fail(locked.error());
    // The lock must really be held here, or the skipped round below would prove nothing.
    EXPECT_EQ(locked->Text(0, 0), "t");
    auto round = keeper.Round(Context());
    EXPECT_TRUE(round) << round.error().Text();
    if (round) {
      EXPECT_EQ(*round, (Counts{{"cs_message_dedup", 0}}));
    }
    return domain::Ok();
  });
  ASSERT_TRUE(held) << held.error().Text();
  // The lock belonged to the transaction and went with it when Run returned, so the same keeper
  // now deletes all 4 rows.
  auto round = keeper.Round(Context());
  ASSERT_TRUE(round) << round.error().Text();
  EXPECT_EQ(*round, (Counts{{"cs_message_dedup", 4}}));
}

TEST_F(PostgresHousekeeper, InstancesHoldDistinctLanesAndALostLaneIsClaimedAgain) {
  base::SimulatedClock clock;
  HousekeeperSettings s;
  s.RenewEvery = seconds(60);
  s.LaneStale = seconds(300);
  // The rounds here are the test's own.
  s.RoundEvery = hours(1000);
  // BatchPause is also the wait before a thread's first round. The clock moves only 60 seconds in
  // this test, so no thread renews a lane behind its back.
  s.BatchPause = hours(1000);
  Housekeeper a(*db_, clock, s), b(*db_, clock, s);
  ASSERT_TRUE(a.Start(Context()));
  ASSERT_TRUE(b.Start(Context()));
  ASSERT_TRUE(a.Lane() && b.Lane());
  EXPECT_NE(*a.Lane(), *b.Lane());
  EXPECT_EQ(MustExec("SELECT count(*) FROM cs_instance_lanes").Int(0, 0).value_or(-1), 2);

  // a was away for longer than a lane stays held, and a newcomer took its
  // lane (the only one free): a's next renewal finds that out and claims
  // another.
  const std::string a_lane = std::to_string(*a.Lane());
  // Fills lanes 0 to 999; the conflict clause leaves the rows of a and b as they are, so 998
  // fillers are added.
  MustExec(
      "INSERT INTO cs_instance_lanes(lane, holder) SELECT g, 'filler' FROM generate_series(0, "
      "$1::int - 1) g ON CONFLICT DO NOTHING",
      {std::to_string(kIDLanes)});
  // An hour is well past the 300 seconds of LaneStale, which makes this the one lane that can be
  // claimed.
  MustExec("UPDATE cs_instance_lanes SET seen_at = now() - interval '1 hour' WHERE lane = $1::int",
           {a_lane});
  Housekeeper newcomer(*db_, clock, s);
  ASSERT_TRUE(newcomer.Start(Context()));
  ASSERT_TRUE(newcomer.Lane());
  EXPECT_EQ(std::to_string(*newcomer.Lane()), a_lane);
  // Ends at 2 at the latest, as only two lanes are ruled out. Its row is a filler's, so deleting
  // it takes no lane from an instance.
  int64_t free_lane = 0;
  while (free_lane == *a.Lane() || free_lane == *b.Lane()) ++free_lane;
  MustExec("DELETE FROM cs_instance_lanes WHERE lane = $1::int", {std::to_string(free_lane)});

  // Not due yet: a keeps what it believes it holds.
  ASSERT_TRUE(a.Round(Context()));
  EXPECT_EQ(std::to_string(*a.Lane()), a_lane);
  // Renewal is due once the clock is no longer before the due time, so exactly 60 seconds is
  // enough. The update then matches no row, since the lane now carries the newcomer's holder, and
  // a goes on to claim a new one.
  clock.Advance(seconds(60));
  auto renewed = a.Round(Context());
  ASSERT_TRUE(renewed) << renewed.error().Text();
  ASSERT_TRUE(a.Lane());
  EXPECT_EQ(*a.Lane(), free_lane);

  // With every lane held, a start fails and says why.
  Housekeeper late(*db_, clock, s);
  // The claim finds no candidate in any of its attempts, and Start returns before it creates a
  // thread.
  auto refused = late.Start(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no free id lane");

  // A clean stop gives the lane back.
  b.Stop();
  // Stop deleted b's row, leaving those of a and the newcomer; the refused instance never had one.
  EXPECT_EQ(MustExec("SELECT count(*) FROM cs_instance_lanes WHERE holder <> 'filler'")
                .Int(0, 0)
                .value_or(-1),
            2);
}

}  // namespace
}  // namespace tolvane::store::postgres
