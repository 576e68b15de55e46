// Asking the cache for every line of an object at once, ahead of reading it,
// so that the loads of its lines overlap instead of waiting one after another.
#pragma once

#include <cstddef>

namespace tolvane::base {

inline constexpr size_t kCacheLine = 64;

// Every line of the `size` bytes at `data`.
inline void PrefetchBytes(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  for (size_t at = 0; at < size; at += kCacheLine) __builtin_prefetch(p + at);
}

template <class T>
void PrefetchWhole(const T& object) {
  PrefetchBytes(&object, sizeof(T));
}

}  // namespace tolvane::base
