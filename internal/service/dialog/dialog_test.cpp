/*
 * Drives the dialog service through Process against the in-memory stores and checks replies,
 * stored sessions, tickets and audit events. Thin wrappers stand between the service and the
 * stores: they forward each call, log the writing ones with their transaction state, and fail the
 * one call that a shared Fault value selects. A hand-set clock makes ids and timestamps exact,
 * while other doubles fix the handoff decision, count commits and rollbacks, record conversation
 * turns or swap the knowledge table between reads. Faults, clock and optional collaborators are
 * set before the Process call they should affect, because the wrappers and the clock read their
 * values at call time.
 */
#include "internal/service/dialog/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/knowledge/library.h"
#include "internal/knowledge/table.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"
#include "internal/store/memory/audit_store.h"
#include "internal/store/memory/dedup_store.h"
#include "internal/store/memory/session_store.h"
#include "internal/store/memory/ticket_store.h"

namespace tolvane::service::dialog {
namespace {

using domain::Context;
using domain::Instant;
using domain::message::UnifiedMessage;
using domain::session::MessageContext;
using domain::session::Session;

// With the built-in table this text is recognized as "refund" and handed off with priority P1, so
// a single message takes a test down the ticket path.
constexpr std::string_view kRefund = "我要退款";
// The built-in table's texts, byte for byte.
constexpr std::string_view kHandoffReply = "已为您转人工客服，请稍候，我们会尽快处理。";
// The concurrency test tells a repeat from a processed turn by comparing the reply with this text,
// so it must equal what the built-in table returns.
constexpr std::string_view kDuplicateReply = "duplicate message ignored";

// Where a test makes one collaborator fail.
enum class Fault {
  // With this value each wrapper forwards to its real collaborator.
  kNone,
  kGetOrCreate,
  kTryRecord,
  kRecognize,
  kShouldHandoff,
  kCreate,
  kSave,
  kAdd
};

// Carries a recognizable text and a code, because the tests check both to show that Process hands
// the error object through instead of building a new one.
domain::Error injected() { return domain::Error("injected failure", domain::ErrorCode::kCanceled); }

// When set, the wrappers below note each store call and whether its context
// carried a unit of work ("save:tx") or not ("save:-").
std::vector<std::string>* store_calls = nullptr;
// Does nothing while store_calls is null. The append is unsynchronized, so a test that runs turns
// on several threads has to use the stores without these wrappers.
void note(const char* op, const Context& ctx) {
  if (store_calls) store_calls->push_back(std::string(op) + (ctx.CurrentScope() ? ":tx" : ":-"));
}

// A unit of work that only counts how it ended.
class CountingTransactor final : public domain::Transactor {
 public:
  // Has no content: its presence on the context is what note() turns into ":tx".
  struct Scope final : domain::Scope {};
  // domain::Transactor
  domain::Result<> Run(const Context& ctx,
                       const std::function<domain::Result<>(const Context&)>& fn) override {
    // The scope goes on a derived context handed to the callback. A store call made with the outer
    // context instead would be noted as ":-", which is how the tests catch a write that escapes
    // the unit of work.
    auto r = fn(ctx.WithScope(std::make_shared<Scope>()));
    if (!r) {
      ++rollbacks;
      return r;
    }
    // Models a commit that fails although the callback succeeded. By then the turn has already
    // produced a result, so the caller must prefer this error to that result.
    if (fail_commit) {
      ++rollbacks;
      return domain::Fail("commit failed");
    }
    ++commits;
    return domain::Ok();
  }
  // Forwards the context without a scope, so the session lookup made directly under Hold shows as
  // ":-" while the calls inside the nested Run show as ":tx".
  domain::Result<> Hold(const Context& ctx,
                        const std::function<domain::Result<>(const Context&)>& fn) override {
    ++holds;
    return fn(ctx);
  }
  // Counters are the whole effect of a rollback here. Nothing is undone in the memory stores, so a
  // message id recorded in a failed unit stays recorded.
  int commits = 0, rollbacks = 0, holds = 0;
  bool fail_commit = false;
};

// The wrappers below pass every call to a real collaborator unless the test
// made that call the failing one.
class FaultySessions final : public domain::session::SessionRepository {
 public:
  // Keeps a reference to the fault, not a copy, so a test can change the failing step between two
  // Process calls. Both arguments must outlive the wrapper.
  FaultySessions(domain::session::SessionRepository& inner, const Fault& fault)
      : inner_(inner), fault_(fault) {}
  // domain::session::SessionRepository
  domain::Result<Session> GetByID(const Context& ctx, const std::string& id) override {
    // Neither noted nor made to fail, since the pipeline looks sessions up through GetOrCreate.
    return inner_.GetByID(ctx, id);
  }
  domain::Result<Session> GetOrCreate(const Context& ctx, const std::string& channel,
                                      const std::string& open_id, Instant now) override {
    // Noted before the fault check, so a call that is about to fail still appears in the log.
    note("get_or_create", ctx);
    if (fault_ == Fault::kGetOrCreate) return domain::Fail(injected());
    return inner_.GetOrCreate(ctx, channel, open_id, now);
  }
  domain::Result<> Save(const Context& ctx, Session sess) override {
    note("save", ctx);
    // Fails before the inner store is touched, so the session stays as the lookup left it. The
    // per-step table further down relies on this.
    if (fault_ == Fault::kSave) return domain::Fail(injected());
    return inner_.Save(ctx, sess);
  }

