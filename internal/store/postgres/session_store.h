// Sessions in the table cs_sessions. The database assigns each session a UUID;
// a user's current session is the most recently updated one of the pair
// (channel, open_id) that is not "closed". The context window is not kept:
// every session read back has an empty context. The conversation's messages go
// to cs_conversation_turns with each turn, for the agents' console alone.
#pragma once

#include <string>

#include "internal/domain/session/session.h"
#include "internal/store/postgres/db.h"

namespace tolvane::store::postgres {

class SessionStore final : public domain::session::SessionRepository,
                           public domain::session::ConversationReader,
                           public domain::session::ConversationWriter {
 public:
  // Keeps `db` (not owned; may be null, then every call fails with "db is nil").
  explicit SessionStore(DB* db) : db_(db) {}

  // domain::session::SessionRepository
  // Two first messages of one user racing each other open one session: the
  // insert gives way to a concurrent one, and the lookup is then repeated.
  domain::Result<domain::session::Session> GetOrCreate(const domain::Context& ctx,
                                                       const std::string& channel,
                                                       const std::string& open_id,
                                                       domain::Instant now) override;
  // Fails with "sql: no rows in result set" (kNotFound) when no session has
  // this id, and with the database's error when the id is not a UUID.
  domain::Result<domain::session::Session> GetByID(const domain::Context& ctx,
                                                   const std::string& id) override;
  // Writes user id, status, turn count and last message time; the context is
  // dropped. Saving an id that has no row changes nothing and succeeds.
  domain::Result<> Save(const domain::Context& ctx, domain::session::Session sess) override;

  // domain::session::ConversationReader
  // One query: the session row with its latest messages. Fails as GetByID.
  domain::Result<domain::session::Conversation> GetConversation(const domain::Context& ctx,
                                                                const std::string& id) override;

  // domain::session::ConversationWriter
  // One INSERT of both rows; inside a transaction it is queued and goes out
  // with the transaction's next statement or its COMMIT.
  domain::Result<> AppendTurn(const domain::Context& ctx, const std::string& session_id,
                              const domain::session::MessageContext& user,
                              const domain::session::MessageContext& assistant) override;

 private:
  DB* db_;
};

}  // namespace tolvane::store::postgres
