// Percent-encoding with a caller's set of bytes that stay as they are: the
// query values, the paths and the non-ASCII bytes each keep a set of their own.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::platform::httpx {

// `s` with each byte that `keep` refuses written as "%" and two upper-case hex
// digits.
template <typename Keep>
std::string PercentEscape(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (keep(b)) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace tolvane::platform::httpx
