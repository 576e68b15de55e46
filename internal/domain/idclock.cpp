#include "internal/domain/idclock.h"

#include <atomic>
#include <charconv>
#include <iterator>

namespace tolvane::domain {
namespace {
std::atomic<int64_t> last_id_nanos{INT64_MIN};
}  // namespace

int64_t IDNanos(const Instant& t) {
  const int64_t reading = t.UnixNano();
  int64_t last = last_id_nanos.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next = reading > last ? reading : last + 1;
    if (last_id_nanos.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

std::string NewID(std::string_view prefix, const Instant& t) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), IDNanos(t)).ptr;
  const auto n = static_cast<size_t>(end - digits);
  std::string id;
  id.reserve(prefix.size() + 1 + n);
  id.append(prefix).append("-").append(digits, n);
  return id;
}

}  // namespace tolvane::domain
