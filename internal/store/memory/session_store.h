// In-memory conversation stores: sessions, de-duplication records and the
// audit trail. Each guards its own data with its own lock; records cross the
// boundary by value in both directions. Each store may be bounded by Limits;
// a default-constructed store keeps everything until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/container/prefetch.h"
#include "internal/domain/container/sharded_map.h"
#include "internal/domain/container/short_lock.h"
#include "internal/domain/instant.h"
#include "internal/domain/message/message.h"
#include "internal/domain/session/session.h"
#include "internal/store/memory/limits.h"
#include "internal/store/memory/pack.h"
#include "internal/store/memory/packed_event.h"

namespace tolvane::store::memory {

class SessionStore final : public domain::session::SessionRepository {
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
  // Fails with "session not found: <id>" for an id that is not stored.
  domain::Result<std::optional<domain::session::Session>> GetByID(const domain::Context& ctx,
                                                                  const std::string& id) override;

  // Sessions stored now (diagnostics and tests).
  size_t Size() { return sessions_.Size(); }

 private:
  // A session as kept: its context window packed into one block, so that
  // copying a session out waits for one block (all its lines asked for at
  // once) where the window itself is a block of entries that each point to
  // a text of their own, every one a wait after the entries' block.
  struct Stored {
    std::string ID;
    std::string Channel;
    std::string OpenID;
    std::string UserID;
    std::string Status;
    int64_t TurnCount = 0;
    domain::Instant LastMessageAt;
    pack::Block Context;

    explicit Stored(domain::session::Session&& s);
    domain::session::Session Copy() const;
  };

  // Session key to stored session, each shard ordered by last GetOrCreate or
  // Save; each shard's lock guards its sessions.
  domain::container::ShardedMap<Stored, domain::container::ShortLock> sessions_;
};

class DedupStore final : public domain::message::DedupRepository {
 public:
  // Keeps every record for good.
  DedupStore() : DedupStore(Limits{}) {}
  // Keeps at most `limits.MaxDedupRecords` records (0: all), each for
  // `limits.DedupRetention` (0: for good) as read on `now`, which must be
  // safe to call from many threads at once.
  explicit DedupStore(const Limits& limits, domain::Clock now = domain::SystemNow);

  // domain::message::DedupRepository
  domain::Result<bool> TryRecord(const domain::Context& ctx, const std::string& channel,
                                 const std::string& message_id,
                                 const std::string& session_id) override;

  // Records stored now, aged ones not yet dropped included (diagnostics and
  // tests).
  size_t Size() { return items_.Size(); }

 private:
  struct Record {
    std::string session_id;  // kept as a record only: nothing reads it back
    domain::Instant recorded_at;
  };

  // Whether `r`, read at `now`, has reached the retention age.
  bool expired(const Record& r, const domain::Instant& now) const;

  std::chrono::nanoseconds retention_;
  domain::Clock now_;
  // De-duplication key to its record, each shard ordered by first record.
  domain::container::ShardedMap<Record, domain::container::ShortLock> items_;
};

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
