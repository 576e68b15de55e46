#include "internal/domain/instant.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace tolvane::domain {
namespace {

using std::chrono::nanoseconds;

// Canonical texts: each is what Format gives for the instant, and Parse of
// the text gives the instant back with its offset.
TEST(Instant, FormatsAndParsesCanonicalText) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* text;
  };
  constexpr Case kCases[] = {
      {1777606985, 0, 0, "2026-05-01T03:43:05Z"},                      // whole second
      {1777606985, 120'000'000, 0, "2026-05-01T03:43:05.12Z"},         // trailing zeros dropped
      {1777606985, 123'456'789, 0, "2026-05-01T03:43:05.123456789Z"},  // nine digits
      {1777606985, 1, 0, "2026-05-01T03:43:05.000000001Z"},            // leading zeros kept
      {1777606985, 500'000'000, 8 * 3600, "2026-05-01T11:43:05.5+08:00"},
      {1777606985, 0, -(5 * 3600 + 30 * 60), "2026-04-30T22:13:05-05:30"},
      {Instant::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {-1, 999'999'999, 0, "1969-12-31T23:59:59.999999999Z"},
      {253402300799, 999'999'999, 0, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Instant t = Instant::FromUnix(c.sec, c.nsec, c.offset);
    EXPECT_EQ(t.Format(), c.text);

    auto parsed = Instant::Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->UnixSeconds(), c.sec);
    EXPECT_EQ(parsed->Nanos(), c.nsec);
    EXPECT_EQ(parsed->OffsetSeconds(), c.offset);
  }
}

TEST(Instant, ZeroInstantIsAbsentAndRoundTrips) {
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_EQ(Instant().Format(), "0001-01-01T00:00:00Z");
  auto parsed = Instant::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  // The same civil time in another zone is a different instant.
  auto shifted = Instant::Parse("0001-01-01T08:00:00+08:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_TRUE(shifted->IsZero());
  EXPECT_FALSE(Instant::FromUnix(0, 0).IsZero());
}

TEST(Instant, ParseAcceptsNonCanonicalFractionsAndKeepsOffset) {
  auto a = Instant::Parse("2026-05-01T11:43:05.120+08:00");
  auto b = Instant::Parse("2026-05-01T03:43:05.12Z");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(a->Format(), "2026-05-01T11:43:05.12+08:00");
  EXPECT_EQ(a->UTC().Format(), "2026-05-01T03:43:05.12Z");
  // "+00:00" is UTC and written back as "Z".
  auto utc = Instant::Parse("2026-05-01T03:43:05+00:00");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(utc->Format(), "2026-05-01T03:43:05Z");
}

TEST(Instant, ParseRefusesMalformedAndOutOfRangeText) {
  constexpr const char* kBad[] = {
      "",
      "2026-05-01",
      "2026-05-01T03:43:05",   // no zone
      "2026-05-01 03:43:05Z",  // space for "T"
      "2026-5-01T03:43:05Z",   // short month
      "0000-01-01T00:00:00Z",  // year 0
      "2026-00-01T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-04-31T00:00:00Z",  // April has 30 days
      "2026-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2026-05-01T24:00:00Z",
      "2026-05-01T23:60:00Z",
      "2026-05-01T23:59:60Z",
      "2026-05-01T03:43:05.Z",            // empty fraction
      "2026-05-01T03:43:05.1234567890Z",  // ten digits
      "2026-05-01T03:43:05+24:00",
      "2026-05-01T03:43:05+08:60",
      "2026-05-01T03:43:05+0800",
      "2026-05-01T03:43:05+08",
      "2026-05-01T03:43:05Z ",  // trailing text
      "2026-05-01T03:43:05ZZ",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Instant::Parse(text).has_value());
  }
}

// The civil-date arithmetic agrees with the C library's UTC breakdown over
// the whole range of four-digit years.
TEST(Instant, CivilDatesMatchTheCLibraryAcrossYears1To9999) {
  const int64_t last = Instant::FromUnix(253402300799, 0).UnixSeconds();
  // A step that is not a multiple of a day, so times of day vary too.
  for (int64_t s = Instant::kZeroUnixSeconds; s <= last; s += 86'400 * 97 + 3'671) {
    const time_t tt = static_cast<time_t>(s);
    struct tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[80];
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const Instant t = Instant::FromUnix(s, 0);
    ASSERT_EQ(t.Format(), want) << s;
    auto back = Instant::Parse(want);
    ASSERT_TRUE(back.has_value()) << want;
    ASSERT_EQ(back->UnixSeconds(), s) << want;
  }
}

TEST(Instant, FromUnixNanoFloorsNegativeValues) {
  EXPECT_EQ(Instant::FromUnixNano(-1).Format(), "1969-12-31T23:59:59.999999999Z");
  const Instant t = Instant::FromUnixNano(1'777'606'985'120'000'000, 8 * 3600);
  EXPECT_EQ(t.Format(), "2026-05-01T11:43:05.12+08:00");
  EXPECT_EQ(t.UnixNano(), 1'777'606'985'120'000'000);
}

TEST(Instant, AddAndSubCarryNanosecondsAcrossSeconds) {
  const Instant t = Instant::FromUnix(100, 999'999'999, 3600);
  const Instant later = t.Add(nanoseconds(2));
  EXPECT_EQ(later.UnixSeconds(), 101);
  EXPECT_EQ(later.Nanos(), 1);
  EXPECT_EQ(later.OffsetSeconds(), 3600);  // the zone is kept
  const Instant earlier = t.Add(nanoseconds(-1'000'000'000));
  EXPECT_EQ(earlier.UnixSeconds(), 99);
  EXPECT_EQ(earlier.Nanos(), 999'999'999);
  EXPECT_EQ(later.Sub(t), nanoseconds(2));
  EXPECT_EQ(t.Sub(later), nanoseconds(-2));
  EXPECT_EQ(t.Add(std::chrono::minutes(90)).Sub(t), std::chrono::minutes(90));
}

TEST(Instant, SubSaturatesWhenTheSpanDoesNotFit) {
  const Instant now = Instant::FromUnix(1'777'606'985, 5);
  EXPECT_EQ(now.Sub(Instant()), nanoseconds::max());
  EXPECT_EQ(Instant().Sub(now), nanoseconds::min());
}

TEST(Instant, WholeSecondsFormLeavesTheFractionOut) {
  std::string out = "at ";
  Instant::FromUnix(1'777'606'985, 999'000'000, 8 * 3600).AppendRFC3339(out, true);
  EXPECT_EQ(out, "at 2026-05-01T11:43:05+08:00");
}

// Restores TZ when a test changed it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, SystemNowCarriesTheLocalOffset) {
  // POSIX zone text needs no zone database: five and a half hours east.
  setenv("TZ", "XST-05:30", 1);
  tzset();
  const Instant t = SystemNow();
  EXPECT_EQ(t.OffsetSeconds(), 5 * 3600 + 30 * 60);
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  EXPECT_LE(std::llabs(wall - t.UnixSeconds()), 60);
  EXPECT_TRUE(t.Format().ends_with("+05:30"));
}

}  // namespace
}  // namespace tolvane::domain
