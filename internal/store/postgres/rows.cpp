/*
 * Reads a libpq result in text form and turns single columns into typed values. Each typed read
 * first asks IsNull, which also covers a missing result and indexes out of range, then takes the
 * column's text and parses it whole, so NULL and malformed text come back as errors and not as
 * zeros. Timestamps go through a small cursor parser whose helpers share one position and move it
 * only on success. The Rows object owns the result, and the text views it hands out point into it.
 */
#include "internal/store/postgres/rows.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

namespace tolvane::store::postgres {

using domain::Fail;
using domain::Instant;
using domain::Result;

namespace {

// Reads 1+ digits at pos into out (no sign).
bool readNumber(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits,
                int64_t& out) {
  // Stops at max_digits even when more digits follow; the caller's next separator check then
  // refuses the text.
  size_t end = pos;
  while (end < s.size() && end - pos < max_digits && s[end] >= '0' && s[end] <= '9') ++end;
  if (end - pos < min_digits) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + end, out);
  if (ec != std::errc()) return false;
  pos = end;
  return true;
}

// Steps over `c` only when it is next, so it serves both for required separators and for testing
// optional parts.
bool take(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Parses timestamptz output in the ISO style: "YYYY-MM-DD HH:MM:SS[.f]" and an
// offset "+HH", "+HH:MM" or "+HH:MM:SS", then optionally " BC".
Result<Instant> parseTimestamptz(std::string_view s) {
  auto bad = [&] { return Fail("cannot parse \"" + std::string(s) + "\" as timestamptz"); };
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(s, pos, 4, 9, year) || !take(s, pos, '-') || !readNumber(s, pos, 2, 2, month) ||
      !take(s, pos, '-') || !readNumber(s, pos, 2, 2, day) || !take(s, pos, ' ') ||
      !readNumber(s, pos, 2, 2, hour) || !take(s, pos, ':') || !readNumber(s, pos, 2, 2, minute) ||
      !take(s, pos, ':') || !readNumber(s, pos, 2, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (take(s, pos, '.')) {
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, not rounded. Shorter fractions are padded below:
      // ".1234" gives 1234, then 123400000 ns.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad();
  // The sign covers the whole offset: "-03:30" is -(3 * 3600 + 30 * 60) = -12600 seconds.
  const int sign = s[pos++] == '-' ? -1 : 1;
  int64_t oh = 0, om = 0, os = 0;
  if (!readNumber(s, pos, 2, 2, oh)) return bad();
  if (take(s, pos, ':')) {
    if (!readNumber(s, pos, 2, 2, om)) return bad();
    if (take(s, pos, ':') && !readNumber(s, pos, 2, 2, os)) return bad();
  }
  if (s.substr(pos) == " BC") {
    // The calendar type has a year 0, which stands for 1 BC: "0044 BC" becomes -43.
    year = 1 - year;
    pos = s.size();
  }
  if (pos != s.size()) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Refuses dates such as February 30 before the day count is taken. Second 60 passes and runs
  // into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60 || om > 59 || os > 59) return bad();
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const int64_t offset = sign * (oh * 3600 + om * 60 + os);
  // Local time minus offset is UTC: 05:17:03+02 is 19023 - 7200 = 11823 seconds into the day,
  // 03:17:03.
  const int64_t unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Instant::FromUnix(unix_seconds, static_cast<int32_t>(nanos));
}

// Returned as a bare unexpected so that it converts to a Result of whichever type the reader
// gives.
std::unexpected<domain::Error> nullColumn(int row, int col) {
  return Fail("sql: row " + std::to_string(row) + " column " + std::to_string(col) +
              " is NULL or absent");
}

// A whole column text as a number of type T; `kind` names T in the error.
template <class T>
Result<T> parseNumber(std::string_view s, std::string_view kind) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x", which from_chars alone would accept as 12.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Fail("cannot parse \"" + std::string(s) + "\" as " + std::string(kind));
  }
  return v;
}

}  // namespace

Rows::~Rows() {
  if (res_ != nullptr) PQclear(res_);
}

Rows& Rows::operator=(Rows&& other) noexcept {
  // Without this check, self-assignment would free the result it is about to keep.
  if (this != &other) {
    if (res_ != nullptr) PQclear(res_);
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}

int Rows::Count() const { return res_ != nullptr ? PQntuples(res_) : 0; }

int64_t Rows::Affected() const {
  if (res_ == nullptr) return 0;
  std::string_view s = PQcmdTuples(res_);
  // Stays 0 when the command reports no count, since from_chars leaves `n` untouched on empty
  // text.
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

bool Rows::IsNull(int row, int col) const {
  if (res_ == nullptr) return true;
  if (row < 0 || row >= PQntuples(res_) || col < 0 || col >= PQnfields(res_)) return true;
  return PQgetisnull(res_, row, col) != 0;
}

std::string_view Rows::Text(int row, int col) const {
  // The view is valid only while this Rows holds the result. An empty string looks the same as
  // NULL here; IsNull tells them apart.
  if (IsNull(row, col)) return {};
  return std::string_view(PQgetvalue(res_, row, col),
                          static_cast<size_t>(PQgetlength(res_, row, col)));
}

Result<int64_t> Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  return parseNumber<int64_t>(Text(row, col), "integer");
}

Result<double> Rows::Real(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  return parseNumber<double>(Text(row, col), "real");
}

Result<bool> Rows::Bool(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  const std::string_view s = Text(row, col);
  if (s == "t") return true;
  if (s == "f") return false;
  return Fail("cannot parse \"" + std::string(s) + "\" as boolean");
}

Result<Instant> Rows::Time(int row, int col) const {
  if (IsNull(row, col)) return nullColumn(row, col);
  return parseTimestamptz(Text(row, col));
}

std::string TimeParam(const Instant& t) { return t.Format(); }

}  // namespace tolvane::store::postgres
