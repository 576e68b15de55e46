// Text helpers shared by every layer that reads user or operator input: UTF-8
// decoding one code point at a time, trimming of Unicode white space and
// Unicode upper-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::domain::text {

// Decodes the UTF-8 sequence at `s[i]` (i < s.size()) into `cp` and returns
// its length in bytes, or 0 when the bytes there are not a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp);

// Appends the UTF-8 form of `cp` (a valid scalar value) to `out`.
void AppendRune(std::string& out, char32_t cp);

// Whether `cp` has the Unicode White_Space property.
bool IsSpace(char32_t cp);

// `s` without the Unicode white space at either end (blanks, tabs, line
// breaks, no-break and ideographic spaces and the like); ill-formed bytes
// count as text, not space. The view points into `s`.
std::string_view TrimSpace(std::string_view s);

// Trims `s` as TrimSpace does, in place: a text with nothing to trim is left
// as it is, without a copy.
void TrimSpaceInPlace(std::string& s);

// The simple upper-case mapping of `cp` (Unicode 14: one code point to one),
// or `cp` itself when it has none.
char32_t UpperRune(char32_t cp);

// `s` upper-cased code point by code point with UpperRune; bytes that are not
// well-formed UTF-8 are kept as they are. No locale is consulted.
std::string ToUpper(std::string_view s);

// `c` in lower case when it is an ASCII capital letter; any other byte as it is.
inline char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once ASCII letters are folded to lower case
// (header names, keys, words of a protocol).
// Inline: header and field names are matched with it on every request.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// `s` with its ASCII letters in lower case; every other byte as it is.
std::string LowerASCII(std::string_view s);

}  // namespace tolvane::domain::text
