// Readings that form record ids ("audit-<nanos>", "<session id>-<nanos>"):
// strictly increasing within the process, so two ids formed from one clock
// reading never collide (a database's primary key would refuse the second).
// Processes that share one database each take a lane of their own: every
// value of a process in lane L of N is L modulo N (the reading with its
// lowest digits replaced), so two processes never form the same value even
// from equal readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/instant.h"

namespace tolvane::domain {

// The Unix nanoseconds of `t`, or one more than the last value this function
// returned when that is not greater; in a lane, the greatest value of the
// lane not above the reading, or the lane's next value after the last one.
// Thread-safe, lock-free.
int64_t IDNanos(const Instant& t);

// `prefix`, "-", and IDNanos(t) in decimal: the form of every record id the
// service makes ("audit-<nanos>", "<session id>-<nanos>", "wf-<nanos>").
std::string NewID(std::string_view prefix, const Instant& t);

// Puts the process in `lane` of `lanes` (0 <= lane < lanes); lanes <= 1: no
// lane, as at start. Values formed later are in the lane and greater than
// every value formed before. Thread-safe.
void SetIDLane(int64_t lane, int64_t lanes);

// For tests that make two processes read the same instant: every later
// reading is `nanos` instead of the clock's (no value, or INT64_MIN: the
// clock's again).
void SetIDReading(std::optional<int64_t> nanos);

}  // namespace tolvane::domain
