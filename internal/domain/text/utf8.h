// UTF-8 well-formedness, the one definition the service uses. The JSON encoder
// and decoder let every well-formed sequence through and put one U+FFFD in
// place of each ill-formed part, so that text read from a channel and text
// written to a client is always valid UTF-8; DecodeRune decodes on it too.
#pragma once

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
int Utf8SequenceAt(std::string_view s, size_t i);

// Returns true when `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Returns `s` with every ill-formed part replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace tolvane::domain::text
