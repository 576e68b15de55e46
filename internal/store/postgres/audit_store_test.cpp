/*
 * Stores events through AuditStore in a real database and reads the rows back with SQL, to check
 * the column mapping, the time stamp, the refusal of a taken id, the request id and the repair of
 * broken text. The row helper loads one row into an AuditRow, with its JSON columns parsed so that
 * they compare as values. Three of the tests store the id "audit-1", so each must start without
 * that row in the table.
 */
#include "internal/store/postgres/audit_store.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "internal/domain/json/decoder.h"
#include "internal/store/postgres/testdb_test.h"

namespace tolvane::store::postgres {
namespace {

using domain::Instant;
using domain::audit::Event;

// Must not be zero, or Add would store the clock's reading and the comparison with the row would
// fail.
const Instant kAt = Instant::FromUnix(1767225600, 120'000'000, 8 * 3600);

// Bad JSON records a failure showing the text and yields a null value, so the caller goes on.
boost::json::value parse(std::string_view text) {
  auto v = domain::json::ReadValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Keeps absent and empty apart: null gives no map, while "{}" gives a map without entries. Other
// text must be a JSON object.
std::optional<domain::json::JsonMap> mapOf(const char* json) {
  if (json == nullptr) return std::nullopt;
  return parse(json).as_object();
}

// One stored audit row, as the tests compare it.
struct AuditRow {
  std::string tenant, object_type, object_id, action, actor;
  boost::json::value before, after;
  // Empty for SQL NULL, which a plain string could not tell from empty text.
  std::optional<std::string> source_ip;
  Instant created_at;
};

class PostgresAuditStore : public testing::PostgresTest {
 protected:
  // Uses EXPECT and a default row when the id does not match exactly one row, since gtest's ASSERT
  // macros cannot return from a function with a result. The indexes 0 to 8 below follow the order
  // of the selected columns.
  AuditRow row(const std::string& id) {
    auto rows = MustExec(
        "SELECT tenant_id, object_type, object_id, action, before_state::text, "
        "after_state::text, actor_id, source_ip, created_at FROM cs_audit_logs WHERE id = $1",
        {id});
    EXPECT_EQ(rows.Count(), 1) << id;
    if (rows.Count() != 1) return {};
    AuditRow r;
    r.tenant = rows.Text(0, 0);
    r.object_type = rows.Text(0, 1);
    r.object_id = rows.Text(0, 2);
    r.action = rows.Text(0, 3);
    r.before = parse(rows.Text(0, 4));
    r.after = parse(rows.Text(0, 5));
    r.actor = rows.Text(0, 6);
    if (!rows.IsNull(0, 7)) r.source_ip = std::string(rows.Text(0, 7));
    r.created_at = *rows.Time(0, 8);
    return r;
  }
};

TEST_F(PostgresAuditStore, MapsEachEventToItsRow) {
  // The defaults describe an event with nothing but a type, so a case names only the fields that
  // matter to it.
  struct Case {
    const char* name;
    // The event.
    const char* ticket_id = "";
    const char* session_id = "";
    const char* type = "t";
    const char* action = "";
    const char* actor_id = "";
    const char* open_id = "";
    const char* source_ip = "";
    const char* payload = nullptr;  // JSON object text; null: absent
    const char* before = nullptr;
    const char* after = nullptr;
    // The row.
    const char* object_type = "";
    const char* object_id = "";
    const char* want_action = "";
    const char* want_before = "{}";
    const char* want_after = "{}";
    const char* want_actor = "";
    const char* want_ip = nullptr;  // null: NULL
  };
  // The first case sets competing values to show which one wins: ticket "t1" beats session "s1",
  // the after-state beats the payload, and " assign " is trimmed to "assign". Its expected JSON
  // lists the keys in another order, which is harmless because parsed objects compare regardless
  // of key order.
  const Case kCases[] = {
      {.name = "ticket event",
       .ticket_id = "t1",
       .session_id = "s1",
       .type = "ticket_state_changed",
       .action = " assign ",
       .actor_id = " agent-7 ",
       .source_ip = "[::1]",
       .payload = R"({"p":1})",
       .after = R"({"status":"assigned","assigned_to":"a1"})",
       .object_type = "ticket",
       .object_id = "t1",
       .want_action = "assign",
       .want_after = R"({"assigned_to":"a1","status":"assigned"})",
       .want_actor = "agent-7",
       .want_ip = "[::1]"},
      {.name = "blank ticket id falls back to the session",
       .ticket_id = "  ",
       .session_id = " s1",
       .type = "message_processed",
       .action = "process",
       .open_id = "u1",
       .payload = R"({"intent":"general","reply":"hi"})",
       .object_type = "message_processed",
       .object_id = " s1",
       .want_action = "process",
       .want_after = R"({"intent":"general","reply":"hi"})",
       .want_actor = "u1"},
      {.name = "neither ticket nor session is the system",
       .type = "webhook_rejected",
       .action = "reject",
       .actor_id = "system",
       .source_ip = "10.0.0.1",
       .object_type = "webhook_rejected",
       .object_id = "system",
       .want_action = "reject",
       .want_actor = "system",
       .want_ip = "10.0.0.1"},
      {.name = "blank actor takes the open id untrimmed",
       .actor_id = "   ",
       .open_id = " u2",
       .object_type = "t",
       .object_id = "system",
       .want_action = "update",
       .want_actor = " u2"},
      {.name = "an empty after-state gives way to the payload",
       .action = "  ",
       .payload = R"({"score":5})",
       .before = R"({"b":true})",
       .after = "{}",
       .object_type = "t",
       .object_id = "system",
       .want_action = "update",
       .want_before = R"({"b":true})",
       .want_after = R"({"score":5})",
       .want_actor = "system"},
  };
  AuditStore store(db_.get());
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Event e;
    // Gives "audit-1" to "audit-5", one id per case, because a repeated id would be refused.
    e.ID = "audit-" + std::to_string(++n);
    e.TicketID = c.ticket_id;
    e.SessionID = c.session_id;
    e.Type = c.type;
    e.Action = c.action;
    e.Channel = "web";
    e.ActorID = c.actor_id;
    e.OpenID = c.open_id;
    e.SourceIP = c.source_ip;
    e.Payload = mapOf(c.payload);
    e.BeforeState = mapOf(c.before);
    e.AfterState = mapOf(c.after);
    e.CreatedAt = kAt;
    auto added = store.Add({}, e);
    // Ends the test here, as there would be no row to read back.
    ASSERT_TRUE(added.has_value()) << added.error().Text();

    const AuditRow r = row(e.ID);
    EXPECT_EQ(r.tenant, "default");
    EXPECT_EQ(r.object_type, c.object_type);
    EXPECT_EQ(r.object_id, c.object_id);
    EXPECT_EQ(r.action, c.want_action);
    EXPECT_EQ(r.before, parse(c.want_before));
    EXPECT_EQ(r.after, parse(c.want_after));
    EXPECT_EQ(r.actor, c.want_actor);
    EXPECT_EQ(r.source_ip, c.want_ip ? std::optional<std::string>(c.want_ip) : std::nullopt);
    EXPECT_EQ(r.created_at, kAt);
  }
}

TEST_F(PostgresAuditStore, ZeroTimeIsStampedAndATakenIDRefused) {
  AuditStore store(db_.get());
  Event e;
  e.ID = "audit-1";
  e.Type = "feedback";
  // Read before Add, so the stored time can be bounded from below.
  const Instant before = domain::SystemNow();
  ASSERT_TRUE(store.Add({}, e).has_value());
  const Instant stored = row("audit-1").created_at;
  // PostgreSQL keeps microseconds, so a finer clock reading can come back slightly earlier than it
  // was taken; a millisecond of slack covers that.
  EXPECT_GE(stored.Sub(before), -std::chrono::milliseconds(1));
  EXPECT_LE(stored.Sub(before), std::chrono::minutes(1));

  // Add took its own copy, so the event still has a zero time and the same id. The error must come
  // from Add itself, with the database's unique violation (SQLSTATE 23505) turned into kConflict.
  auto again = store.Add({}, e);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(domain::ErrorCode::kConflict)) << again.error().Text();
}

TEST_F(PostgresAuditStore, RowsCarryTheRequestIDOfTheEventOrElseOfTheContext) {
  AuditStore store(db_.get());
  struct Case {
    const char* id;
    const char* event_request;  // the event's own
    const char* ctx_request;    // the context's
    std::optional<std::string> stored;
  };
  // In the second case both ids are set and the event's wins. In the third both are empty, and
  // NULLIF turns the empty text into NULL.
  const Case cases[] = {
      {"audit-r1", "", "req-ctx", "req-ctx"},
      {"audit-r2", "req-event", "req-ctx", "req-event"},
      {"audit-r3", "", "", std::nullopt},  // outside a request: none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Event e;
    e.ID = c.id;
    e.Type = "feedback";
    e.CreatedAt = kAt;
    e.RequestID = c.event_request;
    ASSERT_TRUE(store.Add(domain::Context().WithRequestID(c.ctx_request), e).has_value());
    auto rows = MustExec("SELECT request_id FROM cs_audit_logs WHERE id = $1", {c.id});
    ASSERT_EQ(rows.Count(), 1);
    // NULL is checked through IsNull, so a row holding empty text would fail the third case.
    if (c.stored) {
      EXPECT_EQ(rows.Text(0, 0), *c.stored);
    } else {
      EXPECT_TRUE(rows.IsNull(0, 0));
    }
  }
}

TEST_F(PostgresAuditStore, TextThatIsNotUtf8IsStoredWithReplacements) {
  AuditStore store(db_.get());
  Event e;
  e.ID = "audit-1";
  e.Type = "message_processed";
  e.SessionID = "s1";
  // The byte FF never occurs in UTF-8, so it must come back as the replacement character U+FFFD,
  // whose bytes are EF BF BD.
  e.ActorID = "u\xFF";
  // A reply cut inside a character, and a NUL in a key and a value.
  e.Payload = domain::json::JsonMap{{"reply", "\xE4\xBD\xA0\xE5\xA5"},
                                    {std::string("k\0", 2), std::string("a\0b", 3)}};
  auto added = store.Add({}, e);
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  const AuditRow r = row("audit-1");
  EXPECT_EQ(r.actor, "u\xEF\xBF\xBD");
  // The two bytes left of the cut character become one replacement, and each NUL becomes one too,
  // in the key as well as in the value. The literal is split before the last "b" because that
  // letter is a hex digit and would otherwise be read as part of the escape \xBD.
  EXPECT_EQ(r.after, parse("{\"reply\":\"\xE4\xBD\xA0\xEF\xBF\xBD\","
                           "\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD"
                           "b\"}"));
}

}  // namespace
}  // namespace tolvane::store::postgres
