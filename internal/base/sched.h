// Scheduling hints for the threads that serve requests.
#pragma once

#include <chrono>

namespace tolvane::base {

// The slice asked for by RequestShortSlice's callers in the server.
inline constexpr std::chrono::microseconds kServingSlice{300};

// Asks the kernel to run the calling thread in slices of `slice` instead of
// its default, which grows with the machine's processor count (about 3 ms
// with eight or more). A thread that serves requests and sleeps between
// them then gets back onto a processor it shares with busy work (a load
// generator, a database) sooner after it wakes, so fewer requests wait a
// whole slice behind that work. Only a thread under the default policy is
// changed, and its nice value and reset-on-fork flag are kept; a thread an
// operator put under another policy is left as it is. Kernels before custom
// slices accept and ignore the request. Returns whether the request was
// made and accepted.
bool RequestShortSlice(std::chrono::microseconds slice);

// The slice the calling thread runs in as the kernel reports it (its default
// unless one was asked for); zero where the kernel reports none.
std::chrono::microseconds CurrentSlice();

}  // namespace tolvane::base
