// Limits: how much the in-memory conversation stores keep, so that a service
// left running in memory mode stays within a known amount of memory. Every
// field at zero (a default-constructed record) keeps everything, as long as
// the process runs.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvane::store::memory {

struct Limits {
  // Most sessions kept; past it the session idle the longest (the one whose
  // last GetOrCreate or Save is the oldest) is dropped. Zero: no limit.
  size_t MaxSessions = 0;
  // Most de-duplication records kept; past it the oldest records are dropped
  // first, even those still inside DedupRetention: memory stays bounded when
  // traffic outruns the cap, at the cost of taking in again a redelivery of a
  // message whose record was dropped. Zero: no limit.
  size_t MaxDedupRecords = 0;
  // Age from which a de-duplication record no longer makes a redelivery a
  // duplicate and is dropped. A younger record is never dropped for its age.
  // Zero: records do not age.
  std::chrono::seconds DedupRetention{0};
  // Most audit events kept; past it the oldest events are dropped first.
  // Zero: no limit.
  size_t MaxAuditEvents = 0;
  // Most bytes the audit events take, counted as AuditStore counts them; past
  // it the oldest events are dropped first, as for MaxAuditEvents. Zero: no
  // limit.
  size_t MaxAuditBytes = 0;
};

}  // namespace tolvane::store::memory
