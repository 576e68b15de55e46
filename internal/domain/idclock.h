// Readings that form record ids ("audit-<nanos>", "<session id>-<nanos>"):
// strictly increasing within the process, so two ids formed from one clock
// reading never collide (a database's primary key would refuse the second).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/instant.h"

namespace tolvane::domain {

// The Unix nanoseconds of `t`, or one more than the last value this function
// returned when that is not greater. Thread-safe, lock-free.
int64_t IDNanos(const Instant& t);

// `prefix`, "-", and IDNanos(t) in decimal: the form of every record id the
// service makes ("audit-<nanos>", "<session id>-<nanos>", "wf-<nanos>").
std::string NewID(std::string_view prefix, const Instant& t);

}  // namespace tolvane::domain
