// The rows of one statement's outcome, read in PostgreSQL's text form: the
// values of a query, the count of rows a command affected, and the column
// conversions the stores need (integers, reals, booleans, timestamptz).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/instant.h"
#include "internal/domain/result.h"

// libpq's result type (PGresult), named here without libpq's header.
struct pg_result;

namespace tolvane::store::postgres {

// The outcome of one statement: its rows (text form) and the count of rows a
// command affected. Movable, owns the libpq result.
class Rows {
 public:
  // No rows.
  Rows() = default;
  // Takes ownership of `res` (null: no rows).
  explicit Rows(pg_result* res) : res_(res) {}
  ~Rows();
  Rows(Rows&& other) noexcept : res_(other.res_) { other.res_ = nullptr; }
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int Count() const;         // rows returned
  int64_t Affected() const;  // rows affected by INSERT/UPDATE/DELETE
  bool IsNull(int row, int col) const;
  // The column's text; empty for NULL.
  std::string_view Text(int row, int col) const;
  domain::Result<int64_t> Int(int row, int col) const;
  domain::Result<double> Real(int row, int col) const;
  domain::Result<bool> Bool(int row, int col) const;  // "t" / "f"
  // A timestamptz in PostgreSQL's ISO output ("2026-12-20 05:17:03.123456+00",
  // any offset, fraction optional), as an Instant in UTC.
  domain::Result<domain::Instant> Time(int row, int col) const;

 private:
  pg_result* res_ = nullptr;
};

// Formats an instant as a timestamptz parameter (RFC 3339, nanoseconds; the
// server rounds to microseconds).
std::string TimeParam(const domain::Instant& t);

}  // namespace tolvane::store::postgres
