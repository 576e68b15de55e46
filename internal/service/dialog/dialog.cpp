#include "internal/service/dialog/dialog.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/json/writer.h"
#include "internal/service/handoff/ticket.h"
#include "internal/service/reply/reply.h"

namespace tolvane::service::dialog {
namespace {

namespace ds = domain::session;

constexpr std::string_view kMessageNil = "message is nil";

// Appends an entry and keeps only the newest kContextWindowSize entries,
// oldest first. In a full window the oldest entry's strings take the new one,
// keeping the room they have. Returns how many entries were dropped.
size_t appendToWindow(std::vector<ds::MessageContext>& window, std::string_view direction,
                      std::string_view content, const domain::Instant& at) {
  static_assert(kContextWindowSize > 0);
  if (window.size() < kContextWindowSize) {
    window.push_back({std::string(direction), std::string(content), at});
    return 0;
  }
  const size_t dropped = window.size() - kContextWindowSize + 1;
  window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(kContextWindowSize));
  // A shift by moves rather than std::rotate, whose swaps move each string three times.
  ds::MessageContext oldest = std::move(window.front());
  std::move(window.begin() + 1, window.end(), window.begin());
  ds::MessageContext& entry = window.back();
  entry = std::move(oldest);
  entry.Direction.assign(direction);
  entry.Content.assign(content);
  entry.Timestamp = at;
  return dropped;
}

// The answer to a message that was already taken in: nothing is recognized,
// decided or stored. The intent is the fallback's, with no confidence.
Result duplicateResult(const knowledge::Table& knowledge, const std::string& session_id) {
  domain::intent::Result intent;
  intent.Intent = knowledge.FallbackIntent();
  intent.Confidence = 0;
  Result r{session_id, knowledge.DuplicateReply(), std::move(intent), handoff::Decision{}, ""};
  r.Duplicate = true;
  return r;
}

}  // namespace

Service::Service(ds::SessionRepository& sessions, domain::audit::AuditRepository& audits,
                 domain::ticket::TicketRepository* tickets, domain::message::DedupRepository* dedup,
                 intent::Recognizer& intent, handoff::HandoffDecider& handoff)
    : sessions_(sessions),
      audits_(audits),
      tickets_(tickets),
      dedup_(dedup),
      intent_(intent),
      handoff_(handoff),
      now_(domain::SystemNow),
      knowledge_(&knowledge::BuiltInSource()) {}

domain::Result<Result> Service::Process(const domain::Context& ctx,
                                        domain::message::UnifiedMessage* msg) {
  if (msg == nullptr) return domain::Fail(std::string(kMessageNil));

  // One reading of the clock stamps everything this turn writes, and one
  // table answers it, even when a reload publishes another meanwhile.
  const domain::Instant now = now_();
  const knowledge::Table& knowledge = knowledge_->Snapshot();
  if (msg->Timestamp.IsZero()) msg->Timestamp = now;

  if (transactor_ == nullptr) {
    auto got = sessions_.GetOrCreate(ctx, msg->Channel, msg->OpenID, now);
    if (!got) return domain::Fail(std::move(got.error()));
    return runTurn(ctx, knowledge, *msg, std::move(*got), now);
  }

  // The lookup and the turn's unit of work share one held connection, so a
  // turn waits for a connection once. Everything the turn writes commits
  // together or not at all: a failed turn leaves no de-duplication record
  // behind, so the channel's redelivery is processed instead of being taken
  // for a duplicate.
  std::optional<domain::Result<Result>> out;
  auto held = transactor_->Hold(ctx, [&](const domain::Context& conn) -> domain::Result<> {
    auto got = sessions_.GetOrCreate(conn, msg->Channel, msg->OpenID, now);
    if (!got) return domain::Fail(std::move(got.error()));
    ds::Session sess = std::move(*got);
    return transactor_->Run(conn, [&](const domain::Context& tx) -> domain::Result<> {
      out = runTurn(tx, knowledge, *msg, std::move(sess), now);
      if (!*out) return domain::Fail(out->error());
      return domain::Ok();
    });
  });
  if (!held) return domain::Fail(std::move(held.error()));
  return std::move(*out);
}

