/*
 * Turns a comma-separated list of addresses and prefixes into blocks and tells whether a host lies
 * in one of them. Parse and Contains read addresses through the same helper, so both sides hold
 * bytes in network order and can be compared from the front. An IPv4 address takes the first four
 * bytes and leaves the rest zero.
 */
#include "internal/platform/httpx/netaddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

#include "internal/domain/text/text.h"

namespace tolvane::platform::httpx {
namespace {

struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// An IPv4 dotted quad or an IPv6 text form, nothing around it.
std::optional<Address> parseAddress(std::string_view text) {
  // The longest IPv6 text has 45 characters, so this bound turns away no valid address.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string z(text);  // inet_pton wants a terminated string
  Address a;
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// A prefix length: one to three decimal digits, at most `max`.
std::optional<int> parsePrefix(std::string_view text, int max) {
  // Three digits keep n at 999 or less, so the sum below cannot overflow.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// Whether `a` is ::ffff:a.b.c.d.
bool isV4Mapped(const Address& a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.v6 && std::memcmp(a.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

}  // namespace

TrustedProxies TrustedProxies::Default() {
  // The default list is fixed text: it always parses.
  return *Parse("127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7");
}

domain::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view entry = domain::text::TrimSpace(list.substr(0, comma));
    if (!entry.empty()) {
      const size_t slash = entry.find('/');
      auto addr = parseAddress(entry.substr(0, slash));
      // An entry without a slash keeps the full length and so names a single host.
      const int max_bits = addr && addr->v6 ? 128 : 32;
      std::optional<int> prefix = max_bits;
      if (addr && slash != std::string_view::npos) {
        prefix = parsePrefix(entry.substr(slash + 1), max_bits);
      }
      // One bad entry fails the whole list, while blank entries, as in "a,,b", are skipped.
      if (!addr || !prefix) {
        return domain::Fail("invalid trusted proxy entry \"" + std::string(entry) + "\"");
      }
      out.blocks_.push_back(Block{.v6 = addr->v6, .addr = addr->bytes, .prefix = *prefix});
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Default parses a list that is not empty, so this call cannot recurse further.
  if (out.blocks_.empty()) return Default();
  return out;
}

bool TrustedProxies::matches(const Block& b, bool v6, const std::array<uint8_t, 16>& addr) {
  if (b.v6 != v6) return false;
  const int whole = b.prefix / 8;
  if (std::memcmp(b.addr.data(), addr.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = b.prefix % 8;
  // Needed before the indexing below: a /128 has `whole` at 16, one past the array.
  if (rest == 0) return true;
  // For a /12, `whole` is 1 and `rest` is 4, so the mask is 0xf0: second bytes 16 and 31 agree, 32
  // differs.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (b.addr[whole] & mask) == (addr[whole] & mask);
}

bool TrustedProxies::Contains(std::string_view host) const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) {
    // Drops an IPv6 zone such as "%eth0", which inet_pton does not accept.
    host = host.substr(0, host.find('%'));
  }
  const auto addr = parseAddress(host);
  if (!addr) return false;
  std::optional<std::array<uint8_t, 16>> as_v4;
  if (isV4Mapped(*addr)) {
    // The last four bytes move to the front, where IPv4 blocks keep theirs, so a mapped peer is
    // tried against both families.
    as_v4.emplace();
    std::memcpy(as_v4->data(), addr->bytes.data() + 12, 4);
  }
  for (const auto& b : blocks_) {
    if (matches(b, addr->v6, addr->bytes)) return true;
    if (as_v4 && matches(b, false, *as_v4)) return true;
  }
  return false;
}

}  // namespace tolvane::platform::httpx
