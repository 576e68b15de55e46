#include "internal/store/memory/session_store.h"

#include <string>
#include <utility>

namespace tolvane::store::memory {
namespace {

namespace ds = domain::session;

// The key of a user's session, which is also its id. Channel and open id are
// joined without escaping, so "x:y" + "z" and "x" + "y:z" share one session.
std::string sessionKey(const std::string& channel, const std::string& open_id) {
  std::string key;
  key.reserve(channel.size() + 1 + open_id.size());
  key.append(channel).append(1, ':').append(open_id);
  return key;
}

// The key of one channel message: the same message id on two channels gives
// two keys.
std::string dedupKey(const std::string& channel, const std::string& message_id) {
  return sessionKey(channel, message_id);
}

// The copy that crosses the store's boundary. Session is a value type (its
// context window is a vector), so a plain copy shares nothing with the source.
ds::Session cloneSession(const ds::Session& s) { return s; }

}  // namespace

domain::Result<ds::Session> SessionStore::GetOrCreate(const domain::Context& /*ctx*/,
                                                      const std::string& channel,
                                                      const std::string& open_id,
                                                      domain::Instant now) {
  std::string key = sessionKey(channel, open_id);
  // Look-up and insert under one exclusive hold: concurrent first messages of
  // one user get the same session.
  auto& shard = sessions_.For(key);
  std::unique_lock lock(shard.mu);
  if (auto it = shard.items.find(key); it != shard.items.end()) return cloneSession(it->second);
  ds::Session sess;
  sess.ID = key;
  sess.Channel = channel;
  sess.OpenID = open_id;
  sess.Status = std::string(ds::kStatusIdle);
  sess.TurnCount = 0;
  sess.LastMessageAt = now;
  auto [it, inserted] = shard.items.emplace(std::move(key), std::move(sess));
  return cloneSession(it->second);
}

domain::Result<> SessionStore::Save(const domain::Context& /*ctx*/, const ds::Session& sess) {
  ds::Session copy = cloneSession(sess);
  auto& shard = sessions_.For(copy.ID);
  std::unique_lock lock(shard.mu);
  shard.items.insert_or_assign(copy.ID, std::move(copy));
  return domain::Ok();
}

domain::Result<std::optional<ds::Session>> SessionStore::GetByID(const domain::Context& /*ctx*/,
                                                                 const std::string& id) {
  auto& shard = sessions_.For(id);
  std::shared_lock lock(shard.mu);
  auto it = shard.items.find(id);
  if (it == shard.items.end()) {
    return domain::Fail("session not found: " + id, domain::ErrorCode::kNotFound);
  }
  return std::optional<ds::Session>(cloneSession(it->second));
}

domain::Result<bool> DedupStore::TryRecord(const domain::Context& /*ctx*/,
                                           const std::string& channel,
                                           const std::string& message_id,
                                           const std::string& session_id) {
  std::string key = dedupKey(channel, message_id);
  auto& shard = items_.For(key);
  std::lock_guard lock(shard.mu);
  // An existing entry keeps the session id it was first recorded with.
  auto [it, inserted] = shard.items.try_emplace(std::move(key), session_id);
  return inserted;
}

domain::Result<> AuditStore::Add(const domain::Context& /*ctx*/,
                                 const domain::audit::Event& event) {
  domain::audit::Event copy = event;
  std::unique_lock lock(mu_);
  if (copy.CreatedAt.IsZero()) copy.CreatedAt = domain::SystemNow();
  events_.push_back(std::move(copy));
  return domain::Ok();
}

std::vector<domain::audit::Event> AuditStore::Events() const {
  std::shared_lock lock(mu_);
  return {events_.begin(), events_.end()};
}

}  // namespace tolvane::store::memory