 private:
  domain::session::SessionRepository& inner_;
  const Fault& fault_;
};

// Covers the last store call of a turn. A failure here comes after the ticket and the session were
// written.
class FaultyAudits final : public domain::audit::AuditRepository {
 public:
  FaultyAudits(domain::audit::AuditRepository& inner, const Fault& fault)
      : inner_(inner), fault_(fault) {}
  // domain::audit::AuditRepository
  domain::Result<> Add(const Context& ctx, domain::audit::Event event) override {
    note("add", ctx);
    if (fault_ == Fault::kAdd) return domain::Fail(injected());
    return inner_.Add(ctx, event);
  }

 private:
  domain::audit::AuditRepository& inner_;
  const Fault& fault_;
};

// Reached when the decision is a handoff, so Fault::kCreate needs a message such as kRefund to
// have an effect.
class FaultyTickets final : public domain::ticket::TicketRepository {
 public:
  FaultyTickets(domain::ticket::TicketRepository& inner, const Fault& fault)
      : inner_(inner), fault_(fault) {}
  // domain::ticket::TicketRepository
  domain::Result<> Create(const Context& ctx, domain::ticket::Ticket t) override {
    note("create", ctx);
    if (fault_ == Fault::kCreate) return domain::Fail(injected());
    return inner_.Create(ctx, t);
  }
  domain::Result<domain::ticket::Ticket> GetByID(const Context& ctx,
                                                 const std::string& id) override {
    return inner_.GetByID(ctx, id);
  }

 private:
  domain::ticket::TicketRepository& inner_;
  const Fault& fault_;
};

// Reached when the message has an id. Without one the service skips the store, and
// Fault::kTryRecord would not fire.
class FaultyDedup final : public domain::message::DedupRepository {
 public:
  FaultyDedup(domain::message::DedupRepository& inner, const Fault& fault)
      : inner_(inner), fault_(fault) {}
  // domain::message::DedupRepository
  domain::Result<bool> TryRecord(const Context& ctx, const std::string& channel,
                                 const std::string& message_id,
                                 const std::string& session_id) override {
    note("try_record", ctx);
    // Returning before the inner call leaves the id unrecorded, so a redelivery after this fault
    // counts as new.
    if (fault_ == Fault::kTryRecord) return domain::Fail(injected());
    return inner_.TryRecord(ctx, channel, message_id, session_id);
  }

 private:
  domain::message::DedupRepository& inner_;
  const Fault& fault_;
};

// Also keeps the window of the last call, to show what the recognizer saw.
class SpyIntent final : public intent::Recognizer {
 public:
  explicit SpyIntent(const Fault& fault) : fault_(fault) {}
  // service::intent::Recognizer
  domain::Result<domain::intent::Result> Recognize(
      const Context& ctx, const knowledge::Table& knowledge, const std::string& session_id,
      const std::string& message, const std::vector<MessageContext>& window) override {
    // Copied before the fault check and by value: the argument is the turn's live window, which
    // gains the reply after recognition and is later moved into Save.
    last_window = window;
    if (fault_ == Fault::kRecognize) return domain::Fail(injected());
    return inner_.Recognize(ctx, knowledge, session_id, message, window);
  }
  std::vector<MessageContext> last_window;

 private:
  intent::Service inner_;
  const Fault& fault_;
};

// Wraps the real policy, so decisions follow the knowledge table passed in unless the fault is
// set.
class FaultyHandoff final : public handoff::HandoffDecider {
 public:
  explicit FaultyHandoff(const Fault& fault) : fault_(fault) {}
  // service::handoff::HandoffDecider
  domain::Result<handoff::Decision> ShouldHandoff(const Context& ctx,
                                                  const knowledge::Table& knowledge,
                                                  const domain::intent::Result* intent,
                                                  int64_t turn_count) override {
    if (fault_ == Fault::kShouldHandoff) return domain::Fail(injected());
    return inner_.ShouldHandoff(ctx, knowledge, intent, turn_count);
  }

 private:
  handoff::Service inner_;
  const Fault& fault_;
};

class DialogTest : public testing::Test {
 protected:
  DialogTest() {
    // The lambda reads now_ at each call, so assigning now_ in a test moves the service's clock.
    // It stands still otherwise, which gives the reply, ticket and audit event of one turn equal
    // stamps.
    svc_.SetClock([this] { return now_; });
  }

  // The empty default id bypasses de-duplication, so equal texts can be sent repeatedly. The
  // timestamp stays unset for Process to fill from the clock. Channel and user lead to the session
  // id "webchat:u1".
  static UnifiedMessage message(std::string_view content, std::string_view id = "") {
    UnifiedMessage m;
    m.MessageID = std::string(id);
    m.Channel = "webchat";
    m.OpenID = "u1";
    m.Content = std::string(content);
    return m;
  }

