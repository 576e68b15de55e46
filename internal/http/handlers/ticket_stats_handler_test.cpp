/*
 * Drives the statistics handler with a recorded request and writer, over in-memory stores or over
 * stubs that fail. The fixture gives the handler a fixed clock, so the event's times can be
 * compared exactly. The first two tests look at the answer to an empty and to a filled store, the
 * first also at the access event; the last one builds its own handlers to break the statistics
 * source, then the trail, then to leave the trail out.
 */
#include "internal/http/handlers/ticket_stats_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/http/handlers/testing_test.h"
#include "internal/platform/httpx/testing_test.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::http::handlers {
namespace {

using domain::Instant;
using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;
using testing::FailingAudit;

// 2026-01-01T08:00:00.25+08:00: a fraction and a zone, both visible in the
// event.
constexpr Instant kNow = Instant::FromUnix(1767225600, 250000000, 8 * 3600);

class FailingStats final : public domain::ticketstats::TicketStatsService {
 public:
  // domain::ticketstats::TicketStatsService
  domain::Result<domain::ticketstats::Stats> GetStats(const domain::Context&) override {
    return domain::Fail("store down");
  }
};

// The query is set on the request afterwards, so a test can show that it has no effect. The
// default remote address carries a port, as a peer address does.
RecordingWriter get(TicketStatsHandler& h, std::string query = "",
                    std::string remote = "10.0.0.7:51234") {
  RecordingWriter w;
  auto r = newRequest("GET", "/api/v1/customer-service/tickets/stats", "", std::move(remote));
  r.raw_query = std::move(query);
  h.Get(w, r);
  return w;
}

class TicketStatsTest : public ::testing::Test {
 protected:
  TicketStatsTest() {
    handler_.SetClock([] { return kNow; });
  }

  store::memory::TicketStore tickets_;
  store::memory::AuditStore audits_;
  // Declared after the stores it refers to: members are built in this order and destroyed in
  // reverse, so the stores outlive the handler.
  TicketStatsHandler handler_{tickets_, &audits_};
};

TEST_F(TicketStatsTest, EmptyStoreAnswersZerosAndLeavesOneAccessEvent) {
  auto w = get(handler_, "actor_id=agent-7", "[::1]:8080");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), R"({"total_tickets":0,"open":0,"resolved":0,"closed":0,"by_channel":{},)"
                      R"("by_priority":{},"handoff_count":0,"avg_resolution_time_minutes":0})"
                      "\n");

  auto events = audits_.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  ASSERT_TRUE(e.ID.starts_with("audit-")) << e.ID;
  // At least, not equal: the number after "audit-" starts from the clock reading but may have been
  // moved on to stay unique within the process.
  EXPECT_GE(std::stoll(e.ID.substr(6)), kNow.UnixNano());
  EXPECT_EQ(e.Type, "ticket_stats_accessed");
  EXPECT_EQ(e.Action, "ticket_stats_accessed");
  EXPECT_EQ(e.ActorID, "system");  // the query's actor plays no part
  // The port is taken off, the brackets of the IPv6 address stay.
  EXPECT_EQ(e.SourceIP, "[::1]");
  EXPECT_EQ(e.CreatedAt, kNow);
  ASSERT_TRUE(e.AfterState.has_value());
  EXPECT_EQ(e.AfterState->size(), 1u);
  // The quarter second of kNow is gone here but the zone is kept; CreatedAt above holds the full
  // reading.
  EXPECT_EQ(e.AfterState->at("stats_accessed_at").as_string(), "2026-01-01T08:00:00+08:00");
  EXPECT_FALSE(e.Payload.has_value());
  EXPECT_FALSE(e.BeforeState.has_value());
  EXPECT_EQ(e.SessionID + e.TicketID + e.Channel + e.OpenID, "");
}

TEST_F(TicketStatsTest, FiguresComeFromTheStoreUnchanged) {
  domain::ticket::Ticket t;
  t.ID = "T1";
  t.Priority = "P1";
  t.Status = "open";
  t.HandoffReason = "refund";
  t.ContextSnapshot = domain::json::JsonMap{{"channel", "web"}};
  ASSERT_TRUE(tickets_.Create({}, t).has_value());
  t.ID = "T2";
  t.CreatedAt = Instant::FromUnix(1767225600, 0);
  ASSERT_TRUE(tickets_.Create({}, t).has_value());
  // T2 is resolved 90 seconds after its creation, which gives 90 / 60 = 1.5 minutes. T1 stays open
  // and must not enter the average: counted in, it would halve the figure to 0.75. Both tickets
  // share the handoff reason, hence the count of 2.
  ASSERT_TRUE(tickets_.Resolve({}, "T2", "done", "", "", t.CreatedAt.Add(std::chrono::seconds(90)))
                  .has_value());

  auto w = get(handler_);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            R"({"total_tickets":2,"open":1,"resolved":1,"closed":0,"by_channel":{"web":2},)"
            R"("by_priority":{"P1":2},"handoff_count":2,"avg_resolution_time_minutes":1.5})"
            "\n");
}

TEST(TicketStatsFailures, StoreFailureIs500WithoutEventAuditFailureChangesNothing) {
  FailingStats broken;
  store::memory::AuditStore audits;
  TicketStatsHandler failing(broken, &audits);
  failing.SetClock([] { return kNow; });
  auto w = get(failing);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), R"({"error":{"code":"CS_SYS_5002","message":"list tickets failed"}})"
                      "\n");
  EXPECT_TRUE(audits.Events().empty());

  store::memory::TicketStore tickets;
  FailingAudit audit;
  TicketStatsHandler unaudited(tickets, &audit);
  unaudited.SetClock([] { return kNow; });
  EXPECT_EQ(get(unaudited).status(), 200);
  // The handler did try to record the access, so the 200 above was given in spite of the trail's
  // error.
  EXPECT_EQ(audit.calls, 1);

  // No clock is set here: with a null trail the handler returns before it reads one.
  TicketStatsHandler without_trail(tickets, nullptr);
  EXPECT_EQ(get(without_trail).status(), 200);
}

}  // namespace
}  // namespace tolvane::http::handlers
