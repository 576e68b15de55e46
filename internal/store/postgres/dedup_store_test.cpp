/*
 * Runs the dedup store against a PostgreSQL test database and reads the table back with plain SQL.
 * The fixture opens two sessions first, so that a pair can be offered again under a different
 * session id.
 */
#include "internal/store/postgres/dedup_store.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/store/postgres/session_store.h"
#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

class PostgresDedupStore : public testing::PostgresTest {
 protected:
  void SetUp() override {
    testing::PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    SessionStore sessions(db_.get());
    auto a = sessions.GetOrCreate({}, "c1", "u1", domain::Instant::FromUnix(1767225600, 0));
    auto b = sessions.GetOrCreate({}, "c1", "u2", domain::Instant::FromUnix(1767225600, 0));
    ASSERT_TRUE(a.has_value() && b.has_value());
    sid_a_ = a->ID;
    sid_b_ = b->ID;
  }

  // The session id recorded with the pair, "NULL" for none.
  std::string recordedSession(const std::string& channel, const std::string& message_id) {
    auto rows = MustExec(
        "SELECT COALESCE(session_id::text, 'NULL') FROM cs_message_dedup "
        "WHERE channel = $1 AND message_id = $2",
        {channel, message_id});
    // The pair must already be recorded: COALESCE covers a null session id, not a missing row.
    return std::string(rows.Text(0, 0));
  }

  std::string sid_a_;
  std::string sid_b_;
};

TEST_F(PostgresDedupStore, RecordsEachPairOnce) {
  DedupStore dedup(db_.get());
  struct Call {
    const char* channel;
    const char* message_id;
    bool use_b;  // record with the second session
    bool want;
  };
  constexpr Call kCalls[] = {
      {"c1", "m1", false, true},
      {"c1", "m1", false, false},  // a redelivery
      {"c2", "m1", false, true},   // the same id on another channel
      {"c1", "m1", true, false},   // another session does not make it new
  };
  // The calls share one table, so their order matters: the second and fourth meet the c1/m1 row
  // left by the first.
  for (const Call& c : kCalls) {
    SCOPED_TRACE(std::string(c.channel) + "/" + c.message_id);
    auto fresh = dedup.TryRecord({}, c.channel, c.message_id, c.use_b ? sid_b_ : sid_a_);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
    EXPECT_EQ(*fresh, c.want);
  }
  // The first session id stays with the pair.
  EXPECT_EQ(recordedSession("c1", "m1"), sid_a_);
}

TEST_F(PostgresDedupStore, EmptySessionIDIsRecordedAsNull) {
  DedupStore dedup(db_.get());
  auto fresh = dedup.TryRecord({}, "c1", "m1", "");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  // The empty id still counts as a new pair, because the session is no part of what must be
  // unique.
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(recordedSession("c1", "m1"), "NULL");
}

}  // namespace
}  // namespace tolvane::store::postgres
