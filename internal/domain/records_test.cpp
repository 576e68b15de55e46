// The JSON form of the domain records: field order, omitted keys, sorted map
// keys, and the webhook's field table for UnifiedMessage.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "internal/domain/audit/audit.h"
#include "internal/domain/intent/intent.h"
#include "internal/domain/json/decoder.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/message/message.h"
#include "internal/domain/session/session.h"
#include "internal/domain/ticket/ticket.h"
#include "internal/domain/ticketstats/stats.h"

namespace tolvane::domain {
namespace {

// Offsets are in seconds east of UTC: 8 * 3600 is 28800, which prints as +08:00.
constexpr int32_t kShanghai = 8 * 3600;

// The offset changes only how the instant prints, not the moment: at(1777606985) reads
// 11:43:05+08:00, and with offset 0 it reads 03:43:05Z.
Instant at(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = kShanghai) {
  return Instant::FromUnix(unix_seconds, nanos, offset);
}

TEST(TicketJSON, OpenTicketOmitsUnsetKeysAndSortsTheSnapshot) {
  ticket::Ticket t;
  t.ID = "wx:u1-1777606985120000000";
  t.SessionID = "wx:u1";
  t.Priority = "P1";
  t.Status = "open";
  t.HandoffReason = "refund";
  // Inserted out of order on purpose.
  t.ContextSnapshot = json::JsonMap{
      {"turn_count", 3}, {"open_id", "u1"}, {"content", "我要退款 & <快>"}, {"channel", "wx"}};
  // 120'000'000 nanoseconds print as ".12", since trailing zeros of the fraction are dropped.
  t.CreatedAt = at(1777606985, 120'000'000);
  t.UpdatedAt = at(1777606985, 120'000'000);

  EXPECT_EQ(json::Encode(t),
            R"({"id":"wx:u1-1777606985120000000","session_id":"wx:u1","priority":"P1",)"
            R"("status":"open","handoff_reason":"refund","context_snapshot":)"
            R"({"channel":"wx","content":"我要退款 \u0026 \u003c快\u003e","open_id":"u1",)"
            R"("turn_count":3},"created_at":"2026-05-01T11:43:05.12+08:00",)"
            R"("updated_at":"2026-05-01T11:43:05.12+08:00"})");
}

TEST(TicketJSON, ClosedTicketWritesEveryKeyInTableOrder) {
  ticket::Ticket t;
  t.ID = "s-1";
  t.SessionID = "s";
  t.UserID = "acct-9";
  t.Priority = "P2";
  t.Status = "closed";
  t.HandoffReason = "low_confidence";
  t.AssignedTo = "agent-1";
  t.Resolution = "done";
  t.CreatedAt = at(1777606985, 0, 0);
  t.ResolvedAt = at(1777610585, 500'000'000, 0);
  // A negative half-hour offset that also crosses midnight: 04:43:05.5Z less 5:30 is 23:13:05.5 on
  // the day before.
  t.UpdatedAt = at(1777610585, 500'000'000, -(5 * 3600 + 30 * 60));

  // ContextSnapshot is still unset here, yet its key is written as null instead of being dropped
  // like an empty user_id.
  EXPECT_EQ(
      json::Encode(t),
      R"({"id":"s-1","session_id":"s","user_id":"acct-9","priority":"P2",)"
      R"("status":"closed","handoff_reason":"low_confidence","assigned_to":"agent-1",)"
      R"("context_snapshot":null,"resolution":"done","created_at":"2026-05-01T03:43:05Z",)"
      R"("resolved_at":"2026-05-01T04:43:05.5Z","updated_at":"2026-04-30T23:13:05.5-05:30"})");

  // A present but empty snapshot is an empty object, not null.
  t.ContextSnapshot = json::JsonMap{};
  EXPECT_NE(json::Encode(t).find(R"("context_snapshot":{},)"), std::string::npos);
}

TEST(StatsJSON, WritesCountsSortedMapsAndTheAverageAsAReal) {
  ticketstats::Stats s;
  s.Total = 3;
  s.Open = 1;
  s.Resolved = 1;
  s.Closed = 1;
  s.ByChannel = {{"wx", 2}, {"app", 1}};
  s.HandoffCount = 3;
  s.AvgResolutionTimeMinutes = 12.5;
  // by_priority was never filled and still appears as {}: empty maps are kept in this record.
  EXPECT_EQ(json::Encode(s), R"({"total_tickets":3,"open":1,"resolved":1,"closed":1,)"
                             R"("by_channel":{"app":1,"wx":2},"by_priority":{},"handoff_count":3,)"
                             R"("avg_resolution_time_minutes":12.5})");
}

TEST(IntentJSON, OmitsEmptyEntities) {
  intent::Result r;
  r.Intent = "refund";
  r.Confidence = 0.65;
  r.NeedsHuman = true;
  // NeedsHuman and Sensitive are written even when false; only entities depends on having content.
  // 0.65 checks the shortest round-trip form, with no trailing binary noise.
  EXPECT_EQ(json::Encode(r),
            R"({"intent":"refund","confidence":0.65,"needs_human":true,"sensitive":false})");
  r.Entities = {{"order", "42"}, {"amount", "9.9"}};
  // entities takes its fixed place between confidence and needs_human, and its values stay
  // strings: "42", not 42.
  EXPECT_EQ(json::Encode(r),
            R"({"intent":"refund","confidence":0.65,"entities":{"amount":"9.9","order":"42"},)"
            R"("needs_human":true,"sensitive":false})");
}

TEST(SessionJSON, WritesTheContextWindowAsAnArray) {
  session::Session s;
  s.ID = "wx:u1";
  s.Channel = "wx";
  s.OpenID = "u1";
  s.Status = "idle";
  s.LastMessageAt = at(1777606985, 0, 0);
  // An empty window is written as [] and a zero turn_count as 0, while the empty user_id is left
  // out.
  EXPECT_EQ(json::Encode(s),
            R"({"id":"wx:u1","channel":"wx","open_id":"u1","status":"idle","turn_count":0,)"
            R"("last_message_at":"2026-05-01T03:43:05Z","context":[]})");

  s.UserID = "acct";
  s.TurnCount = 1;
  // Each entry is filled by position as direction, content, timestamp, so reordering those members
  // would break this line. Unlike map keys, the entries keep their given order.
  s.Context = {{"user", "hi", at(1777606985, 0, 0)}, {"assistant", "您好", at(1777606986, 0, 0)}};
  EXPECT_EQ(json::Encode(s),
            R"({"id":"wx:u1","channel":"wx","open_id":"u1","user_id":"acct","status":"idle",)"
            R"("turn_count":1,"last_message_at":"2026-05-01T03:43:05Z","context":[)"
            R"({"direction":"user","content":"hi","timestamp":"2026-05-01T03:43:05Z"},)"
            R"({"direction":"assistant","content":"您好","timestamp":"2026-05-01T03:43:06Z"}]})");
}

TEST(EventJSON, OmitsEmptyTextsAndEmptyOrAbsentMaps) {
  audit::Event e;
  e.ID = "audit-1";
  e.Type = "webhook_rejected";
  e.Action = "reject";
  e.ActorID = "system";
  e.SourceIP = "10.0.0.7";
  e.Payload = json::JsonMap{{"path", "/x"}, {"error_code", "CS_REQ_4001"}};
  e.BeforeState = json::JsonMap{};  // present but empty: still omitted
  // One nanosecond needs all nine digits, so leading zeros of the fraction must survive.
  e.CreatedAt = at(1777606985, 1, 0);
  // BeforeState is empty and AfterState absent, and neither key appears; a ticket's empty
  // snapshot, by contrast, is written as {}.
  EXPECT_EQ(json::Encode(e),
            R"({"id":"audit-1","type":"webhook_rejected","action":"reject","actor_id":"system",)"
            R"("source_ip":"10.0.0.7","payload":{"error_code":"CS_REQ_4001","path":"/x"},)"
            R"("created_at":"2026-05-01T03:43:05.000000001Z"})");

  e.SessionID = "s";
  e.TicketID = "t";
  e.Channel = "wx";
  e.OpenID = "u";
  e.AfterState = json::JsonMap{{"status", "closed"}};
  // The newly set texts land at their table places, session_id and ticket_id before type.
  // BeforeState is still empty, so only after_state joins the payload.
  EXPECT_EQ(json::Encode(e),
            R"({"id":"audit-1","session_id":"s","ticket_id":"t","type":"webhook_rejected",)"
            R"("action":"reject","channel":"wx","open_id":"u","actor_id":"system",)"
            R"("source_ip":"10.0.0.7","payload":{"error_code":"CS_REQ_4001","path":"/x"},)"
            R"("after_state":{"status":"closed"},"created_at":"2026-05-01T03:43:05.000000001Z"})");
}

TEST(UnifiedMessageJSON, WritesOptionalKeysOnlyWhenSet) {
  message::UnifiedMessage m;
  m.Channel = "wx";
  m.OpenID = "u1";
  m.Content = "hi";
  // An empty message_id and a zero timestamp are still written, the latter as year 1; user_id,
  // content_type and reply_to disappear.
  EXPECT_EQ(json::Encode(m), R"({"message_id":"","channel":"wx","open_id":"u1","content":"hi",)"
                             R"("timestamp":"0001-01-01T00:00:00Z"})");
}

TEST(UnifiedMessageJSON, FieldTableReadsTheEightKeysInAnyCase) {
  const std::string body =
      R"({"MESSAGE_ID":"m1","Channel":"wx","open_id":"u1","User_Id":"acct","CONTENT":"hi",)"
      R"("content_type":"text","timestamp":"2026-05-01T11:43:05.12+08:00","reply_to":"m0"})";
  message::UnifiedMessage m;
  // Strict mode turns a key that the table fails to match into an error instead of a silent skip.
  // "MESSAGE_ID" misses the exact pass of find and is matched by the one that folds case.
  auto r = json::Decode(body, message::UnifiedMessageFields(), m,
                        json::DecodeOptions{.DisallowUnknownFields = true});
  // The streamed text is evaluated only on failure, so error() is not called on a good result.
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  EXPECT_EQ(m.MessageID, "m1");
  EXPECT_EQ(m.Channel, "wx");
  EXPECT_EQ(m.OpenID, "u1");
  EXPECT_EQ(m.UserID, "acct");
  EXPECT_EQ(m.Content, "hi");
  EXPECT_EQ(m.ContentType, "text");
  // The parsed instant keeps the sender's +08:00 instead of turning into UTC.
  EXPECT_EQ(m.Timestamp.Format(), "2026-05-01T11:43:05.12+08:00");
  EXPECT_EQ(m.ReplyTo, "m0");

  // Encoding and decoding again gives the same message.
  message::UnifiedMessage again;
  // Strict mode here also proves that each key the encoder writes is one the table knows.
  ASSERT_TRUE(json::Decode(json::Encode(m), message::UnifiedMessageFields(), again,
                           json::DecodeOptions{.DisallowUnknownFields = true})
                  .has_value());
  EXPECT_EQ(json::Encode(again), json::Encode(m));

  message::UnifiedMessage refused;
  auto bad = json::Decode(R"({"channel":"wx","sender":"u1"})", message::UnifiedMessageFields(),
                          refused, json::DecodeOptions{.DisallowUnknownFields = true});
  ASSERT_FALSE(bad.has_value());
  // An unknown key is reported as it came, without the "field ...:" prefix that Fill puts before a
  // bad value's error.
  EXPECT_EQ(bad.error().error.Text(), "unknown field \"sender\"");
}

}  // namespace
}  // namespace tolvane::domain
