#include "internal/domain/idclock.h"

#include <atomic>
#include <charconv>
#include <iterator>

namespace tolvane::domain {
namespace {

std::atomic<int64_t> last_id_nanos{INT64_MIN};
// The lane, packed as lanes * 2^20 + lane so that one load reads both
// consistently; 0: no lane.
constexpr int64_t kLaneBits = 20;
std::atomic<int64_t> lane_word{0};
// The reading that stands for the clock's (SetIDReading), or kClockReading:
// the clock's own. One word, so that a reading is never paired with a stale
// flag.
constexpr int64_t kClockReading = INT64_MIN;
std::atomic<int64_t> fixed_reading{kClockReading};

int64_t floorMod(int64_t a, int64_t n) {
  const int64_t m = a % n;
  return m < 0 ? m + n : m;
}

}  // namespace

int64_t IDNanos(const Instant& t) {
  const int64_t fixed = fixed_reading.load(std::memory_order_relaxed);
  const int64_t reading = fixed != kClockReading ? fixed : t.UnixNano();
  const int64_t word = lane_word.load(std::memory_order_relaxed);
  const int64_t lanes = word >> kLaneBits;
  int64_t last = last_id_nanos.load(std::memory_order_relaxed);
  for (;;) {
    int64_t next;
    if (lanes <= 1) {
      next = reading > last ? reading : last + 1;
    } else {
      const int64_t lane = word & ((int64_t{1} << kLaneBits) - 1);
      const int64_t in_lane = reading - floorMod(reading, lanes) + lane;
      const int64_t candidate = in_lane <= reading ? in_lane : in_lane - lanes;
      // The next value of the lane after `last`.
      const int64_t after = last + 1 + floorMod(lane - (last + 1), lanes);
      next = candidate > last ? candidate : after;
    }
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

void SetIDLane(int64_t lane, int64_t lanes) {
  if (lanes <= 1 || lane < 0 || lane >= lanes || lanes >= (int64_t{1} << kLaneBits)) {
    lane_word.store(0, std::memory_order_relaxed);
    return;
  }
  lane_word.store((lanes << kLaneBits) | lane, std::memory_order_relaxed);
}

void SetIDReading(std::optional<int64_t> nanos) {
  fixed_reading.store(nanos.value_or(kClockReading), std::memory_order_relaxed);
}

}  // namespace tolvane::domain
