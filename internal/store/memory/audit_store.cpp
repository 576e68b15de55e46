#include "internal/store/memory/audit_store.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/domain/instant.h"

namespace tolvane::store::memory {
namespace {

// Shards of a trail bounded as `limits` says: as many as leave each shard at
// least its fewest events and bytes, between one and `max`.
size_t shardCount(const Limits& limits, size_t max, size_t min_events, size_t min_bytes) {
  size_t n = max;
  if (limits.MaxAuditEvents != 0) n = std::min(n, limits.MaxAuditEvents / min_events);
  if (limits.MaxAuditBytes != 0) n = std::min(n, limits.MaxAuditBytes / min_bytes);
  return std::max<size_t>(n, 1);
}

// Shard `i`'s part of `bound` split over `shards`: the parts add up to the
// bound exactly.
size_t part(size_t bound, size_t shards, size_t i) {
  return bound / shards + (i < bound % shards ? 1 : 0);
}

}  // namespace

AuditStore::AuditStore(const Limits& limits)
    : shard_count_(shardCount(limits, kMaxShards, kMinShardCapacity, kMinShardBytes)),
      shards_(std::make_unique<Shard[]>(shard_count_)) {
  for (size_t i = 0; i < shard_count_; ++i) {
    shards_[i].capacity = part(limits.MaxAuditEvents, shard_count_, i);
    shards_[i].max_bytes = part(limits.MaxAuditBytes, shard_count_, i);
  }
}

void AuditStore::Shard::DropOldest(Kept& released) {
  Numbered& oldest_kept = Ring() ? events[At(dropped)] : events.front();
  bytes -= cost(oldest_kept.event);
  if (released.size() == 0) {
    swap(released, oldest_kept.event);
  } else {
    oldest_kept.event = Kept();
  }
  if (Ring()) {
    ++dropped;
  } else {
    events.pop_front();
  }
}

domain::Result<> AuditStore::Add(const domain::Context& ctx, domain::audit::Event event) {
  if (event.CreatedAt.IsZero()) event.CreatedAt = domain::SystemNow();
  if (event.RequestID.empty()) event.RequestID = ctx.RequestID();
  Numbered numbered{0, Kept(event)};
  const size_t added = cost(numbered.event);
  numbered.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  Shard& shard = shards_[numbered.seq % shard_count_];
  // Blocks of dropped events, declared before the lock so that they are
  // freed after it.
  Kept released;
  std::lock_guard lock(shard.mu);
  if (shard.max_bytes != 0) {
    // Events are dropped once each, so this runs about once per event over
    // time; more at once only when a large event follows smaller ones.
    while (shard.bytes + added > shard.max_bytes && shard.Live() > 0) {
      shard.DropOldest(released);
      evictions_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  shard.bytes += added;
  if (!shard.Ring()) {
    shard.events.push_back(std::move(numbered));
    return domain::Ok();
  }
  // A full ring: the new event takes the oldest place, empty when the byte
  // bound emptied it, else holding the oldest event, which comes back in
  // `numbered` to be freed after the lock is released.
  Numbered& slot = shard.events[shard.oldest];
  if (shard.dropped > 0) {
    --shard.dropped;
  } else {
    shard.bytes -= cost(slot.event);
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  std::swap(slot.seq, numbered.seq);
  swap(slot.event, numbered.event);
  shard.oldest = shard.At(1);
  return domain::Ok();
}

std::vector<domain::audit::Event> AuditStore::Events() const {
  std::vector<const Numbered*> all;
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shard_count_);
  // Every shard held at once: a consistent picture of the whole trail.
  for (size_t i = 0; i < shard_count_; ++i) {
    const Shard& shard = shards_[i];
    locks.emplace_back(shard.mu);
    for (size_t k = shard.dropped; k < shard.events.size(); ++k) {
      all.push_back(&shard.events[shard.At(k)]);
    }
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
    n += shards_[i].Live();
  }
  return n;
}

size_t AuditStore::Bytes() const {
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].bytes;
  }
  return n;
}

}  // namespace tolvane::store::memory
