/*
 * Hands out strictly increasing nanosecond values by advancing one process-wide atomic in a
 * compare-and-swap loop.
 */
#include "internal/domain/idclock.h"

#include <atomic>

namespace tolvane::domain {
namespace {
std::atomic<int64_t> last_id_nanos{INT64_MIN};
}  // namespace

int64_t IDNanos(const Instant& t) {
  const int64_t reading = t.UnixNano();
  int64_t last = last_id_nanos.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next = reading > last ? reading : last + 1;
    // A failed exchange reloads `last`, so `next` is worked out afresh.
    if (last_id_nanos.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace tolvane::domain
