#include "internal/store/memory/dedup_store.h"

#include <mutex>
#include <string>
#include <utility>

namespace tolvane::store::memory {
namespace {

// The key of one channel message: channel and message id joined by a colon
// without escaping. The same message id on two channels gives two keys.
std::string dedupKey(const std::string& channel, const std::string& message_id) {
  std::string key;
  key.reserve(channel.size() + 1 + message_id.size());
  key.append(channel).append(1, ':').append(message_id);
  return key;
}

// Aged de-duplication records a TryRecord drops at most.
constexpr int kAgedDropsPerCall = 8;

}  // namespace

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

}  // namespace tolvane::store::memory
