// SessionStore: the in-memory conversation sessions, one per user and
// channel. Each shard guards its sessions with its own lock; records cross the
// boundary by value in both directions. The store may be bounded by Limits; a
// default-constructed store keeps everything until the process ends. The
// conversation the agents' console reads is the session's context window: the
// store keeps no more of it than the dialog does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/sharded_map.h"
#include "internal/base/speedups.h"
#include "internal/domain/instant.h"
#include "internal/domain/session/session.h"
#include "internal/store/memory/limits.h"
#include "internal/store/memory/pack.h"

namespace tolvane::store::memory {

class SessionStore final : public domain::session::SessionRepository,
                           public domain::session::ConversationReader {
 public:
  // Keeps every session.
  SessionStore() : SessionStore(Limits{}) {}
  // Keeps at most `limits.MaxSessions` sessions (0: all). A dropped user's next
  // message opens a new session.
  explicit SessionStore(const Limits& limits);

  // domain::session::SessionRepository
  domain::Result<domain::session::Session> GetOrCreate(const domain::Context& ctx,
                                                       const std::string& channel,
                                                       const std::string& open_id,
                                                       domain::Instant now) override;
  domain::Result<> Save(const domain::Context& ctx, domain::session::Session sess) override;
  // Fails with "session not found: <id>" (kNotFound) for an id that is not
  // stored.
  domain::Result<domain::session::Session> GetByID(const domain::Context& ctx,
                                                   const std::string& id) override;

  // domain::session::ConversationReader
  // The session with its context window as the messages; the same failure
  // as GetByID.
  domain::Result<domain::session::Conversation> GetConversation(const domain::Context& ctx,
                                                                const std::string& id) override;

  // Sessions stored now (diagnostics and tests).
  size_t Size() { return sessions_.Size(); }
  // Sessions dropped so far for the cap.
  uint64_t Evictions() { return sessions_.Evictions(); }

 private:
  using Entries = std::vector<domain::session::MessageContext>;

  // A context window packed into one block, so that copying a session out
  // waits for one block (all its lines asked for at once) where the window
  // itself is a block of entries that each point to a text of their own,
  // every one a wait after the entries' block.
  class PackedWindow {
   public:
    PackedWindow() = default;
    // Packs `window`, which is left as it is.
    explicit PackedWindow(Entries& window);
    bool empty() const { return block_.size() == 0; }
    void Prefetch() const { block_.Prefetch(); }
    // Makes `out` the window, reusing the room its entries hold.
    void CopyTo(Entries& out) const;

   private:
    pack::Block block_;
  };

  // A context window kept as the session holds it.
  class PlainWindow {
   public:
    PlainWindow() = default;
    // Takes `window` over, leaving it empty.
    explicit PlainWindow(Entries& window) : entries_(std::move(window)) {}
    bool empty() const { return entries_.empty(); }
    void Prefetch() const {}
    void CopyTo(Entries& out) const { out.assign(entries_.begin(), entries_.end()); }

   private:
    Entries entries_;
  };

  // A session as kept, its window packed (PlainWindow in a build without
  // packed_records).
  struct Stored {
    std::string ID;
    std::string Channel;
    std::string OpenID;
    std::string UserID;
    std::string Status;
    int64_t TurnCount = 0;
    domain::Instant LastMessageAt;
    std::conditional_t<base::speedups::kPackedRecords, PackedWindow, PlainWindow> Context;

    explicit Stored(domain::session::Session&& s);
    domain::session::Session Copy() const;
  };

  // Session key to stored session, each shard ordered by last GetOrCreate or
  // Save; each shard's lock guards its sessions.
  base::ShardedMap<Stored> sessions_;
};

}  // namespace tolvane::store::memory
