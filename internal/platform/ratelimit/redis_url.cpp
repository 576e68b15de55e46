/*
 * Takes the URL apart by shrinking one view of it: the scheme comes off first, then the database
 * after the first slash, then the credentials before the last @, leaving host and port. The order
 * matters, because each step searches only what the earlier ones left. The first bad part ends the
 * parse with an error, while absent parts keep the defaults of RedisAddress.
 */
#include "internal/platform/ratelimit/redis_url.h"

#include <charconv>
#include <optional>

namespace tolvane::platform::ratelimit {
namespace {

constexpr std::string_view kScheme = "redis://";

domain::Result<RedisAddress> invalid(std::string_view what) {
  return domain::Fail("rate limit store URL: " + std::string(what));
}

// A decimal number of `digits` (digits only) within [low, high].
std::optional<int64_t> number(std::string_view digits, int64_t low, int64_t high) {
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops quietly at the first non-digit, so "63x" gives 63 and only the end check
  // refuses it; a minus sign is read, so "-1" falls to the range check.
  if (ec != std::errc() || end != digits.data() + digits.size() || v < low || v > high) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

domain::Result<RedisAddress> ParseRedisURL(std::string_view url) {
  if (!url.starts_with(kScheme)) return invalid("scheme must be redis://");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      auto n = number(db, 0, INT32_MAX);
      if (!n) return invalid("database must be a number");
      a.DB = *n;
    }
  }
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
      // Without a colon the whole text is the password, not a user.
      a.Password = std::string(info);
    } else {
      a.User = std::string(info.substr(0, colon));
      a.Password = std::string(info.substr(colon + 1));
    }
  }
  std::string_view port;
  // Brackets go first, since the colon search below would cut "[::1]" inside the address.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid("unclosed [ in host");
    a.Host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid("unexpected text after ]");
      port = after.substr(1);
      if (port.empty()) return invalid("port must be 1 to 65535");
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    a.Host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
    if (port.empty()) return invalid("port must be 1 to 65535");
  } else {
    a.Host = std::string(rest);
  }
  if (a.Host.empty()) return invalid("host is empty");
  if (!port.empty()) {
    auto n = number(port, 1, 65535);
    if (!n) return invalid("port must be 1 to 65535");
    // The range check ran on 64 bits, so this cast cannot wrap.
    a.Port = static_cast<uint16_t>(*n);
  }
  return a;
}

std::string DisplayAddress(const RedisAddress& a) {
  const bool v6 = a.Host.find(':') != std::string::npos;
  return (v6 ? "[" + a.Host + "]" : a.Host) + ":" + std::to_string(a.Port);
}

}  // namespace tolvane::platform::ratelimit
