#include "internal/store/memory/audit_store.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/domain/instant.h"

namespace tolvane::store::memory {

AuditStore::AuditStore(const Limits& limits)
    : shard_count_(
          limits.MaxAuditEvents == 0
              ? kMaxShards
              : std::clamp<size_t>(limits.MaxAuditEvents / kMinShardCapacity, 1, kMaxShards)),
      shards_(std::make_unique<Shard[]>(shard_count_)) {
  const size_t cap = limits.MaxAuditEvents;
  if (cap == 0) return;
  // The shards' parts add up to the bound exactly.
  for (size_t i = 0; i < shard_count_; ++i) {
    shards_[i].capacity = cap / shard_count_ + (i < cap % shard_count_ ? 1 : 0);
  }
}

domain::Result<> AuditStore::Add(const domain::Context& /*ctx*/,
                                 domain::audit::Event event) {
  if (event.CreatedAt.IsZero()) event.CreatedAt = domain::SystemNow();
  Numbered numbered{0, PackedEvent(event)};
  numbered.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  Shard& shard = shards_[numbered.seq % shard_count_];
  std::lock_guard lock(shard.mu);
  if (shard.capacity == 0 || shard.events.size() < shard.capacity) {
    shard.events.push_back(std::move(numbered));
    return domain::Ok();
  }
  // Full: the new event takes the oldest one's place, and the oldest comes
  // back in `numbered`, to be freed after the lock is released.
  Numbered& slot = shard.events[shard.oldest];
  std::swap(slot.seq, numbered.seq);
  swap(slot.event, numbered.event);
  shard.oldest = shard.oldest + 1 == shard.events.size() ? 0 : shard.oldest + 1;
  return domain::Ok();
}

std::vector<domain::audit::Event> AuditStore::Events() const {
  std::vector<const Numbered*> all;
  std::vector<std::unique_lock<domain::container::ShortLock>> locks;
  locks.reserve(shard_count_);
  // Every shard held at once: a consistent picture of the whole trail.
  for (size_t i = 0; i < shard_count_; ++i) {
    locks.emplace_back(shards_[i].mu);
    for (const auto& n : shards_[i].events) all.push_back(&n);
  }
  std::sort(all.begin(), all.end(),
            [](const Numbered* a, const Numbered* b) { return a->seq < b->seq; });
  std::vector<domain::audit::Event> out;
  out.reserve(all.size());
  for (const Numbered* n : all) out.push_back(n->event.Unpack());
  return out;
}

size_t AuditStore::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].events.size();
  }
  return n;
}

}  // namespace tolvane::store::memory
