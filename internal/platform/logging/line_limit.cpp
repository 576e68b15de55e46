#include "internal/platform/logging/line_limit.h"

#include <chrono>

namespace tolvane::platform::logging {

LineLimit::LineLimit(size_t kinds, int64_t per_second, const base::Clock& clock)
    : clock_(clock),
      per_second_(per_second),
      kinds_(kinds),
      state_(std::make_unique<Kind[]>(kinds)) {
  // Second 0 never matches a real reading, which is past the epoch.
  for (size_t i = 0; i < kinds_; ++i) state_[i].second.store(-1, std::memory_order_relaxed);
}

bool LineLimit::Allow(size_t kind, uint64_t& left_out) {
  if (kind >= kinds_) return false;
  Kind& k = state_[kind];
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  int64_t seen = k.second.load(std::memory_order_acquire);
  if (seen != second && k.second.compare_exchange_strong(seen, second, std::memory_order_acq_rel)) {
    // The first line of a new second opens its count. A racing caller may
    // still add to the old count; at worst a line more or less that second.
    k.written.store(0, std::memory_order_release);
  }
  if (k.written.fetch_add(1, std::memory_order_acq_rel) >= per_second_) {
    k.left_out.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  left_out = k.left_out.exchange(0, std::memory_order_acq_rel);
  return true;
}

}  // namespace tolvane::platform::logging
