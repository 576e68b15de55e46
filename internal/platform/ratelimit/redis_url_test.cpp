/*
 * Runs the parser over a table of URLs, each row holding either the exact error text or the fields
 * and display form expected. One loop serves both kinds: a row with an error text is checked for
 * that alone and skips the field checks, so its other columns are mere filler.
 */
#include "internal/platform/ratelimit/redis_url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvane::platform::ratelimit {
namespace {

TEST(ParseRedisURL, ReadsEachPartOrRefuses) {
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: parses into the fields below
    std::string_view host;
    uint16_t port;
    std::string_view user;
    std::string_view password;
    int64_t db;
    std::string_view display;
  };
  // Rows whose URL names no port expect 6379, which pins the default of RedisAddress. The ports 0
  // and 65536 sit just outside the accepted range on either side.
  static constexpr Case kCases[] = {
      {"redis://127.0.0.1:6390", "", "127.0.0.1", 6390, "", "", 0, "127.0.0.1:6390"},
      {"redis://cache", "", "cache", 6379, "", "", 0, "cache:6379"},
      {"redis://:s3cr@t@10.0.0.2:7000/3", "", "10.0.0.2", 7000, "", "s3cr@t", 3, "10.0.0.2:7000"},
      {"redis://app:pw@cache:6379/", "", "cache", 6379, "app", "pw", 0, "cache:6379"},
      {"redis://[::1]:6380/1", "", "::1", 6380, "", "", 1, "[::1]:6380"},
      {"redis://[::1]", "", "::1", 6379, "", "", 0, "[::1]:6379"},
      {"http://cache:6379", "rate limit store URL: scheme must be redis://", "", 0, "", "", 0, ""},
      {"redis://:6379", "rate limit store URL: host is empty", "", 0, "", "", 0, ""},
      {"redis://cache:0", "rate limit store URL: port must be 1 to 65535", "", 0, "", "", 0, ""},
      {"redis://cache:65536", "rate limit store URL: port must be 1 to 65535", "", 0, "", "", 0,
       ""},
      {"redis://cache:", "rate limit store URL: port must be 1 to 65535", "", 0, "", "", 0, ""},
      {"redis://cache:x1", "rate limit store URL: port must be 1 to 65535", "", 0, "", "", 0, ""},
      {"redis://cache/one", "rate limit store URL: database must be a number", "", 0, "", "", 0,
       ""},
      {"redis://cache/-1", "rate limit store URL: database must be a number", "", 0, "", "", 0, ""},
      {"redis://[::1:6379", "rate limit store URL: unclosed [ in host", "", 0, "", "", 0, ""},
      {"redis://[::1]6379", "rate limit store URL: unexpected text after ]", "", 0, "", "", 0, ""},
  };
  for (const Case& c : kCases) {
    // Adds the row's URL to any failure message, as the rows share the same checks.
    SCOPED_TRACE(c.url);
    auto got = ParseRedisURL(c.url);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the error, which only a failed
      // result has; a failure here ends the test and leaves later rows unrun.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    // Guards the dereferences below. The streamed message is evaluated only when the check fails,
    // so a parsed result is not asked for its error.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->User, c.user);
    EXPECT_EQ(got->Password, c.password);
    EXPECT_EQ(got->DB, c.db);
    EXPECT_EQ(DisplayAddress(*got), c.display);
  }
}

}  // namespace
}  // namespace tolvane::platform::ratelimit
