// The background chores of an instance in database mode, on a thread of its
// own so that no request waits for them: holding the instance's id lane
// (claimed at start in cs_instance_lanes, renewed now and then, claimed anew
// when another instance took it over after this one was away for long), and
// deleting rows past their retention (de-duplication pairs, audit rows) in
// small batches with a pause between them, so that the webhook's statements
// are never held up for long. A batch runs in a transaction that first takes
// a transaction-level advisory lock without waiting: one instance at a time
// deletes, the others skip the round, behind a transaction pooler as well.
// Every pause is a timer of the injected clock, so tests move time instead
// of waiting. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/migrate.h"

namespace tolvane::store::postgres {

// The number of id lanes: values in a lane step by this much at least.
inline constexpr int64_t kIDLanes = 1000;

// The retention task's advisory lock, taken without waiting in each batch's
// transaction: the key next to the migrations' one.
inline constexpr int64_t kRetentionLockKey = kMigrationLockKey + 1;

struct HousekeeperSettings {
  // Ages past which rows are deleted; zero: kept for ever. The console's
  // conversation rows (cs_conversation_turns)
  // follow the audit rows' age.
  std::chrono::seconds DedupRetention{0};
  std::chrono::seconds AuditRetention{0};
  // Rows one batch deletes at most.
  int64_t BatchRows = 1000;
  // Between two rounds when the last one found nothing more to delete, and
  // when it deleted a full batch (a backlog is worked off at that pace).
  base::Duration RoundEvery = std::chrono::seconds(30);
  base::Duration BatchPause = std::chrono::milliseconds(50);
  // How often the lane is renewed.
  base::Duration RenewEvery = std::chrono::seconds(60);
  // A lane whose holder has not renewed it for this long is free.
  std::chrono::seconds LaneStale{300};
  // Whether to hold an id lane at all (false: ids as a lone process forms
  // them).
  bool HoldLane = true;
};

class Housekeeper {
 public:
  // Keeps `db` and `clock` (not owned).
  Housekeeper(DB& db, base::Clock& clock, HousekeeperSettings settings);
  // Stop.
  ~Housekeeper();
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  // Claims an id lane (when HoldLane) and puts the process in it, then
  // starts the thread, whose first round comes BatchPause later. Fails with the database's error,
  // or "no free id lane" when every lane is held.
  domain::Result<> Start(const domain::Context& ctx);

  // Ends the thread (a round in progress is cancelled, its batch rolled
  // back) and gives the lane back, waiting at most 2 seconds for the
  // database. Idempotent.
  void Stop();

  // One round, on the caller's thread: renews the lane when that is due on
  // the clock (or it was lost), then deletes one batch of each table whose
  // retention is set. Returns the rows it deleted, by table.
  domain::Result<std::vector<std::pair<std::string, int64_t>>> Round(const domain::Context& ctx);

  // The lane held, or no value.
  std::optional<int64_t> Lane() const;

  // Rows deleted since the start, per table, in the order of the tables.
  std::vector<std::pair<std::string, int64_t>> Deleted() const;

  // Rounds that failed (the database away, say); the next round tries again.
  uint64_t FailedRounds() const { return failed_rounds_.load(std::memory_order_relaxed); }

 private:
  domain::Result<> claimLane(const domain::Context& ctx);
  domain::Result<> renewLane(const domain::Context& ctx);
  // A table the task trims, with its batch's statement.
  struct Table;
  // One batch of `t`: its row count, or zero when another instance holds
  // the task's lock.
  domain::Result<int64_t> deleteBatch(const domain::Context& ctx, const Table& t);
  // Sleeps until `d` has passed on the clock or Stop; false on Stop.
  bool pause(base::Duration d);
  void run();

  DB& db_;
  base::Clock& clock_;
  const HousekeeperSettings settings_;
  const std::string holder_;
  std::vector<Table> tables_;
  // The context of the thread's rounds, cancelled by Stop.
  const domain::Context rounds_ctx_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<int64_t> lane_;
  std::optional<base::TimePoint> renew_due_;
  std::vector<int64_t> deleted_;
  std::atomic<uint64_t> failed_rounds_{0};
  std::thread thread_;
};

}  // namespace tolvane::store::postgres
