// UTF-8 well-formedness, the one definition the service uses. The JSON encoder
// and decoder let every well-formed sequence through and put one U+FFFD in
// place of each ill-formed part, so that text read from a channel and text
// written to a client is always valid UTF-8; DecodeRune decodes on it too.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::domain::text {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Looks at the bytes of `s` from `i` (i < s.size()). Returns the length (1 to 4)
// of the well-formed sequence found there, or, when the bytes there are
// ill-formed, minus the length of the part to replace by one U+FFFD: a byte
// that cannot start a sequence, or the longest prefix of a sequence that was
// cut off or continued wrongly (overlong forms and surrogates stop after their
// lead byte).
inline int Utf8SequenceAt(std::string_view s, size_t i);

// Returns true when `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Returns `s` with every ill-formed part replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

namespace detail {

// What a lead byte allows: the length of its sequence (0: not a lead byte)
// and the range of the second byte; the later bytes are always 0x80..0xBF.
struct Utf8Lead {
  unsigned char len;
  unsigned char lo;
  unsigned char hi;
};

inline constexpr std::array<Utf8Lead, 256> kUtf8Leads = [] {
  std::array<Utf8Lead, 256> t{};
  for (auto& lead : t) lead = Utf8Lead{0, 0x80, 0xBF};
  for (size_t b = 0xC2; b <= 0xDF; ++b) t[b].len = 2;
  for (size_t b = 0xE0; b <= 0xEF; ++b) t[b].len = 3;
  for (size_t b = 0xF0; b <= 0xF4; ++b) t[b].len = 4;
  t[0xE0].lo = 0xA0;  // no overlong forms
  t[0xED].hi = 0x9F;  // no surrogates
  t[0xF0].lo = 0x90;  // no overlong forms
  t[0xF4].hi = 0x8F;  // nothing above U+10FFFF
  return t;
}();

}  // namespace detail

// Inline: the encoder and the validator call it for every non-ASCII
// character.
inline int Utf8SequenceAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  const detail::Utf8Lead lead = detail::kUtf8Leads[b0];
  if (lead.len == 0) return -1;
  // A bad or missing byte ends the part to replace at the bytes before it.
  if (i + 1 >= s.size() || byte(i + 1) < lead.lo || byte(i + 1) > lead.hi) return -1;
  if (lead.len == 2) return 2;
  if (i + 2 >= s.size() || (byte(i + 2) & 0xC0) != 0x80) return -2;
  if (lead.len == 3) return 3;
  if (i + 3 >= s.size() || (byte(i + 3) & 0xC0) != 0x80) return -3;
  return 4;
}

}  // namespace tolvane::domain::text
