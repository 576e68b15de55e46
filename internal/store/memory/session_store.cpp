#include "internal/store/memory/session_store.h"

#include <string>
#include <utility>

#include "internal/domain/instant.h"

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

// Aged de-duplication records a TryRecord drops at most.
constexpr int kAgedDropsPerCall = 8;

// The copy that crosses the store's boundary. Session is a value type (its
// context window is a vector), so a plain copy shares nothing with the source.
ds::Session cloneSession(const ds::Session& s) { return s; }

}  // namespace

SessionStore::SessionStore(const Limits& limits) : sessions_(limits.MaxSessions) {}

domain::Result<ds::Session> SessionStore::GetOrCreate(const domain::Context& /*ctx*/,
                                                      const std::string& channel,
                                                      const std::string& open_id,
                                                      domain::Instant now) {
  std::string key = sessionKey(channel, open_id);
  // Look-up and insert under one exclusive hold: concurrent first messages of
  // one user get the same session.
  auto& shard = sessions_.For(key);
  std::unique_lock lock(shard.mu);
  if (auto* node = shard.Find(key)) {
    shard.Touch(node);  // a user who writes is active, whatever is saved later
    return cloneSession(node->value);
  }
  ds::Session sess;
  sess.ID = key;
  sess.Channel = channel;
  sess.OpenID = open_id;
  sess.Status = std::string(ds::kStatusIdle);
  sess.TurnCount = 0;
  sess.LastMessageAt = now;
  // In a full shard this drops the session idle the longest, never this one.
  auto [node, inserted] = shard.TryEmplace(std::move(key), std::move(sess));
  return cloneSession(node->value);
}

domain::Result<> SessionStore::Save(const domain::Context& /*ctx*/, const ds::Session& sess) {
  ds::Session copy = cloneSession(sess);
  auto& shard = sessions_.For(sess.ID);
  std::unique_lock lock(shard.mu);
  // Saving a session that was dropped meanwhile stores it again.
  shard.Put(sess.ID, std::move(copy));
  return domain::Ok();
}

domain::Result<std::optional<ds::Session>> SessionStore::GetByID(const domain::Context& /*ctx*/,
                                                                 const std::string& id) {
  auto& shard = sessions_.For(id);
  std::shared_lock lock(shard.mu);
  // A read is not activity: an agent looking at a session does not keep it.
  const auto* node = std::as_const(shard).Find(id);
  if (node == nullptr) {
    return domain::Fail("session not found: " + id, domain::ErrorCode::kNotFound);
  }
  return std::optional<ds::Session>(cloneSession(node->value));
}

DedupStore::DedupStore(const Limits& limits, domain::Clock now)
    : retention_(limits.DedupRetention), now_(std::move(now)), items_(limits.MaxDedupRecords) {}

bool DedupStore::expired(const Record& r, const domain::Instant& now) const {
  return now.Sub(r.recorded_at) >= retention_;
}

domain::Result<bool> DedupStore::TryRecord(const domain::Context& /*ctx*/,
                                           const std::string& channel,
                                           const std::string& message_id,
                                           const std::string& session_id) {
  std::string key = dedupKey(channel, message_id);
  const bool ages = retention_.count() > 0;
  const domain::Instant now = ages ? now_() : domain::Instant{};
  auto& shard = items_.For(key);
  std::lock_guard lock(shard.mu);
  if (ages) {
    // Records are in the order they were made, so the aged ones are at the
    // old end. A few at a time keeps every call short (after a quiet spell a
    // shard may hold thousands); since each call adds at most one record,
    // dropping several per call still clears them faster than they come.
    for (int i = 0; i < kAgedDropsPerCall; ++i) {
      auto* oldest = shard.Oldest();
      if (oldest == nullptr || !expired(oldest->value, now)) break;
      shard.Erase(oldest);
    }
  }
  // An existing entry keeps the session id it was first recorded with; a
  // full shard drops its oldest record.
  auto [node, inserted] = shard.TryEmplace(std::move(key), session_id, now);
  if (inserted) return true;
  if (ages && expired(node->value, now)) {
    // Aged but not yet dropped (a clock stepped back can leave one behind a
    // younger record): it no longer counts, and this delivery starts anew.
    node->value = Record{session_id, now};
    shard.Touch(node);
    return true;
  }
  return false;
}

domain::Result<> AuditStore::Add(const domain::Context& /*ctx*/,
                                 const domain::audit::Event& event) {
  domain::audit::Event copy = event;
  if (copy.CreatedAt.IsZero()) copy.CreatedAt = domain::SystemNow();
  // Declared before the lock so that a dropped event is freed after it.
  domain::audit::Event dropped;
  std::unique_lock lock(mu_);
  if (max_events_ != 0 && events_.size() >= max_events_) {
    dropped = std::move(events_.front());
    events_.pop_front();
  }
  events_.push_back(std::move(copy));
  return domain::Ok();
}

std::vector<domain::audit::Event> AuditStore::Events() const {
  std::shared_lock lock(mu_);
  return {events_.begin(), events_.end()};
}

size_t AuditStore::Size() const {
  std::shared_lock lock(mu_);
  return events_.size();
}

}  // namespace tolvane::store::memory
