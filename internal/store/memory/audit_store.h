// AuditStore: the in-memory audit trail, events kept packed in the order
// they came. The trail may be bounded by Limits; a default-constructed store
// keeps every event until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/container/prefetch.h"
#include "internal/domain/container/short_lock.h"
#include "internal/store/memory/limits.h"
#include "internal/store/memory/packed_event.h"

namespace tolvane::store::memory {

// Every request adds to the trail, so the trail is split into shards, each
// under its own lock, that take events in turn: writers rarely wait for each
// other. Each event is numbered as it comes; Events puts them back in that
// order. A bound is split over the shards, and a full shard drops its own
// oldest event, which, since the shards take turns, is among the oldest of
// the whole trail; a bound below two shards' worth keeps one shard, where the
// oldest event is always the one dropped. Events are kept packed, each in one
// block, and unpacked only when they are read.
class AuditStore final : public domain::audit::AuditRepository {
 public:
  // Keeps every event.
  AuditStore() : AuditStore(Limits{}) {}
  // Keeps the `limits.MaxAuditEvents` most recent events (0: all).
  explicit AuditStore(const Limits& limits);

  // domain::audit::AuditRepository
  // A zero CreatedAt is replaced by the system clock's reading.
  domain::Result<> Add(const domain::Context& ctx, domain::audit::Event event) override;

  // A copy of every event kept, oldest first (tests and diagnostics; the
  // service itself never reads the trail).
  std::vector<domain::audit::Event> Events() const;
  // Events kept now.
  size_t Size() const;

 private:
  static constexpr size_t kMaxShards = 16;
  // Fewest events a shard of a bounded trail holds.
  static constexpr size_t kMinShardCapacity = 256;

  struct Numbered {
    uint64_t seq;
    PackedEvent event;
  };
  // Shards and the event counter on cache lines of their own: each is written
  // by every thread in turn, and must not drag a neighbour's line along.
  struct alignas(domain::container::kCacheLine) Shard {
    mutable domain::container::ShortLock mu;
    size_t capacity = 0;  // 0: no limit
    // A deque, not a vector: appending never moves the stored events (a
    // vector's reallocation would, holding the lock, stall every writer
    // behind it once the trail is large). Once a bounded shard is full it is
    // a ring: a new event takes the place of the oldest, at `oldest`, and
    // the shard neither allocates nor frees its own storage again.
    std::deque<Numbered> events;
    size_t oldest = 0;  // in a full shard, the position of its oldest event
  };

  const size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
  // The store's alignment rounds its size up, so the counter's line holds
  // nothing else.
  alignas(domain::container::kCacheLine) std::atomic<uint64_t> next_seq_{0};
};

}  // namespace tolvane::store::memory
