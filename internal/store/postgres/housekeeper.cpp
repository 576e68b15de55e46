#include "internal/store/postgres/housekeeper.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/idclock.h"

namespace tolvane::store::postgres {

using domain::Context;
using domain::Fail;
using domain::Ok;
using domain::Result;

namespace {

constexpr char kNoFreeLane[] = "no free id lane";
// Attempts at a claim: two instances that pick the same free lane at once
// both insert it, and the second finds it taken and picks again.
constexpr int kClaimAttempts = 8;
// A round's statements get this long, whatever the caller's context allows.
constexpr auto kRoundTimeout = std::chrono::seconds(30);
constexpr auto kReleaseTimeout = std::chrono::seconds(2);

// A free lane at random (one never held, or one whose holder stopped
// renewing it), taken over for `holder` unless another instance took it
// first: then no row.
constexpr std::string_view kClaim =
    "WITH free AS (SELECT g AS lane FROM generate_series(0, $2::int - 1) AS g "
    "WHERE NOT EXISTS (SELECT 1 FROM cs_instance_lanes h WHERE h.lane = g "
    "AND h.seen_at >= now() - make_interval(secs => $3::float8)) ORDER BY random() LIMIT 1) "
    "INSERT INTO cs_instance_lanes AS l (lane, holder, seen_at) SELECT lane, $1, now() FROM free "
    "ON CONFLICT (lane) DO UPDATE SET holder = EXCLUDED.holder, seen_at = EXCLUDED.seen_at "
    "WHERE l.seen_at < now() - make_interval(secs => $3::float8) RETURNING lane";
constexpr std::string_view kRenew =
    "UPDATE cs_instance_lanes SET seen_at = now() WHERE lane = $1::int AND holder = $2";
constexpr std::string_view kRelease =
    "DELETE FROM cs_instance_lanes WHERE lane = $1::int AND holder = $2";
// The task's lock (kRetentionLockKey), taken without waiting: false when
// another instance's batch holds it.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_xact_lock($1::bigint)";

// Unique enough among the instances of one database: host, process and a
// random part.
std::string newHolder() {
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  std::random_device rd;
  const uint64_t r = (uint64_t{rd()} << 32) | rd();
  return std::string(host) + "/" + std::to_string(::getpid()) + "/" + std::to_string(r);
}

// One batch of `table`: its oldest rows past the age ($1 seconds), at most
// $2, through the index on the time column and by row address, so that a
// batch is one index range scan and one pass over those rows.
std::string deleteStatement(std::string_view table) {
  std::string sql = "DELETE FROM ";
  sql += table;
  sql += " WHERE ctid = ANY(ARRAY(SELECT ctid FROM ";
  sql += table;
  sql +=
      " WHERE created_at < now() - make_interval(secs => $1::float8) ORDER BY created_at"
      " LIMIT $2::int))";
  return sql;
}

}  // namespace

// Rows whose created_at is older than Age go.
struct Housekeeper::Table {
  std::string Name;
  std::chrono::seconds Age{0};
  std::string Delete;  // deleteStatement(Name)
};

Housekeeper::Housekeeper(DB& db, base::Clock& clock, HousekeeperSettings settings)
    : db_(db),
      clock_(clock),
      settings_(settings),
      holder_(newHolder()),
      rounds_ctx_(domain::Context(clock).WithCancel()) {
  const std::pair<std::string_view, std::chrono::seconds> tables[] = {
      {"cs_message_dedup", settings_.DedupRetention},
      {"cs_audit_logs", settings_.AuditRetention},
      {"cs_conversation_turns", settings_.AuditRetention},
  };
  for (const auto& [name, age] : tables) {
    if (age.count() > 0) tables_.push_back(Table{std::string(name), age, deleteStatement(name)});
  }
  deleted_.assign(tables_.size(), 0);
}

Housekeeper::~Housekeeper() { Stop(); }

Result<> Housekeeper::claimLane(const Context& ctx) {
  const std::string lanes = std::to_string(kIDLanes);
  const std::string stale = std::to_string(settings_.LaneStale.count());
  for (int i = 0; i < kClaimAttempts; ++i) {
    auto rows = db_.Exec(ctx, kClaim, {holder_, lanes, stale});
    if (!rows) return Fail(rows.error());
    if (rows->Count() == 0) continue;
    auto lane = rows->Int(0, 0);
    if (!lane) return Fail(lane.error());
    domain::SetIDLane(*lane, kIDLanes);
    std::lock_guard lock(mu_);
    lane_ = *lane;
    renew_due_ = clock_.Now() + settings_.RenewEvery;
    return Ok();
  }
  return Fail(kNoFreeLane);
}

Result<> Housekeeper::renewLane(const Context& ctx) {
  std::optional<int64_t> lane;
  {
    std::lock_guard lock(mu_);
    if (renew_due_ && clock_.Now() < *renew_due_) return Ok();
    lane = lane_;
  }
  if (lane) {
    auto rows = db_.Exec(ctx, kRenew, {std::to_string(*lane), holder_});
    if (!rows) return Fail(rows.error());
    if (rows->Affected() == 1) {
      std::lock_guard lock(mu_);
      renew_due_ = clock_.Now() + settings_.RenewEvery;
      return Ok();
    }
  }
  // Lost while this instance was away for longer than LaneStale (another
  // may hold it now), or never claimed: claim one again.
  return claimLane(ctx);
}

Result<> Housekeeper::Start(const Context& ctx) {
  if (settings_.HoldLane) {
    if (auto claimed = claimLane(ctx); !claimed) return claimed;
  }
  thread_ = std::thread([this] { run(); });
  return Ok();
}

void Housekeeper::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  rounds_ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  std::optional<int64_t> lane;
  {
    std::lock_guard lock(mu_);
    lane = std::exchange(lane_, std::nullopt);
  }
  if (lane) {
    // Given back so that a restart finds it free at once; when this fails
    // the lane frees itself after LaneStale.
    (void)db_.Exec(Context(clock_).WithTimeout(kReleaseTimeout), kRelease,
                   {std::to_string(*lane), holder_});
  }
}

