// LineLimit: a bound on how many log lines of one kind are written per
// second, so that a flood of refused requests cannot fill the disk. Lines
// over the bound are counted, and the next line written reports how many
// were left out. Lock-free: a request that is refused takes a few atomic
// operations on its kind's counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/clock.h"

namespace tolvane::platform::logging {

class LineLimit {
 public:
  // `kinds` kinds, each with at most `per_second` lines in any one second of
  // `clock` (not owned; it must outlive the limit).
  LineLimit(size_t kinds, int64_t per_second, const base::Clock& clock);

  // Whether a line of `kind` may be written now. When it may, `left_out` is
  // set to the lines of that kind not written since the last one that was.
  bool Allow(size_t kind, uint64_t& left_out);

 private:
  struct alignas(64) Kind {
    std::atomic<int64_t> second{0};
    std::atomic<int64_t> written{0};
    std::atomic<uint64_t> left_out{0};
  };
  const base::Clock& clock_;
  int64_t per_second_;
  size_t kinds_;
  std::unique_ptr<Kind[]> state_;
};

}  // namespace tolvane::platform::logging
