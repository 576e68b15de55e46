// Instant: a point in time with nanosecond precision and a fixed zone offset,
// the time type of every record. The zero Instant is the first instant of year
// 1 in UTC and stands for "absent" wherever a time may be missing. Instants are
// written and read as RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/domain/result.h"

namespace tolvane::domain {

class Instant {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero instant, 0001-01-01T00:00:00Z.
  constexpr Instant() = default;

  // An instant `unix_seconds` + `nanos` after the Unix epoch, shown in the
  // zone `offset_seconds` east of UTC. `nanos` must lie in [0, 1e9).
  static constexpr Instant FromUnix(int64_t unix_seconds, int32_t nanos,
                                    int32_t offset_seconds = 0) {
    Instant t;
    t.sec_ = unix_seconds;
    t.nsec_ = nanos;
    t.offset_ = offset_seconds;
    return t;
  }
  static Instant FromUnixNano(int64_t unix_nanos, int32_t offset_seconds = 0);

  // Parses RFC 3339 ("2026-05-01T03:43:05Z", "2026-05-01T11:43:05.12+08:00"),
  // with or without a fraction of up to nine digits.
  static Result<Instant> Parse(std::string_view text);

  constexpr bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  constexpr int64_t UnixSeconds() const { return sec_; }
  constexpr int32_t Nanos() const { return nsec_; }
  constexpr int32_t OffsetSeconds() const { return offset_; }
  // Nanoseconds since the Unix epoch (meaningless for the zero instant).
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }

  // The same instant shown in another zone.
  Instant InZone(int32_t offset_seconds) const { return FromUnix(sec_, nsec_, offset_seconds); }
  Instant UTC() const { return InZone(0); }

  Instant Add(std::chrono::nanoseconds d) const;
  // this - other.
  std::chrono::nanoseconds Sub(const Instant& other) const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped ("Z" for a
  // zero offset, else "+hh:mm"/"-hh:mm").
  std::string Format() const;
  // Appends Format() to `out`; with `whole_seconds` the fraction is left out.
  void AppendRFC3339(std::string& out, bool whole_seconds = false) const;

  // Same absolute time (zone ignored).
  friend constexpr bool operator==(const Instant& a, const Instant& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend constexpr auto operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// A wall clock: services that stamp times hold one as `now`.
using Clock = std::function<Instant()>;

// The system's wall-clock time in the process's local zone.
Instant SystemNow();

}  // namespace tolvane::domain
