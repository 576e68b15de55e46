// DedupStore: the in-memory record of the channel messages already taken in,
// so that a redelivery is recognised. Each shard guards its records with its
// own lock. The store may be bounded by Limits (a count and an age); a
// default-constructed store keeps every record for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/sharded_map.h"
#include "internal/domain/instant.h"
#include "internal/domain/message/message.h"
#include "internal/store/memory/limits.h"

namespace tolvane::store::memory {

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
  // Records dropped so far for the cap (not those aged out).
  uint64_t Evictions() { return items_.Evictions(); }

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
  base::ShardedMap<Record> items_;
};

}  // namespace tolvane::store::memory
