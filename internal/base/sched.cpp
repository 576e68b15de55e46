#include "internal/base/sched.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tolvane::base {
namespace {

// The first version of the kernel's struct sched_attr, which every kernel
// with the two calls below takes; glibc 2.36 has neither wrappers nor the
// struct (the kernel's header clashes with glibc's).
struct Attr {
  uint32_t size = sizeof(Attr);
  uint32_t policy = 0;
  uint64_t flags = 0;
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0;  // the fair policy's slice, in nanoseconds
  uint64_t deadline = 0;
  uint64_t period = 0;
};
static_assert(sizeof(Attr) == 48);

// SCHED_FLAG_RESET_ON_FORK, which sched_getattr reports among the flags.
constexpr uint64_t kResetOnFork = 0x01;

bool getAttr(Attr& attr) {
  attr = Attr{};
  return syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0U) == 0;
}

}  // namespace

bool RequestShortSlice(std::chrono::microseconds slice) {
  Attr attr;
  if (slice.count() <= 0 || !getAttr(attr) || attr.policy != SCHED_OTHER) return false;
  // Only the policy, nice value, reset-on-fork flag and slice are passed
  // back; every other field stays at its default.
  Attr want;
  want.policy = SCHED_OTHER;
  want.flags = attr.flags & kResetOnFork;
  want.nice = attr.nice;
  want.runtime = static_cast<uint64_t>(slice.count()) * 1000U;
  return syscall(SYS_sched_setattr, 0, &want, 0U) == 0;
}

std::chrono::microseconds CurrentSlice() {
  Attr attr;
  if (!getAttr(attr) || attr.policy != SCHED_OTHER) return std::chrono::microseconds{0};
  return std::chrono::microseconds{attr.runtime / 1000U};
}

}  // namespace tolvane::base