  // Takes its own copy, so a timestamp filled in by Process does not reach the caller; tests that
  // check it call Process themselves. A failure is recorded without ending the test, and an empty
  // Result is returned, because ASSERT macros cannot be used in a function that returns a value.
  Result mustProcess(UnifiedMessage m) {
    auto got = svc_.Process({}, &m);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    return got.has_value() ? *got : Result{};
  }

  // Reads the store behind the wrapper, so it shows what was really saved and adds nothing to the
  // call log.
  Session storedSession() {
    auto got = sessions_.GetByID({}, "webchat:u1");
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? *got : Session{};
  }

  // A failed read gives -1, which cannot match an expected count and so shows up as a test
  // failure.
  int64_t ticketCount() {
    auto s = tickets_.GetStats({});
    return s ? s->Total : -1;
  }

  // Returns a sorted set, so comparisons do not depend on the order of keys. A missing map and an
  // empty one both give the empty set.
  static std::set<std::string> keys(const std::optional<domain::json::JsonMap>& m) {
    std::set<std::string> out;
    if (m) {
      for (const auto& kv : *m) out.insert(std::string(kv.key()));
    }
    return out;
  }

  // A fixed wall time far from the real one, in a non-UTC zone.
  Instant now_ = Instant::FromUnix(1893456000, 123456789, 8 * 3600);
  // Each wrapper below is built with a reference to this member, so one assignment affects
  // whichever of them checks for that value.
  Fault fault_ = Fault::kNone;

  // The real stores come first because the wrappers bind to them. Tests read results from these
  // directly.
  store::memory::SessionStore sessions_;
  store::memory::AuditStore audits_;
  store::memory::TicketStore tickets_;
  store::memory::DedupStore dedup_;
  FaultySessions faulty_sessions_{sessions_, fault_};
  FaultyAudits faulty_audits_{audits_, fault_};
  FaultyTickets faulty_tickets_{tickets_, fault_};
  FaultyDedup faulty_dedup_{dedup_, fault_};
  SpyIntent intent_{fault_};
  FaultyHandoff handoff_{fault_};
  // Declared last: it refers to the members above, and reverse destruction order removes it before
  // them.
  Service svc_{faulty_sessions_, faulty_audits_, &faulty_tickets_,
               &faulty_dedup_,   intent_,        handoff_};
};

// Covers the plain path with no handoff: the lookup creates the session, the turn adds two window
// entries, and one audit event is written.
TEST_F(DialogTest, FirstMessageOpensSessionAndRecordsOneTurn) {
  UnifiedMessage m = message("你好", "m1");
  // Process is called directly because the test inspects the message afterwards, which mustProcess
  // would hide behind its copy.
  auto got = svc_.Process({}, &m);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(m.Timestamp, now_);  // a missing timestamp is filled in

  EXPECT_EQ(got->SessionID, "webchat:u1");
  EXPECT_EQ(got->Reply, knowledge::BuiltIn()->Answer("general"));
  ASSERT_TRUE(got->Intent.has_value());
  EXPECT_EQ(got->Intent->Intent, "general");
  EXPECT_EQ(got->Intent->Confidence, 0.65);
  ASSERT_TRUE(got->Handoff.has_value());
  EXPECT_FALSE(got->Handoff->ShouldHandoff);
  // A decision against a handoff still carries a priority, unlike the blank decision returned for
  // a duplicate.
  EXPECT_EQ(got->Handoff->Priority, "P3");
  EXPECT_EQ(got->TicketID, "");

  const Session s = storedSession();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.TurnCount, 1);
  EXPECT_EQ(s.LastMessageAt, now_);
  ASSERT_EQ(s.Context.size(), 2u);
  EXPECT_EQ(s.Context[0].Direction, "user");
  EXPECT_EQ(s.Context[0].Content, "你好");
  EXPECT_EQ(s.Context[0].Timestamp, now_);
  EXPECT_EQ(s.Context[1].Direction, "assistant");
  EXPECT_EQ(s.Context[1].Content, got->Reply);
  EXPECT_EQ(s.Context[1].Timestamp, now_);
  EXPECT_EQ(ticketCount(), 0);

