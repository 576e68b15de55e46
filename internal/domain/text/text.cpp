#include "internal/domain/text/text.h"

#include "internal/domain/text/utf8.h"

namespace tolvane::domain::text {

size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  const int n = Utf8SequenceAt(s, i);
  if (n <= 0) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  cp = b0 & kLeadMask[n];
  for (int k = 1; k < n; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  }
  return static_cast<size_t>(n);
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  // ASCII blanks at the ends go first; a text that then starts and ends with
  // ASCII (most of them) is done, and only the rest needs the Unicode scan.
  // A text that is all space trims to the empty view at its end.
  const std::string_view whole = s;
  const auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (s.empty() || (ascii(s.front()) && ascii(s.back()))) return s;

  size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    const size_t n = DecodeRune(s, start, cp);
    if (n == 0 || !IsSpace(cp)) break;
    start += n;
  }
  // From the end backwards, a character at a time: the last one starts at
  // the last byte that is no continuation byte (at most 3 of those follow a
  // lead). Bytes that do not make one well-formed character up to the end are
  // no space, and the trim stops there.
  size_t end = s.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    char32_t cp = 0;
    if (DecodeRune(s.substr(0, end), lead, cp) != end - lead || !IsSpace(cp)) break;
    end = lead;
  }
  if (start == end) return whole.substr(whole.size());
  return s.substr(start, end - start);
}

void TrimSpaceInPlace(std::string& s) {
  const std::string_view kept = TrimSpace(s);
  if (kept.size() == s.size()) return;
  const auto front = static_cast<size_t>(kept.data() - s.data());
  s.resize(front + kept.size());
  s.erase(0, front);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

}  // namespace tolvane::domain::text
