/*
 * Converts between RFC 3339 text, Unix time and civil dates, and does arithmetic on instants.
 * Seconds are kept in UTC and the zone offset beside them: Parse subtracts the offset after
 * reading the civil time, and AppendRFC3339 adds it back before splitting the seconds into date
 * and time of day. Both rest on the same pair of day-count functions. Divisions of values that may
 * be negative round down, so that times before 1970 keep a fraction and a time of day that are not
 * negative.
 */
#include "internal/domain/instant.h"

#include <time.h>

#include <charconv>
#include <limits>

namespace tolvane::domain {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
constexpr int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // C++ division truncates toward zero, so negative years are shifted first: year -1 gives -400 /
  // 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 1 May the month index is 2, and (153 * 2 + 2) / 5 =
  // 61, the days of March and April.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil.
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the final correction it would be 400, a year too
  // far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {era * 400 + yoe + (m <= 2 ? 1 : 0), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
// Ties the day count to the constant that IsZero compares with.
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == Instant::kZeroUnixSeconds);

constexpr bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be in 1..12, as it indexes the table; Parse tests the month before calling this.
constexpr int daysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Truncation already rounds down unless the signs differ and a remainder is left: -1 / 86400
  // becomes -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // `width` is a minimum: a longer number is written in full.
  for (int n = static_cast<int>(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// Reads exactly `n` ASCII digits at `pos`; advances `pos` on success.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither `pos` nor `out` changes.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Instant Instant::FromUnixNano(int64_t unix_nanos, int32_t offset_seconds) {
  const int64_t sec = floorDiv(unix_nanos, kNanosPerSecond);
  // The rounded-down second leaves a remainder in [0, 1e9), as FromUnix requires: -1 becomes
  // second -1 with 999999999 nanoseconds.
  return FromUnix(sec, static_cast<int32_t>(unix_nanos - sec * kNanosPerSecond), offset_seconds);
}

Result<Instant> Instant::Parse(std::string_view text) {
  auto bad = [&] { return Fail("cannot parse \"" + std::string(text) + "\" as RFC 3339 time"); };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return bad();
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }

  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused, not rounded. The scale starts at the first digit's worth, so
      // ".12" gives 100000000 + 20000000.
      if (++digits > 9) return bad();
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (digits == 0) return bad();
  }

  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!readDigits(text, pos, 2, oh) || !expect(text, pos, ':') || !readDigits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // The whole text must be used up; anything after the zone is an error.
  if (pos != text.size()) return bad();

  const int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // A zone east of UTC is ahead of it, so its offset is subtracted: 11:43:05+08:00 is 03:43:05Z.
  return FromUnix(local - offset, nanos, offset);
}

Instant Instant::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  int64_t sec = sec_ + n / kNanosPerSecond;
  // The remainder has the sign of `n` and is below one second in size, so a single carry or borrow
  // is enough to bring the sum back into range.
  int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  return FromUnix(sec, static_cast<int32_t>(nsec), offset_);
}

std::chrono::nanoseconds Instant::Sub(const Instant& other) const {
  // Saturates: the span from the zero instant to today does not fit in int64
  // nanoseconds.
  using Limits = std::numeric_limits<int64_t>;
  const int64_t ds = sec_ - other.sec_;
  const int64_t dn = static_cast<int64_t>(nsec_) - other.nsec_;
  constexpr int64_t kMaxSec = Limits::max() / kNanosPerSecond;
  // Checked before the multiplication below, which would overflow for larger spans.
  if (ds > kMaxSec) return std::chrono::nanoseconds(Limits::max());
  if (ds < -kMaxSec) return std::chrono::nanoseconds(Limits::min());
  const int64_t whole = ds * kNanosPerSecond;
  // The whole seconds may fit while the sum does not: 9223372036 seconds leave room for only
  // 854775807 nanoseconds more.
  if (dn > 0 && whole > Limits::max() - dn) return std::chrono::nanoseconds(Limits::max());
  if (dn < 0 && whole < Limits::min() - dn) return std::chrono::nanoseconds(Limits::min());
  return std::chrono::nanoseconds(whole + dn);
}

std::string Instant::Format() const {
  std::string out;
  AppendRFC3339(out);
  return out;
}

void Instant::AppendRFC3339(std::string& out, bool whole_seconds) const {
  const int64_t local = sec_ + offset_;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secs_of_day = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);

  appendPadded(out, c.year, 4);
  out.push_back('-');
  appendPadded(out, c.month, 2);
  out.push_back('-');
  appendPadded(out, c.day, 2);
  out.push_back('T');
  appendPadded(out, secs_of_day / 3600, 2);
  out.push_back(':');
  appendPadded(out, secs_of_day / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, secs_of_day % 60, 2);

  if (!whole_seconds && nsec_ != 0) {
    char digits[9];
    int32_t n = nsec_;
    // Filling from the right keeps leading zeros: 1 becomes "000000001".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // The trimming loop needs no lower bound, because a nonzero fraction has at least one nonzero
    // digit.
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }

  if (offset_ == 0) {
    out.push_back('Z');
    return;
  }
  int32_t off = offset_;
  out.push_back(off < 0 ? '-' : '+');
  // The sign is already written, so hours and minutes come from the magnitude; dividing a negative
  // offset would give negative parts.
  if (off < 0) off = -off;
  // Offsets with seconds (old local mean times) are shown to the minute.
  appendPadded(out, off / 3600, 2);
  out.push_back(':');
  appendPadded(out, off / 60 % 60, 2);
}

Instant SystemNow() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The zone's offset is a function of the second; each thread keeps the
  // last one it looked up, because the lookup takes the C library's zone
  // lock, which every request thread would otherwise queue on.
  thread_local time_t cached_secs = -1;
  thread_local int32_t cached_offset = 0;
  const time_t secs = ts.tv_sec;
  // Calls within one second reuse the offset, so a zone change shows from the next second on.
  if (secs != cached_secs) {
    struct tm local{};
    // If the lookup fails, the time is given in UTC.
    cached_offset =
        localtime_r(&secs, &local) != nullptr ? static_cast<int32_t>(local.tm_gmtoff) : 0;
    cached_secs = secs;
  }
  const int32_t offset = cached_offset;
  return Instant::FromUnix(static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
                           offset);
}

}  // namespace tolvane::domain