  const auto events = audits_.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  // Session id, a dash and the clock's nanoseconds. The exact match is possible because the clock
  // is fixed.
  EXPECT_EQ(e.ID, "webchat:u1-" + std::to_string(now_.UnixNano()));
  EXPECT_EQ(e.Type, "message_processed");
  EXPECT_EQ(e.Action, "process");
  EXPECT_EQ(e.SessionID, "webchat:u1");
  EXPECT_EQ(e.TicketID, "");
  EXPECT_EQ(e.Channel, "webchat");
  EXPECT_EQ(e.OpenID, "u1");
  EXPECT_EQ(e.ActorID, "u1");
  EXPECT_EQ(e.CreatedAt, now_);  // the pipeline's clock, not the store's
  // The "ticket_id" key is left out altogether when no ticket was opened, not stored as an empty
  // string.
  EXPECT_EQ(keys(e.Payload), (std::set<std::string>{"intent", "reply"}));
  EXPECT_EQ(e.Payload->at("intent").as_string(), "general");
  EXPECT_EQ(e.Payload->at("reply").as_string(), got->Reply);
}

// Four turns yield eight entries for six places. Before the fourth turn the window holds q1 to q3
// with their replies; appending q4 drops q1, and appending its reply drops the reply to q1.
TEST_F(DialogTest, WindowKeepsTheNewestSixEntries) {
  // Lies 1000 seconds before the fixture's clock, so an entry stamped with the clock instead of
  // the message's own time would be noticed.
  const Instant sent = Instant::FromUnix(1893455000, 0);
  for (int turn = 1; turn <= 4; ++turn) {
    UnifiedMessage m = message("q" + std::to_string(turn));
    m.Timestamp = sent.Add(std::chrono::seconds(turn));
    // Moves the clock by a minute per turn while the messages are one second apart, keeping the
    // two time sources distinguishable throughout.
    now_ = now_.Add(std::chrono::minutes(1));
    mustProcess(m);
    // The recognizer sees the window already ending with this message.
    ASSERT_FALSE(intent_.last_window.empty());
    EXPECT_EQ(intent_.last_window.back().Content, m.Content);
    EXPECT_LE(intent_.last_window.size(), kContextWindowSize);
  }
  const Session s = storedSession();
  EXPECT_EQ(s.TurnCount, 4);
  ASSERT_EQ(s.Context.size(), 6u);
  // The null places are replies, whose text is not compared here.
  const char* want_content[] = {"q2", nullptr, "q3", nullptr, "q4", nullptr};
  for (size_t i = 0; i < s.Context.size(); ++i) {
    SCOPED_TRACE(i);
    // Entries alternate, starting with a user message because whole turns were dropped. For slot 4
    // the expected time is 2 + 4 / 2 = 4 seconds after `sent`, the time given to q4.
    const bool user = i % 2 == 0;
    EXPECT_EQ(s.Context[i].Direction, user ? "user" : "assistant");
    if (user) {
      EXPECT_EQ(s.Context[i].Content, want_content[i]);
      // A message's own timestamp is kept.
      EXPECT_EQ(s.Context[i].Timestamp, sent.Add(std::chrono::seconds(2 + i / 2)));
    }
  }
  // The reply is stamped with the clock of its turn, not with the time of the message it answers.
  EXPECT_EQ(s.Context.back().Timestamp, now_);
}

TEST_F(DialogTest, DuplicateChangesNothing) {
  mustProcess(message(kRefund, "m1"));
  const Session before = storedSession();

  // Moving the clock makes the later LastMessageAt comparison meaningful: had the duplicate
  // touched the session, the time would be five seconds newer.
  now_ = now_.Add(std::chrono::seconds(5));
  const Result dup = mustProcess(message(kRefund, "m1"));
  EXPECT_EQ(dup.SessionID, "webchat:u1");
  EXPECT_EQ(dup.Reply, "duplicate message ignored");
  ASSERT_TRUE(dup.Intent.has_value());
  EXPECT_EQ(dup.Intent->Intent, "general");
  // Zero separates this from a fallback that was really recognized, which comes back with 0.65.
  EXPECT_EQ(dup.Intent->Confidence, 0);
  EXPECT_FALSE(dup.Intent->NeedsHuman);
  EXPECT_FALSE(dup.Intent->Sensitive);
  ASSERT_TRUE(dup.Handoff.has_value());
  EXPECT_FALSE(dup.Handoff->ShouldHandoff);
  EXPECT_EQ(dup.Handoff->Reason, "");
  EXPECT_EQ(dup.Handoff->Priority, "");
  EXPECT_EQ(dup.TicketID, "");

  const Session after = storedSession();
  EXPECT_EQ(after.TurnCount, before.TurnCount);
  EXPECT_EQ(after.LastMessageAt, before.LastMessageAt);
  EXPECT_EQ(after.Context.size(), before.Context.size());
  // The single ticket and the single audit event are those of the first delivery.
  EXPECT_EQ(ticketCount(), 1);
  EXPECT_EQ(audits_.Events().size(), 1u);

  // Without an id, or on another channel, the same message is taken in again.
  mustProcess(message(kRefund));
  UnifiedMessage other = message(kRefund, "m1");
  other.Channel = "sms";
  mustProcess(other);
  // The message without an id is the second turn of this session. The one sent over "sms" belongs
  // to another session and does not count here.
  EXPECT_EQ(storedSession().TurnCount, 2);
  // One ticket each from the first delivery, the message without an id and the "sms" message.
  EXPECT_EQ(ticketCount(), 3);
  EXPECT_EQ(audits_.Events().size(), 3u);
}

// A null de-duplication store turns the check off, so the same id delivered twice runs two full
// turns.
TEST_F(DialogTest, WithoutDedupStoreNothingIsADuplicate) {
  Service svc(sessions_, audits_, &tickets_, nullptr, intent_, handoff_);
  svc.SetClock([this] { return now_; });
  for (int i = 0; i < 2; ++i) {
    UnifiedMessage m = message("hi", "m1");
    ASSERT_TRUE(svc.Process({}, &m).has_value());
  }
  EXPECT_EQ(storedSession().TurnCount, 2);
}

TEST_F(DialogTest, HandoffOpensTicket) {
  // A reading no earlier test handed out as an id, so the id carries it as is.
  now_ = Instant::FromUnix(4'300'000'000, 123456789, 8 * 3600);
  // The account id of the session travels into the ticket.
  auto sess = sessions_.GetOrCreate({}, "webchat", "u1", now_);
  ASSERT_TRUE(sess.has_value());
  // Set through the store because an inbound message as built here has no account id. The lookup
  // in Process then has to return this saved session, whose turn count is still zero.
  sess->UserID = "acct-9";
  ASSERT_TRUE(sessions_.Save({}, *sess).has_value());

  const Result got = mustProcess(message(kRefund, "m1"));
  const std::string want_id = "webchat:u1-" + std::to_string(now_.UnixNano());
  EXPECT_EQ(got.TicketID, want_id);
  // The handoff text replaces the answer generated for the refund intent, both in the result and
  // in the stored window.
  EXPECT_EQ(got.Reply, kHandoffReply);
  ASSERT_TRUE(got.Handoff.has_value());
  EXPECT_TRUE(got.Handoff->ShouldHandoff);
  EXPECT_EQ(got.Intent->Intent, "refund");
  EXPECT_EQ(storedSession().Status, "handoff");
  EXPECT_EQ(storedSession().Context.back().Content, kHandoffReply);

  auto found = tickets_.GetByID({}, want_id);
  ASSERT_TRUE(found.has_value());
  const auto& t = *found;
  EXPECT_EQ(t.SessionID, "webchat:u1");
  EXPECT_EQ(t.UserID, "acct-9");
  EXPECT_EQ(t.Priority, "P1");
  EXPECT_EQ(t.Status, "open");
  EXPECT_EQ(t.HandoffReason, "refund");
  EXPECT_EQ(t.AssignedTo, "");
  EXPECT_EQ(t.Resolution, "");
  EXPECT_FALSE(t.ResolvedAt.has_value());
  EXPECT_EQ(t.CreatedAt, now_);
  EXPECT_EQ(t.UpdatedAt, now_);
  EXPECT_EQ(keys(t.ContextSnapshot),
            (std::set<std::string>{"channel", "content", "open_id", "turn_count"}));
  EXPECT_EQ(t.ContextSnapshot->at("channel").as_string(), "webchat");
  EXPECT_EQ(t.ContextSnapshot->at("open_id").as_string(), "u1");
  EXPECT_EQ(t.ContextSnapshot->at("content").as_string(), kRefund);
  ASSERT_TRUE(t.ContextSnapshot->at("turn_count").is_int64());
  // The count is raised before the snapshot is taken, so the first turn is recorded as 1, not 0.
  EXPECT_EQ(t.ContextSnapshot->at("turn_count").as_int64(), 1);

  const auto events = audits_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, want_id);
  // The pipeline puts the ticket's id in the payload and leaves the event's own TicketID empty.
  EXPECT_EQ(events[0].TicketID, "");
  EXPECT_EQ(keys(events[0].Payload), (std::set<std::string>{"intent", "reply", "ticket_id"}));
  EXPECT_EQ(events[0].Payload->at("ticket_id").as_string(), want_id);
  EXPECT_EQ(events[0].Payload->at("reply").as_string(), kHandoffReply);
  EXPECT_EQ(events[0].Payload->at("intent").as_string(), "refund");

  // The next message is answered again; another handoff opens another ticket.
  now_ = now_.Add(std::chrono::seconds(1));
  const Result next = mustProcess(message("你好"));
  EXPECT_EQ(next.TicketID, "");
  // Status follows the latest decision: a session that was handed off returns to idle as soon as a
  // turn needs no handoff.
  EXPECT_EQ(storedSession().Status, "idle");
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_NE(mustProcess(message("转人工")).TicketID, "");
  // The refund and the third message opened tickets; the greeting between them did not.
  EXPECT_EQ(ticketCount(), 2);
}

// A null ticket store drops the ticket, yet the reply, the decision and the session status still
// say that the conversation was handed off.
TEST_F(DialogTest, HandoffWithoutTicketStore) {
  Service svc(sessions_, audits_, nullptr, &dedup_, intent_, handoff_);
  svc.SetClock([this] { return now_; });
  UnifiedMessage m = message(kRefund, "m1");
  auto got = svc.Process({}, &m);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Reply, kHandoffReply);
  EXPECT_TRUE(got->Handoff->ShouldHandoff);
  EXPECT_EQ(got->TicketID, "");
  EXPECT_EQ(storedSession().Status, "handoff");
  EXPECT_EQ(ticketCount(), 0);
  const auto events = audits_.Events();
  ASSERT_EQ(events.size(), 1u);
  // With no ticket id to report, the payload has the same keys as that of a turn without a
  // handoff.
  EXPECT_EQ(keys(events[0].Payload), (std::set<std::string>{"intent", "reply"}));
}

