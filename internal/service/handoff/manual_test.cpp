/*
 * Runs the manual handoff against the in-memory stores, with a wrapper in front of the session and
 * ticket stores that can be told to fail. The fixture fixes the clock and saves one session,
 * "web:u1". The tests call Open and then look into the stores themselves to see what was left
 * behind.
 */
#include "internal/service/handoff/manual.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/service/handoff/ticket.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::service::handoff {
namespace {

using domain::ErrorCode;
using domain::Instant;

// The instant the service's clock returns on every call, so the ticket's times can be compared
// exactly.
constexpr Instant kNow = Instant::FromUnix(1767225600, 250000000, 8 * 3600);

// Passes reads and writes on to the memory stores unless told to fail with an
// error of a given kind.
class Flaky final : public domain::session::SessionGetter, public domain::ticket::TicketCreator {
 public:
  Flaky(store::memory::SessionStore& sessions, store::memory::TicketStore& tickets)
      : sessions_(sessions), tickets_(tickets) {}
  // domain::session::SessionGetter
  domain::Result<domain::session::Session> GetByID(const domain::Context& ctx,
                                                   const std::string& id) override {
    // Returns before the store is reached, so a failure set here leaves no trace in it.
    if (fail_lookup) return domain::Fail("lookup failed", *fail_lookup);
    return sessions_.GetByID(ctx, id);
  }
  // domain::ticket::TicketCreator
  domain::Result<> Create(const domain::Context& ctx, domain::ticket::Ticket t) override {
    if (fail_create) return domain::Fail("create failed", *fail_create);
    return tickets_.Create(ctx, std::move(t));
  }
  // Empty means pass the call on. Public, so that a test can switch failures between calls on one
  // service.
  std::optional<ErrorCode> fail_lookup, fail_create;

 private:
  store::memory::SessionStore& sessions_;
  store::memory::TicketStore& tickets_;
};

class ManualHandoffTest : public ::testing::Test {
 protected:
  ManualHandoffTest() {
    // Set before any ticket is opened; otherwise the system clock would stamp it and the
    // comparison with kNow would fail.
    service_.SetClock([] { return kNow; });
    domain::session::Session s;
    s.ID = "web:u1";
    s.Channel = "web";
    s.OpenID = "u1";
    s.UserID = "acct-1";
    s.Status = "idle";
    EXPECT_TRUE(sessions_.Save({}, s).has_value());
  }

  static ManualRequest request(std::string session_id, std::string priority = "") {
    return ManualRequest{std::move(session_id), "wants a human", std::move(priority), "agent-7",
                         "10.0.0.9"};
  }

  // The order of these members matters: flaky_ keeps references to the two stores and service_
  // keeps references to flaky_, so each is built after what it refers to and destroyed before it.
  store::memory::SessionStore sessions_;
  store::memory::TicketStore tickets_;
  store::memory::AuditStore audits_;
  Flaky flaky_{sessions_, tickets_};
  // flaky_ is passed twice because it serves as both the session getter and the ticket creator.
  ManualHandoff service_{flaky_, flaky_, &audits_};
};

TEST_F(ManualHandoffTest, OpensTheTicketTheDialogWouldAndOneEvent) {
  // The accented letter shows that upper-casing reaches beyond ASCII: a plain ASCII mapping would
  // turn the "p" into "P" and leave the letter after it small.
  auto opened = service_.Open({}, request("web:u1", "p\u00e91"));
  ASSERT_TRUE(opened.has_value()) << opened.error().error.Text();
  EXPECT_EQ(opened->Priority, "P\u00c91");
  EXPECT_TRUE(opened->TicketID.starts_with("web:u1-")) << opened->TicketID;

  auto t = tickets_.GetByID({}, opened->TicketID);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->SessionID, "web:u1");
  EXPECT_EQ(t->UserID, "acct-1");
  EXPECT_EQ(t->Priority, "P\u00c91");
  EXPECT_EQ(t->Status, "open");
  EXPECT_EQ(t->HandoffReason, "wants a human");
  EXPECT_EQ(t->CreatedAt, kNow);
  EXPECT_EQ(t->UpdatedAt, kNow);
  auto events = audits_.Events();
  // Stops the test here if the count is wrong, since the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TicketID, opened->TicketID);
  EXPECT_TRUE(events[0].ID.starts_with("handoff-")) << events[0].ID;

  // No priority asked for: the default every handoff ticket gets.
  auto plain = service_.Open({}, request("web:u1"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Priority, kDefaultPriority);
  // Both tickets belong to the same session and the same fixed instant, so their ids differ only
  // because the id source does not repeat itself.
  EXPECT_NE(plain->TicketID, opened->TicketID);
}

TEST_F(ManualHandoffTest, FailuresNameTheirStepAndKeepTheStoresError) {
  struct Case {
    const char* name;
    std::optional<ErrorCode> lookup, create;
    ManualFailure::Step step;
    ErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {"unknown session", std::nullopt, std::nullopt, ManualFailure::Step::kSessionLookup,
       ErrorCode::kNotFound, "session not found: web:nobody"},
      {"session store down", ErrorCode::kUnavailable, std::nullopt,
       ManualFailure::Step::kSessionLookup, ErrorCode::kUnavailable, "lookup failed"},
      {"ticket refused", std::nullopt, ErrorCode::kConflict, ManualFailure::Step::kTicketCreate,
       ErrorCode::kConflict, "create failed"},
      {"ticket store timed out", std::nullopt, ErrorCode::kDeadlineExceeded,
       ManualFailure::Step::kTicketCreate, ErrorCode::kDeadlineExceeded, "create failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are assigned on every pass, even when empty, so a failure set for one row does not
    // carry over to the next.
    flaky_.fail_lookup = c.lookup;
    flaky_.fail_create = c.create;
    // The row that sets no failure asks for a session that was never saved, so its error comes
    // from the memory store itself. The other rows use the saved session, which leaves the set
    // failure as the only thing that can stop them.
    const bool unknown = !c.lookup && !c.create;
    auto opened = service_.Open({}, request(unknown ? "web:nobody" : "web:u1"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().step, c.step);
    EXPECT_TRUE(opened.error().error.Is(c.code));
    EXPECT_EQ(opened.error().error.Text(), c.text);
  }
  // Nothing was stored and no event written for any of them.
  EXPECT_TRUE(tickets_.ListOpen({}, 0).value().empty());
  EXPECT_TRUE(audits_.Events().empty());
}

}  // namespace
}  // namespace tolvane::service::handoff
