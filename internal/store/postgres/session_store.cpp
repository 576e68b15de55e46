#include "internal/store/postgres/session_store.h"

#include <string>
#include <utility>

#include "internal/store/postgres/text_params.h"

namespace tolvane::store::postgres {
namespace {

namespace ds = domain::session;

// A concurrent insert can win the race for a new pair; each lost race ends
// with that session visible to the next lookup, so a few rounds suffice.
constexpr int kLookups = 4;

// One round trip finds the user's current session or, when there is none,
// opens it. It gives way to a concurrent first message of the same user: the
// unique index over (channel, open_id) of sessions that are not closed
// refuses the second row, and then no row comes back.
constexpr std::string_view kGetOrCreate =
    "WITH found AS ("
    "SELECT id::text AS id, channel, open_id, COALESCE(user_id,'') AS user_id, status, "
    "turn_count, last_message_at, created_at, updated_at FROM cs_sessions "
    "WHERE channel = $1 AND open_id = $2 AND status != 'closed' "
    "ORDER BY updated_at DESC LIMIT 1), "
    "made AS ("
    "INSERT INTO cs_sessions(channel, open_id, status, turn_count, last_message_at) "
    "SELECT $1, $2, 'idle', 0, $3::timestamptz WHERE NOT EXISTS (SELECT 1 FROM found) "
    "ON CONFLICT (channel, open_id) WHERE status <> 'closed' DO NOTHING "
    "RETURNING id::text, channel, open_id, COALESCE(user_id,''), status, turn_count, "
    "last_message_at, created_at, updated_at) "
    "SELECT * FROM found UNION ALL SELECT * FROM made";

constexpr std::string_view kSelectByID =
    "SELECT id::text, channel, open_id, COALESCE(user_id,''), status, turn_count, "
    "last_message_at, created_at, updated_at FROM cs_sessions WHERE id = $1::uuid";

constexpr std::string_view kUpdate =
    "UPDATE cs_sessions SET user_id = NULLIF($2,''), status = $3, turn_count = $4, "
    "last_message_at = $5, updated_at = NOW() WHERE id = $1::uuid";

// The session row beside each of its latest turns, oldest first; the turn's
// columns are NULL when it has none.
constexpr std::string_view kSelectConversation =
    "SELECT s.id::text, s.channel, s.open_id, COALESCE(s.user_id,''), s.status, s.turn_count, "
    "s.last_message_at, s.created_at, s.updated_at, t.user_content, t.user_at, t.reply, "
    "t.created_at FROM cs_sessions s LEFT JOIN LATERAL ("
    "SELECT id, user_content, user_at, reply, created_at FROM cs_conversation_turns "
    "WHERE session_id = s.id ORDER BY id DESC LIMIT $2) t ON TRUE "
    "WHERE s.id = $1::uuid ORDER BY t.id";

// A turn's message and reply, one row.
constexpr std::string_view kInsertTurn =
    "INSERT INTO cs_conversation_turns(session_id, user_content, user_at, reply, created_at) "
    "VALUES ($1::uuid, $2, $3, $4, $5)";

// Each turn gives two messages.
static_assert(ds::kMaxConversationMessages % 2 == 0);

// The first row of `rows` as a session with an empty context. The creation
// and update times are read by the statements but have no field.
domain::Result<ds::Session> sessionAt(const Rows& rows) {
  ds::Session s;
  s.ID = std::string(rows.Text(0, 0));
  s.Channel = std::string(rows.Text(0, 1));
  s.OpenID = std::string(rows.Text(0, 2));
  s.UserID = std::string(rows.Text(0, 3));
  s.Status = std::string(rows.Text(0, 4));
  auto turns = rows.Int(0, 5);
  if (!turns) return domain::Fail(std::move(turns.error()));
  s.TurnCount = *turns;
  auto last = rows.Time(0, 6);
  if (!last) return domain::Fail(std::move(last.error()));
  s.LastMessageAt = *last;
  return s;
}

}  // namespace

domain::Result<ds::Session> SessionStore::GetOrCreate(const domain::Context& ctx,
                                                      const std::string& channel,
                                                      const std::string& open_id,
                                                      domain::Instant now) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  const std::string ch = ValidText(channel);
  const std::string user = ValidText(open_id);
  const std::string at = TimeParam(now);
  for (int lookup = 0; lookup < kLookups; ++lookup) {
    auto got = db_->Exec(ctx, kGetOrCreate, {ch, user, at});
    if (!got) return domain::Fail(std::move(got.error()));
    if (got->Count() > 0) return sessionAt(*got);
  }
  // Each round lost its insert to a session that the next lookup no longer
  // saw (closed or gone in between): give up rather than loop.
  return domain::Fail("session not created: concurrent changes");
}

domain::Result<ds::Session> SessionStore::GetByID(const domain::Context& ctx,
                                                  const std::string& id) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  auto rows = db_->Exec(ctx, kSelectByID, {ValidText(id)});
  if (!rows) return domain::Fail(std::move(rows.error()));
  if (rows->Count() == 0) return domain::Fail(NoRows());
  return sessionAt(*rows);
}

domain::Result<> SessionStore::Save(const domain::Context& ctx, ds::Session sess) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  const std::string turns = std::to_string(sess.TurnCount);
  return db_->Defer(ctx, kUpdate,
                    {ValidText(sess.ID), ValidText(sess.UserID), ValidText(sess.Status), turns,
                     TimeParam(sess.LastMessageAt)});
}

domain::Result<ds::Conversation> SessionStore::GetConversation(const domain::Context& ctx,
                                                               const std::string& id) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  const std::string limit = std::to_string(ds::kMaxConversationMessages / 2);
  auto rows = db_->Exec(ctx, kSelectConversation, {ValidText(id), limit});
  if (!rows) return domain::Fail(std::move(rows.error()));
  if (rows->Count() == 0) return domain::Fail(NoRows());
  auto sess = sessionAt(*rows);
  if (!sess) return domain::Fail(std::move(sess.error()));
  ds::Conversation c{std::move(*sess), {}};
  c.Messages.reserve(static_cast<size_t>(rows->Count()));
  for (int i = 0; i < rows->Count(); ++i) {
    if (rows->IsNull(i, 9)) continue;
    auto user_at = rows->Time(i, 10);
    if (!user_at) return domain::Fail(std::move(user_at.error()));
    auto reply_at = rows->Time(i, 12);
    if (!reply_at) return domain::Fail(std::move(reply_at.error()));
    c.Messages.push_back(ds::MessageContext{std::string(ds::kDirectionUser),
                                            std::string(rows->Text(i, 9)), *user_at});
    c.Messages.push_back(ds::MessageContext{std::string(ds::kDirectionAssistant),
                                            std::string(rows->Text(i, 11)), *reply_at});
  }
  return c;
}

domain::Result<> SessionStore::AppendTurn(const domain::Context& ctx, const std::string& session_id,
                                          const ds::MessageContext& user,
                                          const ds::MessageContext& assistant) {
  if (db_ == nullptr) return domain::Fail(DBNil());
  return db_->Defer(ctx, kInsertTurn,
                    {ValidText(session_id), ValidText(user.Content), TimeParam(user.Timestamp),
                     ValidText(assistant.Content), TimeParam(assistant.Timestamp)});
}

}  // namespace tolvane::store::postgres