// Hands every message off with a fixed decision.
class FixedDecider final : public handoff::HandoffDecider {
 public:
  // Ignores the intent and turn count, so a test can feed in a decision the real policy might not
  // produce.
  explicit FixedDecider(handoff::Decision d) : d_(std::move(d)) {}
  // service::handoff::HandoffDecider
  domain::Result<handoff::Decision> ShouldHandoff(const Context&, const knowledge::Table&,
                                                  const domain::intent::Result*, int64_t) override {
    return d_;
  }

 private:
  handoff::Decision d_;
};

TEST_F(DialogTest, TicketGetsDefaultPriorityWhenDecisionHasNone) {
  // Hands off with a reason but an empty priority, the case in which the ticket must get its
  // default.
  FixedDecider decider({true, "low_confidence", ""});
  Service svc(sessions_, audits_, &tickets_, &dedup_, intent_, decider);
  svc.SetClock([this] { return now_; });
  UnifiedMessage m = message("你好");
  auto got = svc.Process({}, &m);
  ASSERT_TRUE(got.has_value());
  auto t = tickets_.GetByID({}, got->TicketID);
  ASSERT_TRUE(t.has_value());
  // The default is filled in between the decision and the stored ticket, so the two differ: P2 on
  // the ticket, empty in the returned decision.
  EXPECT_EQ(t->Priority, "P2");
  EXPECT_EQ(t->HandoffReason, "low_confidence");
  EXPECT_EQ(got->Handoff->Priority, "");  // the decision itself is passed on as returned
}

