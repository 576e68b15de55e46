// Eight bytes at a time: the scans of the JSON reader and writer test a word
// of input at once for the bytes that end a plain run. Each test sets the top
// bit of every byte that matches. A borrow in the subtractions can set it in a
// byte that does not match, but only above a byte that does, so the lowest
// flag, the one the scans ask for, is always exact.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvane::base::bytes8 {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The 8 bytes at `p`, the first in the lowest byte.
inline uint64_t Load(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  return x;
}

// Bytes that are 0.
inline uint64_t Zero(uint64_t x) { return (x - kOnes) & ~x & kHigh; }
// Bytes equal to `c`.
inline uint64_t Equal(uint64_t x, unsigned char c) { return Zero(x ^ (kOnes * c)); }
// Bytes equal to `c` or to `c` with the bits of `loose` changed.
inline uint64_t EqualIgnoring(uint64_t x, unsigned char c, unsigned char loose) {
  return Zero((x ^ (kOnes * c)) & (kOnes * static_cast<unsigned char>(~loose)));
}
// Bytes below `n`, which is at most 0x80.
inline uint64_t Below(uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHigh; }
// Bytes of 0x80 and above.
inline uint64_t NotASCII(uint64_t x) { return x & kHigh; }

// How many bytes come before the first flagged one: 8 when none is.
inline size_t Unflagged(uint64_t flags) {
  return flags == 0 ? 8 : static_cast<size_t>(std::countr_zero(flags)) / 8;
}

}  // namespace tolvane::base::bytes8
