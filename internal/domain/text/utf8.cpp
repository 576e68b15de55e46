/*
 * Checks or repairs a whole text by stepping through it with Utf8SequenceAt, whose sign tells a
 * good sequence from a bad part.
 */
#include "internal/domain/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace tolvane::domain::text {

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // Most text is ASCII: skip it eight bytes at a time.
      uint64_t word;
      // The length test must come first, as it keeps memcpy inside the view; the mask then finds a
      // set top bit in any of the eight bytes.
      if (i + 8 <= s.size() &&
          (std::memcpy(&word, s.data() + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
        i += 8;
      } else {
        ++i;
      }
      continue;
    }
    const int n = Utf8SequenceAt(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const int n = Utf8SequenceAt(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append(kReplacementChar);
      // A text ending in E6 88 gives -2 there: one U+FFFD, two bytes skipped.
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

}  // namespace tolvane::domain::text