TEST_F(DialogTest, NullMessageFails) {
  auto got = svc_.Process({}, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "message is nil");
}

// Runs without a transactor, so each write takes effect by itself and whatever preceded the
// failing step remains. The cases follow the order of the pipeline's calls.
TEST_F(DialogTest, CollaboratorErrorIsReturnedUnchangedAndEarlierStepsStay) {
  struct Case {
    Fault fault;
    const char* name;
    // Zero means the lookup stored a fresh session but the turn's changed copy never reached it.
    // Only a successful Save raises it to 1, as in the "add" case.
    int64_t stored_turns;  // -1: no session stored
    int64_t tickets;
    size_t audits;
    bool marked_seen;  // a redelivery would be a duplicate
  };
  const Case cases[] = {
      {Fault::kGetOrCreate, "get_or_create", -1, 0, 0, false},
      {Fault::kTryRecord, "try_record", 0, 0, 0, false},
      {Fault::kRecognize, "recognize", 0, 0, 0, true},
      {Fault::kShouldHandoff, "should_handoff", 0, 0, 0, true},
      {Fault::kCreate, "create", 0, 0, 0, true},
      {Fault::kSave, "save", 0, 1, 0, true},
      {Fault::kAdd, "add", 1, 1, 0, true},
  };
  // Each case builds its own stores, so leftovers of one failure cannot affect the counts of the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::memory::SessionStore sessions;
    store::memory::AuditStore audits;
    store::memory::TicketStore tickets;
    store::memory::DedupStore dedup;
    // A local that shadows nothing shared: the wrappers below refer to it, so it is declared
    // before them.
    Fault fault = c.fault;
    FaultySessions fs(sessions, fault);
    FaultyAudits fa(audits, fault);
    FaultyTickets ft(tickets, fault);
    FaultyDedup fd(dedup, fault);
    SpyIntent fi(fault);
    FaultyHandoff fh(fault);
    Service svc(fs, fa, &ft, &fd, fi, fh);
    svc.SetClock([this] { return now_; });

    UnifiedMessage m = message(kRefund, "m1");
    auto got = svc.Process({}, &m);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "injected failure");
    EXPECT_TRUE(got.error().Is(domain::ErrorCode::kCanceled));

    auto stored = sessions.GetByID({}, "webchat:u1");
    EXPECT_EQ(stored ? stored->TurnCount : -1, c.stored_turns);
    EXPECT_EQ(tickets.GetStats({})->Total, c.tickets);
    EXPECT_EQ(audits.Events().size(), c.audits);
    // Asks the real store directly. True means the id was new, so the negation tells whether the
    // failed turn had already recorded it. The call records the id itself and therefore comes
    // after the turn.
    auto fresh = dedup.TryRecord({}, "webchat", "m1", "x");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(!*fresh, c.marked_seen);
  }
}

TEST_F(DialogTest, WithTransactorTheTurnsWritesShareOneUnitOfWork) {
  CountingTransactor tx;
  svc_.SetTransactor(&tx);
  std::vector<std::string> calls;
  // Points a global at a local vector. It is set back to null before the first ASSERT, since an
  // early return would otherwise leave it pointing at a destroyed vector.
  store_calls = &calls;
  mustProcess(message(kRefund, "m1"));
  // The session lookup stays outside; every write of the turn joins the unit.
  EXPECT_EQ(calls, (std::vector<std::string>{"get_or_create:-", "try_record:tx", "create:tx",
                                             "save:tx", "add:tx"}));
  EXPECT_EQ(tx.commits, 1);
  EXPECT_EQ(tx.holds, 1);

  // A duplicate is answered from inside the unit too, which then commits.
  calls.clear();
  EXPECT_EQ(mustProcess(message(kRefund, "m1")).Reply, kDuplicateReply);
  EXPECT_EQ(calls, (std::vector<std::string>{"get_or_create:-", "try_record:tx"}));
  // A duplicate is a successful outcome, not an error, so its unit commits like that of a normal
  // turn.
  EXPECT_EQ(tx.commits, 2);
  store_calls = nullptr;

  // A failing step rolls the unit back and its error comes back unchanged.
  fault_ = Fault::kSave;
  // Needs a new id: a repeat of m1 would be answered as a duplicate and never get as far as Save.
  UnifiedMessage m = message(kRefund, "m2");
  auto failed = svc_.Process({}, &m);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected failure");
  EXPECT_EQ(tx.rollbacks, 1);

  // So does a commit that fails after every step succeeded.
  fault_ = Fault::kNone;
  tx.fail_commit = true;
  // Another new id, because m2 is still recorded in the memory store despite the counted rollback.
  m = message(kRefund, "m3");
  auto uncommitted = svc_.Process({}, &m);
  ASSERT_FALSE(uncommitted.has_value());
  EXPECT_EQ(uncommitted.error().Text(), "commit failed");
}

