#include "internal/store/memory/session_store.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

// The window's block: the number of entries, then each entry's direction and
// content as texts and its timestamp as seconds, nanoseconds and zone offset.
SessionStore::PackedWindow::PackedWindow(Entries& window) {
  if (window.empty()) return;
  size_t n = pack::LengthSize(window.size());
  for (const auto& entry : window) {
    n += pack::TextSize(entry.Direction) + pack::TextSize(entry.Content) + pack::kTimeSize;
  }
  block_ = pack::Block(n);
  pack::Writer w(block_.data());
  w.Length(window.size());
  for (const auto& entry : window) {
    w.Text(entry.Direction);
    w.Text(entry.Content);
    w.Time(entry.Timestamp);
  }
}

void SessionStore::PackedWindow::CopyTo(Entries& out) const {
  pack::Reader r(block_.data());
  out.resize(r.Length());
  for (auto& entry : out) {
    entry.Direction = r.Text();
    entry.Content = r.Text();
    entry.Timestamp = r.Time();
  }
}

SessionStore::Stored::Stored(ds::Session&& s)
    : ID(std::move(s.ID)),
      Channel(std::move(s.Channel)),
      OpenID(std::move(s.OpenID)),
      UserID(std::move(s.UserID)),
      Status(std::move(s.Status)),
      TurnCount(s.TurnCount),
      LastMessageAt(s.LastMessageAt),
      Context(s.Context) {}

// The copy that crosses the store's boundary, sharing nothing with what is
// kept.
ds::Session SessionStore::Stored::Copy() const {
  Context.Prefetch();
  ds::Session s;
  s.ID = ID;
  s.Channel = Channel;
  s.OpenID = OpenID;
  s.UserID = UserID;
  s.Status = Status;
  s.TurnCount = TurnCount;
  s.LastMessageAt = LastMessageAt;
  if (Context.empty()) return s;
  Context.CopyTo(s.Context);
  return s;
}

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
    return node->value.Copy();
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
  return node->value.Copy();
}

domain::Result<> SessionStore::Save(const domain::Context& /*ctx*/, ds::Session sess) {
  // Packed before the lock is taken.
  Stored stored(std::move(sess));
  auto& shard = sessions_.For(stored.ID);
  std::unique_lock lock(shard.mu);
  // Saving a session that was dropped meanwhile stores it again. The one it
  // replaces comes back in `stored` and is freed after the lock.
  shard.Exchange(stored.ID, stored);
  lock.unlock();
  return domain::Ok();
}

domain::Result<ds::Session> SessionStore::GetByID(const domain::Context& /*ctx*/,
                                                  const std::string& id) {
  auto& shard = sessions_.For(id);
  std::lock_guard lock(shard.mu);
  // A read is not activity: an agent looking at a session does not keep it.
  const auto* node = std::as_const(shard).Find(id);
  if (node == nullptr) {
    return domain::Fail(domain::NotFoundError("session not found: " + id));
  }
  return node->value.Copy();
}

domain::Result<ds::Conversation> SessionStore::GetConversation(const domain::Context& ctx,
                                                               const std::string& id) {
  auto got = GetByID(ctx, id);
  if (!got) return domain::Fail(std::move(got.error()));
  ds::Conversation c;
  c.Messages = std::move(got->Context);
  got->Context.clear();
  if (c.Messages.size() > ds::kMaxConversationMessages) {
    c.Messages.erase(c.Messages.begin(),
                     c.Messages.end() - static_cast<std::ptrdiff_t>(ds::kMaxConversationMessages));
  }
  c.Record = std::move(*got);
  return c;
}

}  // namespace tolvane::store::memory
