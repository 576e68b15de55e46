// Address ranges of the proxies whose X-Forwarded-For header the service
// believes: a set of IPv4 and IPv6 CIDR blocks, parsed from an operator's list
// and matched against the host part of a peer address.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/domain/result.h"

namespace tolvane::platform::httpx {

class TrustedProxies {
 public:
  // Loopback and the private ranges: 127.0.0.0/8, ::1/128, 10.0.0.0/8,
  // 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
  static TrustedProxies Default();

  // Reads a comma-separated list of CIDR blocks ("10.1.0.0/16, 2001:db8::/32");
  // a bare address stands for itself alone (/32 or /128). White space around
  // an entry is ignored and empty entries are skipped; a list with no entry
  // at all gives Default(). Bits of an entry past its prefix length are
  // ignored ("10.1.2.3/8" is 10.0.0.0/8). Fails on the first entry that is not
  // an address or block, naming it in the error text.
  static domain::Result<TrustedProxies> Parse(std::string_view list);

  // Whether `host` lies in one of the blocks. `host` is an address as it
  // stands in a peer address without its port: "10.0.0.7", "[::1]" or "::1";
  // an IPv6 zone ("%eth0") is ignored, and an IPv4-mapped IPv6 address
  // ("::ffff:10.0.0.7") also matches the IPv4 blocks. Anything that is not an
  // address is never contained.
  bool Contains(std::string_view host) const;

 private:
  struct Block {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
    int prefix = 0;                  // leading bits that must match
  };

  static bool matches(const Block& b, bool v6, const std::array<uint8_t, 16>& addr);

  std::vector<Block> blocks_;
};

}  // namespace tolvane::platform::httpx