// Keeps every turn given to it; fails while `fail` is set.
class RecordingConversation final : public domain::session::ConversationWriter {
 public:
  // domain::session::ConversationWriter
  domain::Result<> AppendTurn(const Context& ctx, const std::string& session_id,
                              const MessageContext& user,
                              const MessageContext& assistant) override {
    // Uses the same log as the store wrappers, so the position of this write among the others can
    // be checked.
    note("append", ctx);
    if (fail) return domain::Fail(injected());
    // Copies both entries: they refer to the session's window, which the service moves into Save
    // right after this call.
    turns.push_back({session_id, user, assistant});
    return domain::Ok();
  }
  struct Turn {
    std::string session_id;
    MessageContext user, assistant;
  };
  std::vector<Turn> turns;
  bool fail = false;
};

TEST_F(DialogTest, EachTurnsMessageAndReplyGoToTheConversationWithTheTurnsWrites) {
  CountingTransactor tx;
  RecordingConversation conversation;
  svc_.SetTransactor(&tx);
  svc_.SetConversationWriter(&conversation);
  std::vector<std::string> calls;
  store_calls = &calls;
  UnifiedMessage hello = message("你好", "m1");
  // Ten seconds before the clock, so the message's time and the reply's time can be told apart in
  // the recorded turn.
  hello.Timestamp = Instant::FromUnix(1893455990, 0);
  const Result first = mustProcess(hello);
  // The conversation is written before the session is saved. No "create" appears because a
  // greeting opens no ticket.
  EXPECT_EQ(calls, (std::vector<std::string>{"get_or_create:-", "try_record:tx", "append:tx",
                                             "save:tx", "add:tx"}));
  store_calls = nullptr;
  const Result handoff = mustProcess(message(kRefund, "m2"));
  mustProcess(message(kRefund, "m2"));  // a duplicate writes nothing

  ASSERT_EQ(conversation.turns.size(), 2u);
  const auto& t1 = conversation.turns[0];
  EXPECT_EQ(t1.session_id, "webchat:u1");
  EXPECT_EQ(t1.user.Direction, "user");
  EXPECT_EQ(t1.user.Content, "你好");
  EXPECT_EQ(t1.user.Timestamp, hello.Timestamp);
  EXPECT_EQ(t1.assistant.Direction, "assistant");
  EXPECT_EQ(t1.assistant.Content, first.Reply);
  EXPECT_EQ(t1.assistant.Timestamp, now_);
  EXPECT_EQ(conversation.turns[1].user.Content, kRefund);
  EXPECT_EQ(conversation.turns[1].assistant.Content, kHandoffReply);
  EXPECT_EQ(conversation.turns[1].assistant.Content, handoff.Reply);
  // The session's own window is as it would be without the writer.
  EXPECT_EQ(storedSession().Context.size(), 4u);

  // A write that fails fails the turn, which is rolled back.
  conversation.fail = true;
  // The writer fails after the id is recorded and before Save, so the call has to come back as an
  // error and the unit has to roll back.
  UnifiedMessage m = message("再见", "m3");
  auto failed = svc_.Process({}, &m);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected failure");
  EXPECT_EQ(tx.rollbacks, 1);
}

// A table unlike the built-in one in every part a turn reads: a keyword, an
// answer, the policy's figures and priorities, the fallback and both texts.
std::shared_ptr<const knowledge::Table> customTable() {
  knowledge::Draft draft = knowledge::BuiltInDraft();
  draft.Version = "custom";
  draft.Rules[0].Keywords.push_back("Money Back");
  draft.Answers[0].second = "quota, the custom answer";
  draft.FallbackIntent = "other";
  draft.Handoff.LowConfidenceMinTurns = 1;
  // Above the 0.65 confidence of the fallback intent, so together with the minimum of one turn an
  // unrecognized message is handed off at once.
  draft.Handoff.LowConfidenceThreshold = 0.7;
  draft.Handoff.LowConfidencePriority = "P0";
  draft.HandoffReply = "handoff, the custom text";
  draft.DuplicateReply = "duplicate, the custom text";
  // Building a table can fail. The error text is added to the test output, and null is returned.
  auto made = knowledge::Table::Make(std::move(draft));
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
  return made ? *made : nullptr;
}

// Hands out `first` on the first snapshot after Reset and the built-in table
// on every later one, so that a turn reading the table twice shows a mix.
class SwitchingSource final : public knowledge::Source {
 public:
  explicit SwitchingSource(std::shared_ptr<const knowledge::Table> first)
      : first_(std::move(first)) {}
  // knowledge::Source
  const knowledge::Table& Snapshot() const override {
    // The count is raised first, so the call that makes it 1 gets the custom table. A second read
    // within the same turn would get the built-in one and change the replies checked below.
    return ++calls == 1 ? *first_ : *knowledge::BuiltIn();
  }
  // Mutable because Snapshot is const. The test sets it back to 0 before each message.
  mutable int calls = 0;