domain::Result<Result> Service::runTurn(const domain::Context& ctx,
                                        const knowledge::Table& knowledge,
                                        const domain::message::UnifiedMessage& m, ds::Session sess,
                                        const domain::Instant& now) {
  const domain::message::UnifiedMessage* msg = &m;

  if (!msg->MessageID.empty() && dedup_ != nullptr) {
    auto fresh = dedup_->TryRecord(ctx, msg->Channel, msg->MessageID, sess.ID);
    if (!fresh) return domain::Fail(std::move(fresh.error()));
    if (!*fresh) return duplicateResult(knowledge, sess.ID);
  }

  // The turn runs on this copy; the store sees it only at Save, by then with
  // its final status.
  sess.Status = std::string(ds::kStatusProcessing);
  sess.TurnCount += 1;
  sess.LastMessageAt = now;
  size_t dropped = appendToWindow(sess.Context, ds::kDirectionUser, msg->Content, msg->Timestamp);

  auto recognized = intent_.Recognize(ctx, knowledge, sess.ID, msg->Content, sess.Context);
  if (!recognized) return domain::Fail(std::move(recognized.error()));
  domain::intent::Result intent = std::move(*recognized);

  auto decided = handoff_.ShouldHandoff(ctx, knowledge, &intent, sess.TurnCount);
  if (!decided) return domain::Fail(std::move(decided.error()));
  handoff::Decision decision = std::move(*decided);

  std::string reply(reply::Generate(knowledge, &intent));
  // The id of the turn's ticket and of its audit event alike: the ticket
  // copies it, the event takes it.
  std::string id = handoff::TicketID(sess.ID, now);
  std::string ticket_id;
  if (decision.ShouldHandoff) {
    sess.Status = std::string(ds::kStatusHandoff);
    if (tickets_ != nullptr) {
      domain::ticket::Ticket t = handoff::OpenTicket(id,
                                                     handoff::TicketFields{
                                                         .SessionID = sess.ID,
                                                         .UserID = sess.UserID,
                                                         .Priority = decision.Priority,
                                                         .Reason = decision.Reason,
                                                         .Snapshot =
                                                             domain::json::JsonMap{
                                                                 {"channel", msg->Channel},
                                                                 {"open_id", msg->OpenID},
                                                                 {"content", msg->Content},
                                                                 {"turn_count", sess.TurnCount},
                                                             },
                                                     },
                                                     now);
      if (auto created = tickets_->Create(ctx, std::move(t)); !created) {
        return domain::Fail(std::move(created.error()));
      }
      ticket_id = id;
    }
    // A handoff always answers with the handoff text, ticket or not.
    reply = knowledge.HandoffReply();
  } else {
    sess.Status = std::string(ds::kStatusIdle);
  }

  dropped += appendToWindow(sess.Context, ds::kDirectionAssistant, reply, now);
  if (conversation_ != nullptr) {
    // The window's last two entries are this turn's message and reply.
    static_assert(kContextWindowSize >= 2);
    const auto& window = sess.Context;
    if (auto kept =
            conversation_->AppendTurn(ctx, sess.ID, window[window.size() - 2], window.back());
        !kept) {
      return domain::Fail(std::move(kept.error()));
    }
  }

  std::string session_id = sess.ID;
  if (auto saved = sessions_.Save(ctx, std::move(sess)); !saved) {
    return domain::Fail(std::move(saved.error()));
  }

  domain::audit::Event event;
  event.ID = std::move(id);
  event.Type = std::string(domain::audit::kTypeMessageProcessed);
  event.Action = std::string(domain::audit::kActionProcess);
  event.SessionID = session_id;
  event.Channel = msg->Channel;
  event.OpenID = msg->OpenID;
  event.ActorID = msg->OpenID;
  // Built member by member into room for all of them: the initializer-list
  // form makes every value twice and searches for each key already there.
  auto& payload = event.Payload.emplace();
  payload.reserve(ticket_id.empty() ? 2 : 3);
  payload.emplace("intent", intent.Intent);
  payload.emplace("reply", reply);
  if (!ticket_id.empty()) payload.emplace("ticket_id", ticket_id);
  event.CreatedAt = now;
  if (auto added = audits_.Add(ctx, std::move(event)); !added) {
    return domain::Fail(std::move(added.error()));
  }

  Result out{std::move(session_id), std::move(reply), std::move(intent), std::move(decision),
             std::move(ticket_id)};
  out.WindowDropped = dropped;
  return out;
}

}  // namespace tolvane::service::dialog
