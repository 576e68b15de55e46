// AuditStore: the in-memory audit trail, events kept packed in the order
// they came. The trail may be bounded by Limits, in events and in bytes; a
// default-constructed store keeps every event until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "internal/base/prefetch.h"
#include "internal/base/speedups.h"
#include "internal/domain/audit/audit.h"
#include "internal/store/memory/limits.h"
#include "internal/store/memory/packed_event.h"

namespace tolvane::store::memory {

// Every request adds to the trail, so the trail is split into shards, each
// under its own lock, that take events in turn: writers rarely wait for each
// other. Each event is numbered as it comes; Events puts them back in that
// order. A bound, of events or of bytes, is split over the shards, and a full
// shard drops its own oldest events, which, since the shards take turns, are
// among the oldest of the whole trail; a bound below two shards' worth keeps
// one shard, where the oldest event is always the one dropped. Events are
// kept packed, each in one block, and unpacked only when they are read (a
// build without packed_records keeps the plain records).
//
// An event counts against the byte bound as its packed block plus
// kEventOverheadBytes. An event larger than its shard's part of the bound is
// still kept, alone in its shard, until the shard's next event.
class AuditStore final : public domain::audit::AuditRepository {
 public:
  // What an event costs beside its packed block: its place in the shard (24
  // bytes) and the allocator's rounding of the block and its own record of it.
  static constexpr size_t kEventOverheadBytes = 64;

  // Keeps every event.
  AuditStore() : AuditStore(Limits{}) {}
  // Keeps the most recent events within `limits.MaxAuditEvents` events and
  // `limits.MaxAuditBytes` bytes (0: no bound of that kind).
  explicit AuditStore(const Limits& limits);

  // domain::audit::AuditRepository
  // A zero CreatedAt is replaced by the system clock's reading.
  domain::Result<> Add(const domain::Context& ctx, domain::audit::Event event) override;

  // A copy of every event kept, oldest first (tests and diagnostics; the
  // service itself never reads the trail).
  std::vector<domain::audit::Event> Events() const;
  // Events kept now.
  size_t Size() const;
  // Bytes the events kept now count against the byte bound.
  size_t Bytes() const;
  // Events dropped so far to stay within the bounds.
  uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kMaxShards = 16;
  // Fewest events and fewest bytes a shard of a bounded trail holds.
  static constexpr size_t kMinShardCapacity = 256;
  static constexpr size_t kMinShardBytes = 64 * 1024;

  // An event as kept: packed, or as the plain record in a build without
  // packed_records.
  using Kept = std::conditional_t<base::speedups::kPackedRecords, PackedEvent, PlainEvent>;
  struct Numbered {
    uint64_t seq;
    Kept event;
  };
  // Shards and the event counter on cache lines of their own: each is written
  // by every thread in turn, and must not drag a neighbour's line along.
  struct alignas(base::kCacheLine) Shard {
    mutable std::mutex mu;
    size_t capacity = 0;   // most events; 0: no limit
    size_t max_bytes = 0;  // most bytes; 0: no limit
    size_t bytes = 0;      // what the kept events count
    // A deque, not a vector: appending never moves the stored events (a
    // vector's reallocation would, holding the lock, stall every writer
    // behind it once the trail is large). Once a shard bounded in events is
    // full it is a ring: a new event takes the place of the oldest, at
    // `oldest`, and the shard neither allocates nor frees its own storage
    // again. Events dropped for the byte bound leave their places in the ring
    // empty: the `dropped` places from `oldest` on, which the next events
    // take first. Before the ring is full, they leave the deque at its front.
    std::deque<Numbered> events;
    size_t oldest = 0;   // in a full ring, the position of its oldest place
    size_t dropped = 0;  // in a full ring, the empty places from `oldest` on

    bool Ring() const { return capacity != 0 && events.size() == capacity; }
    size_t Live() const { return events.size() - dropped; }
    // The position of the `k`-th place from `oldest`.
    size_t At(size_t k) const {
      const size_t at = oldest + k;
      return at < events.size() ? at : at - events.size();
    }
    // Drops the oldest kept event. Its block goes to `released`, to be freed
    // after the lock, when that is empty; otherwise it is freed at once.
    void DropOldest(Kept& released);
  };

  static size_t cost(const Kept& e) { return e.size() + kEventOverheadBytes; }

  const size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> evictions_{0};  // rare: shares the shards' line
  // The store's alignment rounds its size up, so the counter's line holds
  // nothing else.
  alignas(base::kCacheLine) std::atomic<uint64_t> next_seq_{0};
};

}  // namespace tolvane::store::memory