 private:
  std::shared_ptr<const knowledge::Table> first_;
};

TEST_F(DialogTest, EachTurnReadsOneTableThroughout) {
  SwitchingSource source(customTable());
  svc_.SetKnowledge(source);
  struct Case {
    std::string_view content;
    std::string_view id;
    std::string_view intent;
    double confidence;
    bool handoff;
    std::string_view reason;
    std::string_view priority;
    std::string_view reply;
  };
  // The order matters: the cases share one session and one de-duplication store, and the last is a
  // repeat only because the one before it has recorded "m3".
  const Case cases[] = {
      // A keyword only the table has, lower-cased like the built-in ones.
      {"I want my money back", "m1", "refund", 0.99, true, "refund", "P1",
       "handoff, the custom text"},
      {"quota?", "m2", "quota", 0.92, false, "", "P3", "quota, the custom answer"},
      // The fallback, unsure enough for the table's threshold from turn 1.
      {"hello", "m3", "other", 0.65, true, "low_confidence", "P0", "handoff, the custom text"},
      // A redelivery: the table's duplicate text and fallback intent.
      {"hello", "m3", "other", 0, false, "", "", "duplicate, the custom text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    source.calls = 0;
    now_ = now_.Add(std::chrono::seconds(1));
    const Result got = mustProcess(message(c.content, c.id));
    // Exactly one snapshot per turn, including the turn answered as a duplicate.
    EXPECT_EQ(source.calls, 1);
    ASSERT_TRUE(got.Intent.has_value());
    EXPECT_EQ(got.Intent->Intent, c.intent);
    EXPECT_EQ(got.Intent->Confidence, c.confidence);
    ASSERT_TRUE(got.Handoff.has_value());
    EXPECT_EQ(got.Handoff->ShouldHandoff, c.handoff);
    EXPECT_EQ(got.Handoff->Reason, c.reason);
    EXPECT_EQ(got.Handoff->Priority, c.priority);
    EXPECT_EQ(got.Reply, c.reply);
  }
  const auto events = audits_.Events();
  // Four messages but three events, as the redelivery writes none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Payload->at("reply").as_string(), "handoff, the custom text");
  // A ticket and its audit event share an id, so the third event leads to the ticket of the
  // low-confidence handoff.
  auto t = tickets_.GetByID({}, events[2].ID);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Priority, "P0");
}

// Uses the stores and services without wrappers, since the call log and the recognizer spy are not
// synchronized. The service keeps its default system clock.
TEST(DialogConcurrency, ConcurrentTurnsOnSharedStores) {
  store::memory::SessionStore sessions;
  store::memory::AuditStore audits;
  store::memory::TicketStore tickets;
  store::memory::DedupStore dedup;
  intent::Service recognizer;
  handoff::Service policy;
  Service svc(sessions, audits, &tickets, &dedup, recognizer, policy);

  // Every thread delivers the same messages: each is taken in exactly once.
  constexpr int kThreads = 8;
  constexpr int kMessages = 24;
  constexpr int kUsers = 4;
  // Holds the threads until all eight have arrived, so that deliveries of the same id really
  // compete.
  std::latch start(kThreads);
  std::atomic<int> taken{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int k = 0; k < kMessages; ++k) {
        UnifiedMessage m;
        m.MessageID = "m" + std::to_string(k);
        m.Channel = "webchat";
        // Derived from the message number, so each thread sends a given id to the same user: m5
        // goes to u1 in all eight threads.
        m.OpenID = "u" + std::to_string(k % kUsers);
        m.Content = k % 2 == 0 ? std::string(kRefund) : "额度";
        auto got = svc.Process({}, &m);
        if (!got) {
          failed.fetch_add(1);
        } else if (got->Reply != kDuplicateReply) {
          taken.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failed.load(), 0);
  // Eight threads make 8 * 24 = 192 deliveries, of which 24 are processed and 168 get the
  // duplicate reply. This holds only if checking and recording an id is one atomic step.
  EXPECT_EQ(taken.load(), kMessages);
  EXPECT_EQ(audits.Events().size(), static_cast<size_t>(kMessages));
  // Even message numbers carry the refund text, which gives 12 tickets for 24 messages.
  EXPECT_EQ(tickets.GetStats({})->Total, kMessages / 2);
  for (int u = 0; u < kUsers; ++u) {
    auto s = sessions.GetByID({}, "webchat:u" + std::to_string(u));
    ASSERT_TRUE(s.has_value());
    // Turns of one user may overlap, and the later save wins.
    EXPECT_GE(s->TurnCount, 1);
    // Each user is sent 24 / 4 = 6 different messages. Overlapping turns may start from the same
    // stored count, so the final value can be lower than 6 but not higher.
    EXPECT_LE(s->TurnCount, kMessages / kUsers);
    EXPECT_LE(s->Context.size(), kContextWindowSize);
  }
}

}  // namespace
}  // namespace tolvane::service::dialog
