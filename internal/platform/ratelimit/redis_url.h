// The address of the store the instances share their rate limit in, read
// from a URL of the form redis://[[user]:password@]host[:port][/db].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/result.h"

namespace tolvane::platform::ratelimit {

struct RedisAddress {
  std::string Host;  // a name or an address; an IPv6 address without brackets
  uint16_t Port = 6379;
  std::string User;      // empty: the default user
  std::string Password;  // empty: no AUTH
  int64_t DB = 0;        // the database number SELECT picks
};

// Parses `url`. Fails with "rate limit store URL: <what is wrong>" for another
// scheme, an empty host, a port outside 1..65535 or a database that is not a
// decimal number; nothing is percent-decoded.
domain::Result<RedisAddress> ParseRedisURL(std::string_view url);

// "host:port" ("[::1]:6379" for an IPv6 address), for log lines: the password
// stays out.
std::string DisplayAddress(const RedisAddress& a);

}  // namespace tolvane::platform::ratelimit
