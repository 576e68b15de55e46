/*
 * Checks which peer hosts a proxy list accepts, both for the built-in ranges and for lists read
 * from text, and which entries make the reading fail. The tests of accepted hosts get a list from
 * Default() or Parse() and pass it with a table of hosts and expected answers to one shared
 * helper, which asks Contains() about each row. The test of bad entries compares the complete
 * error text instead. Many rows sit just inside or just outside a block, because a prefix compared
 * one bit too short or too long shows up only there.
 */
#include "internal/platform/httpx/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvane::platform::httpx {
namespace {

struct HostCase {
  std::string_view host;
  bool want;
};

// The trace puts the host into the failure message, and EXPECT rather than ASSERT lets the
// remaining rows run after a mismatch.
void expectContains(const TrustedProxies& t, std::initializer_list<HostCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(t.Contains(c.host), c.want);
  }
}

TEST(TrustedProxies, DefaultHoldsLoopbackAndThePrivateRanges) {
  expectContains(TrustedProxies::Default(), {
                                                {"127.0.0.1", true},
                                                {"127.255.255.255", true},
                                                {"128.0.0.1", false},
                                                {"10.0.0.7", true},
                                                {"11.0.0.1", false},
                                                {"172.16.0.1", true},
                                                {"172.31.255.255", true},
                                                {"172.32.0.1", false},
                                                {"172.15.255.255", false},
                                                {"192.168.1.1", true},
                                                {"192.169.0.1", false},
                                                {"8.8.8.8", false},
                                                {"::1", true},
                                                {"[::1]", true},
                                                {"::2", false},
                                                {"fc00::1", true},
                                                {"[fdff:ffff::1]", true},
                                                {"fe80::1", false},
                                                {"2001:db8::1", false},
                                                {"::ffff:10.0.0.7", true},
                                                {"[::ffff:8.8.8.8]", false},
                                                {"fe80::1%eth0", false},
                                                {"fd00::1%eth0", true},
                                                // Not addresses: never trusted.
                                                {"", false},
                                                {"localhost", false},
                                                {"10.0.0.7:80", false},
                                                {"[::1]:8080", false},
                                                {"010.0.0.7", false},
                                                {"10.0.0", false},
                                            });
}

TEST(TrustedProxies, ParseReplacesTheDefaults) {
  auto t = TrustedProxies::Parse(" 10.1.0.0/16 ,2001:db8::/32,\t203.0.113.9, 198.51.100.77/26 ");
  // Must stop the test on failure, since the next statement dereferences the result.
  ASSERT_TRUE(t) << t.error().Text();
  expectContains(*t, {
                         {"10.1.255.1", true},
                         {"10.2.0.1", false},
                         {"127.0.0.1", false},
                         {"192.168.0.1", false},
                         {"2001:db8:ffff::1", true},
                         {"[2001:db9::1]", false},
                         {"::1", false},
                         {"203.0.113.9", true},
                         {"203.0.113.10", false},
                         // Host bits of an entry are ignored: .77/26 is .64 to .127.
                         {"198.51.100.64", true},
                         {"198.51.100.127", true},
                         {"198.51.100.128", false},
                     });
}

// With a prefix of 0 no address bits are compared, so only the family check can still reject a
// host; the IPv6 row proves that it does.
TEST(TrustedProxies, ZeroPrefixMatchesItsWholeFamily) {
  auto t = TrustedProxies::Parse("0.0.0.0/0");
  ASSERT_TRUE(t) << t.error().Text();
  expectContains(*t, {{"8.8.8.8", true}, {"255.255.255.255", true}, {"2001:db8::1", false}});
}

TEST(TrustedProxies, AnEmptyListMeansTheDefaults) {
  for (std::string_view list : {"", "  \t ", " , ,"}) {
    SCOPED_TRACE(std::string(list));
    auto t = TrustedProxies::Parse(list);
    ASSERT_TRUE(t) << t.error().Text();
    expectContains(*t, {{"192.168.0.1", true}, {"::1", true}, {"8.8.8.8", false}});
  }
}

TEST(TrustedProxies, ParseNamesTheBadEntry) {
  struct Case {
    std::string_view list;
    std::string_view bad;
  };
  // 33 and 129 are one past the widest prefix of their family. Brackets are refused here although
  // Contains() accepts them. A space does not separate entries, so the last row is reported whole,
  // while "bogus" is reported without the blanks around it and despite valid neighbours.
  static constexpr Case kCases[] = {
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"::1/129", "::1/129"},
      {"10.0.0.256", "10.0.0.256"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"10.0.0.0/8x", "10.0.0.0/8x"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"[::1]", "[::1]"},
      {"proxy.internal", "proxy.internal"},
      {"10.0.0.0/8, bogus , 192.168.0.0/16", "bogus"},
      {"10.0.0.0/8 192.168.0.0/16", "10.0.0.0/8 192.168.0.0/16"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.list));
    auto t = TrustedProxies::Parse(c.list);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "invalid trusted proxy entry \"" + std::string(c.bad) + "\"");
  }
}

}  // namespace
}  // namespace tolvane::platform::httpx
