// Session: the conversation of one user on one channel, with its context
// window, the store interfaces that keep sessions, and the ones that keep and
// read back the conversation's messages for the agents' console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::domain::session {

// Session statuses.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusHandoff = "handoff";
inline constexpr std::string_view kStatusClosed = "closed";

// Context window directions.
inline constexpr std::string_view kDirectionUser = "user";
inline constexpr std::string_view kDirectionAssistant = "assistant";

struct MessageContext {
  std::string Direction;  // "direction"
  std::string Content;    // "content"
  Instant Timestamp;      // "timestamp"
};

struct Session {
  std::string ID;                       // "id"
  std::string Channel;                  // "channel"
  std::string OpenID;                   // "open_id"
  std::string UserID;                   // "user_id", omitted when empty
  std::string Status;                   // "status"
  int64_t TurnCount = 0;                // "turn_count"
  Instant LastMessageAt;                // "last_message_at"
  std::vector<MessageContext> Context;  // "context"
};

void WriteJSON(json::Writer& w, const MessageContext& c);
void WriteJSON(json::Writer& w, const Session& s);

// Looks a session up by id (the session API's view).
class SessionGetter {
 public:
  virtual ~SessionGetter() = default;
  // Returns a copy of the session; fails with kNotFound when no session has
  // this id, or with the store's own kind when it cannot look. Thread-safe.
  virtual Result<Session> GetByID(const Context& ctx, const std::string& id) = 0;
};

// Keeps sessions (the dialog pipeline's view).
class SessionRepository : public SessionGetter {
 public:
  // Returns a copy of the user's current session for (channel, open_id),
  // creating it ("idle", turn count 0, empty context, last message time `now`)
  // when there is none. Of concurrent calls for a new pair, all get the same
  // session. Thread-safe.
  virtual Result<Session> GetOrCreate(const Context& ctx, const std::string& channel,
                                      const std::string& open_id, Instant now) = 0;
  // Stores the whole session under its ID, replacing what was stored.
  // Thread-safe.
  virtual Result<> Save(const Context& ctx, Session sess) = 0;
};

// Most messages a conversation read returns: the latest ones.
inline constexpr size_t kMaxConversationMessages = 50;

// A session with the latest messages of its conversation, oldest first (at
// most kMaxConversationMessages). The session's own context is left empty.
struct Conversation {
  Session Record;
  std::vector<MessageContext> Messages;
};

// Reads a session and its conversation (the agents' console's view). What a
// store keeps of the conversation is its own: the in-memory store has the
// context window, the database a table of its own.
class ConversationReader {
 public:
  virtual ~ConversationReader() = default;
  // Fails with kNotFound when no session has this id, or with the store's own
  // kind when it cannot look. Thread-safe.
  virtual Result<Conversation> GetConversation(const Context& ctx, const std::string& id) = 0;
};

// Keeps a turn's two messages for ConversationReader: written with the turn,
// never read back into the session's context. Thread-safe.
class ConversationWriter {
 public:
  virtual ~ConversationWriter() = default;
  // Stores the user's message and the reply of one turn of session
  // `session_id`, in that order. Joins the unit of work ctx carries.
  virtual Result<> AppendTurn(const Context& ctx, const std::string& session_id,
                              const MessageContext& user, const MessageContext& assistant) = 0;
};

}  // namespace tolvane::domain::session
