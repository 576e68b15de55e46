// In-memory conversation stores: sessions, de-duplication records and the
// audit trail. Each guards its own data with its own lock; records cross the
// boundary as copies in both directions.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/message/message.h"
#include "internal/domain/session/session.h"
#include "internal/store/memory/sharded_map.h"

namespace tolvane::store::memory {

class SessionStore final : public domain::session::SessionRepository {
 public:
  SessionStore() = default;

  // domain::session::SessionRepository
  domain::Result<domain::session::Session> GetOrCreate(const domain::Context& ctx,
                                                       const std::string& channel,
                                                       const std::string& open_id,
                                                       domain::Instant now) override;
  domain::Result<> Save(const domain::Context& ctx, const domain::session::Session& sess) override;
  // Fails with "session not found: <id>" for an id that is not stored.
  domain::Result<std::optional<domain::session::Session>> GetByID(const domain::Context& ctx,
                                                                  const std::string& id) override;

 private:
  // Session key to stored session; each shard's lock guards its sessions.
  ShardedMap<domain::session::Session, std::shared_mutex> sessions_;
};

class DedupStore final : public domain::message::DedupRepository {
 public:
  DedupStore() = default;

  // domain::message::DedupRepository
  domain::Result<bool> TryRecord(const domain::Context& ctx, const std::string& channel,
                                 const std::string& message_id,
                                 const std::string& session_id) override;

 private:
  // De-duplication key to the session id recorded with it.
  ShardedMap<std::string, std::mutex> items_;
};

class AuditStore final : public domain::audit::AuditRepository {
 public:
  AuditStore() = default;

  // domain::audit::AuditRepository
  // A zero CreatedAt is replaced by the system clock's reading.
  domain::Result<> Add(const domain::Context& ctx, const domain::audit::Event& event) override;

  // A copy of every event added so far, oldest first (tests and diagnostics;
  // the service itself never reads the trail).
  std::vector<domain::audit::Event> Events() const;

 private:
  mutable std::shared_mutex mu_;
  // A deque, not a vector: the trail only grows, and a vector's reallocation
  // would move every event ever stored while holding the lock, stalling every
  // request behind it once the trail is large.
  std::deque<domain::audit::Event> events_;
};

}  // namespace tolvane::store::memory