std::optional<int64_t> Housekeeper::Lane() const {
  std::lock_guard lock(mu_);
  return lane_;
}

std::vector<std::pair<std::string, int64_t>> Housekeeper::Deleted() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t i = 0; i < tables_.size(); ++i) out.emplace_back(tables_[i].Name, deleted_[i]);
  return out;
}

Result<int64_t> Housekeeper::deleteBatch(const Context& ctx, const Table& t) {
  static const std::string lock_key = std::to_string(kRetentionLockKey);
  const std::string age = std::to_string(t.Age.count());
  const std::string rows = std::to_string(settings_.BatchRows);
  int64_t deleted = 0;
  auto done = db_.Run(ctx, [&](const Context& tx) -> Result<> {
    auto locked = db_.Exec(tx, kTryLock, {lock_key});
    if (!locked) return Fail(locked.error());
    auto mine = locked->Bool(0, 0);
    if (!mine) return Fail(mine.error());
    if (!*mine) return Ok();
    auto gone = db_.Exec(tx, t.Delete, {age, rows});
    if (!gone) return Fail(gone.error());
    deleted = gone->Affected();
    return Ok();
  });
  if (!done) return Fail(done.error());
  return deleted;
}

Result<std::vector<std::pair<std::string, int64_t>>> Housekeeper::Round(const Context& ctx) {
  if (settings_.HoldLane) {
    if (auto renewed = renewLane(ctx); !renewed) return Fail(renewed.error());
  }
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t i = 0; i < tables_.size(); ++i) {
    auto n = deleteBatch(ctx, tables_[i]);
    if (!n) return Fail(n.error());
    {
      std::lock_guard lock(mu_);
      deleted_[i] += *n;
    }
    out.emplace_back(tables_[i].Name, *n);
  }
  return out;
}

bool Housekeeper::pause(base::Duration d) {
  bool due = false;
  auto timer = clock_.After(d, [this, &due] {
    std::lock_guard lock(mu_);
    due = true;
    cv_.notify_all();
  });
  bool stopped;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return due || stopping_; });
    stopped = stopping_;
  }
  // Ended outside mu_, which its call takes.
  timer.reset();
  return !stopped;
}

void Housekeeper::run() {
  // The first round comes soon after the start, so that a backlog left by a
  // stop (or by the settings' first use) is worked on at once.
  base::Duration next = settings_.BatchPause;
  while (pause(next)) {
    auto round = Round(rounds_ctx_.WithTimeout(kRoundTimeout));
    next = settings_.RoundEvery;
    if (!round) {
      failed_rounds_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const bool backlog = std::any_of(round->begin(), round->end(), [&](const auto& entry) {
      return entry.second >= settings_.BatchRows;
    });
    if (backlog) next = settings_.BatchPause;
  }
}

}  // namespace tolvane::store::postgres
