#pragma once

// Decides whether an I/O thread writes its answers at once or at the end of
// the pass that made them.
//
// An answer wakes the client that waits for it. When the thread has its CPU
// to itself, writing at once is best: the client gets its answer sooner. When
// the thread shares its CPU with busy processes (the client itself, say, on
// a small machine), a woken reader tends to take the CPU from the thread in
// the middle of its pass, one preemption every other answer; written at the
// pass's end, the answers wake their readers once the pass is done. The thread
// looks at how often it was preempted (involuntary context switches) over
// each window of answers and switches between the two, with a wide gap
// between the rates that turn deferring on and off.

#include <cstdint>

namespace tolvane::http {

class AnswerPacing {
 public:
  // Answers between two looks at the preemption count.
  static constexpr uint32_t kWindow = 256;

  // Counts one answer; every kWindow answers asks `preemptions` for the
  // thread's running total of involuntary context switches (negative when
  // unknown). Returns whether this answer should wait for the end of the
  // pass.
  template <typename Count>
  bool Next(Count&& preemptions) {
    if (++answers_ >= kWindow) observe(preemptions());
    return defer_;
  }

 private:
  void observe(int64_t total) {
    const int64_t answers = answers_;
    answers_ = 0;
    if (total < 0) return;
    const bool first = last_ < 0;
    const int64_t switches = total - last_;
    last_ = total;
    if (first) return;
    // On: more than one preemption per 20 answers. Off: fewer than one per
    // 200 (a thread with a CPU of its own sees about one per 2,000).
    if (switches * 20 > answers) {
      defer_ = true;
    } else if (switches * 200 < answers) {
      defer_ = false;
    }
  }

  uint32_t answers_ = 0;
  int64_t last_ = -1;
  bool defer_ = false;
};

}  // namespace tolvane::http
