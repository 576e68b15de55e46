// Asking the cache for every line of an object at once, ahead of reading it,
// so that the loads of its lines overlap instead of waiting one after another.
#pragma once

#include <cstddef>

namespace tolvane::domain::container {

inline constexpr size_t kCacheLine = 64;

template <class T>
void PrefetchWhole(const T& object) {
  const char* p = reinterpret_cast<const char*>(&object);
  for (size_t at = 0; at < sizeof(T); at += kCacheLine) __builtin_prefetch(p + at);
}

}  // namespace tolvane::domain::container
