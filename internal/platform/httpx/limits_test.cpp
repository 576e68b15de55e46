/*
 * Drives the body limit and the rate limiter through requests built in memory, and pins their
 * edges to the exact byte and nanosecond. The limiter tests run on a SimulatedClock that moves
 * only when a test advances it, so a window ends at a known instant. The limiter keeps a reference
 * to that clock, which is why the clock is declared first and destroyed last. Some tests call
 * Allow directly, others go through the handler from WithRateLimit and look at what the
 * RecordingWriter kept. The threaded tests at the end join their workers before they check totals.
 */
#include "internal/platform/httpx/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/httpx/testing_test.h"

namespace tolvane::platform::httpx {
namespace {

using testing::RecordingWriter;

// What a handler behind the limit got out of the body.
struct Outcome {
  // The bytes handed on before the end of the body or the error, in order.
  std::string read;
  // Empty when the body was read to its end.
  std::optional<domain::Error> err;
  std::string connection;  // the response's Connection header
};

// Drains `body` through the limit in reads of up to `chunk` bytes, and stops at the first error or
// at the end. The handler writes into `out` by reference, which works because `h` runs to
// completion before `out` is returned.
Outcome readLimited(std::string body, int64_t limit, size_t chunk) {
  Outcome out;
  auto h = WithBodyLimit(
      [&](ResponseWriter& w, Request& r) {
        for (;;) {
          auto next = r.body->Next(chunk);
          if (!next) {
            out.err = next.error();
            break;
          }
          // An empty chunk without an error marks the end of the body; without this exit the loop
          // would go on asking.
          if (next->empty()) break;
          out.read.append(*next);
        }
        w.WriteHeader(out.err ? 413 : 200);
      },
      limit);
  Request r;
  r.body = std::make_unique<MemoryBody>(std::move(body));
  RecordingWriter w;
  h(w, r);
  // Read from the live header set, not from the copy frozen by WriteHeader, so a Connection field
  // set only after the handler returned is seen too.
  out.connection = std::string(w.Header().Get("Connection"));
  return out;
}

TEST(WithBodyLimit, ExactLimitReadsWholeAndOneMoreFails) {
  struct Case {
    std::string_view name;
    size_t body_size;
    int64_t limit;
    size_t chunk;
    bool too_large;
  };
  // The read size decides where the limit is met. Full reads of 7 reach 63 after nine, so the
  // tenth straddles the limit of 64; full reads of 8 land exactly on it, so the 65th byte can show
  // only in a later read. A limit of -5 behaves like zero: a single byte is already too much.
  static constexpr Case kCases[] = {
      {"empty body, zero limit", 0, 0, 4096, false},
      {"one byte, zero limit", 1, 0, 4096, true},
      {"exactly the limit", 64, 64, 4096, false},
      {"limit plus one", 65, 64, 4096, true},
      {"exactly the limit in small reads", 64, 64, 7, false},
      {"limit plus one in small reads", 65, 64, 7, true},
      {"reads that end on the limit", 65, 64, 8, true},
      {"far over the limit", 10000, 64, 4096, true},
      {"under the limit", 10, 64, 4096, false},
      {"negative limit", 1, -5, 4096, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    std::string body;
    // The letters run from "a" to "z" and start over, so a lost, repeated or swapped chunk would
    // show in the comparison, not just in the length.
    for (size_t i = 0; i < c.body_size; ++i) body.push_back(static_cast<char>('a' + i % 26));
    auto out = readLimited(body, c.limit, c.chunk);
    if (!c.too_large) {
      EXPECT_FALSE(out.err.has_value());
      EXPECT_EQ(out.read, body);
      EXPECT_EQ(out.connection, "");
      continue;
    }
    ASSERT_TRUE(out.err.has_value());
    EXPECT_EQ(out.err->Text(), "http: request body too large");
    EXPECT_TRUE(out.err->Is(domain::ErrorCode::kTooLarge));
    // What was handed on before the failure is the body's start, never more
    // than the limit.
    auto limit = static_cast<size_t>(std::max<int64_t>(c.limit, 0));
    // A bound and not an exact count: how many bytes come out before the error may depend on the
    // read size.
    EXPECT_LE(out.read.size(), limit);
    EXPECT_EQ(out.read, body.substr(0, out.read.size()));
    EXPECT_EQ(out.connection, "close");
  }
}

// Four bytes against a limit of three: the first read must still deliver "abc", and the error must
// then persist instead of giving way to an end of body, which a caller would take for a complete
// request.
TEST(WithBodyLimit, TheFailureRepeatsOnLaterReads) {
  auto h = WithBodyLimit(
      [](ResponseWriter&, Request& r) {
        auto first = r.body->Next(100);
        // Inside the lambda a failed ASSERT leaves only the handler, not the test.
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, "abc");
        for (int i = 0; i < 2; ++i) {
          auto again = r.body->Next(100);
          ASSERT_FALSE(again.has_value());
          EXPECT_TRUE(again.error().Is(domain::ErrorCode::kTooLarge));
        }
      },
      3);
  Request r;
  r.body = std::make_unique<MemoryBody>(std::string("abcd"));
  RecordingWriter w;
  h(w, r);
}

using namespace std::chrono_literals;

TEST(RateLimiter, TenPassTheEleventhIsRefusedUntilOneWindowAfterTheFirst) {
  base::SimulatedClock clock;
  RateLimiter rl(1s, 10, TrustedProxies::Default(), clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(rl.Allow("k")) << i;
    clock.Advance(100us);
  }
  EXPECT_FALSE(rl.Allow("k"));
  EXPECT_TRUE(rl.Allow("other")) << "keys have windows of their own";
  // One window after the first admission: that one no longer counts, the
  // other nine still do.
  clock.Advance(1s - 1ms);
  // The loop moved the clock by 10 × 100us = 1ms, so it now stands exactly 1s after the first
  // admission. The nine made at 100us to 900us plus this one fill the limit of ten again, hence
  // the refusal that follows.
  EXPECT_TRUE(rl.Allow("k"));
  EXPECT_FALSE(rl.Allow("k"));
}

// Pins the open end of the window. At 1s - 1ns the admission made at 0 still counts; at exactly 1s
// the window is (0, 1s] and leaves it out.
TEST(RateLimiter, AnAdmissionCountsStrictlyInsideTheWindow) {
  base::SimulatedClock clock;
  RateLimiter rl(1s, 1, TrustedProxies::Default(), clock);
  ASSERT_TRUE(rl.Allow("k"));
  clock.Advance(1s - 1ns);
  EXPECT_FALSE(rl.Allow("k"));
  clock.Advance(1ns);
  EXPECT_TRUE(rl.Allow("k"));
}

// The refusals fall at 100ms to 900ms. Were they recorded, the window at 1s would still hold them
// and both calls after the last advance would be refused.
TEST(RateLimiter, RefusalsDoNotPutOffTheNextAdmission) {
  base::SimulatedClock clock;
  RateLimiter rl(1s, 2, TrustedProxies::Default(), clock);
  ASSERT_TRUE(rl.Allow("k"));
  ASSERT_TRUE(rl.Allow("k"));
  for (int i = 0; i < 9; ++i) {
    clock.Advance(100ms);
    EXPECT_FALSE(rl.Allow("k")) << i;
  }
  clock.Advance(100ms);  // one window after both admissions
  EXPECT_TRUE(rl.Allow("k"));
  EXPECT_TRUE(rl.Allow("k"));
  EXPECT_FALSE(rl.Allow("k"));
}

TEST(RateLimiter, KeysThatLeftTheWindowAreDroppedAndLiveOnesKept) {
  base::SimulatedClock clock;
  RateLimiter rl(1s, 2, TrustedProxies::Default(), clock);
  constexpr int kOld = 600;
  constexpr int kLive = 300;
  auto live = [](int i) { return "live-" + std::to_string(i); };
  for (int i = 0; i < kOld; ++i) ASSERT_TRUE(rl.Allow("old-" + std::to_string(i)));
  for (int i = 0; i < kLive; ++i) ASSERT_TRUE(rl.Allow(live(i)));
  clock.Advance(500ms);
  // A second admission at 500ms fills the live keys' limit of two and makes their last admission
  // later than that of the old keys, which stays at 0.
  for (int i = 0; i < kLive; ++i) ASSERT_TRUE(rl.Allow(live(i)));
  EXPECT_EQ(rl.KeyCount(), size_t{kOld + kLive});

  // Every admission of the old keys has left the window; the live keys still
  // hold their second one. Later traffic of a single client tidies the table
  // as it goes, a few keys per request on average (other shards are visited
  // every so many requests, several keys at a time): within twice as many
  // requests as there are keys to drop.
  clock.Advance(500ms);
  // Only the first two "late" calls pass and the rest are refused, so the drain depends on refused
  // requests tidying as well. The loop moves the clock by 1.2ms at most, far short of the 1.5s at
  // which the live keys would expire.
  for (int i = 0; i < 2 * kOld && rl.KeyCount() > kLive + 1; ++i) {
    (void)rl.Allow("late");
    clock.Advance(1us);
  }
  // The one extra key is "late" itself.
  EXPECT_EQ(rl.KeyCount(), size_t{kLive + 1});
  // The live keys kept the admission inside the window: one more passes, the
  // next does not.
  for (int i = 0; i < kLive; i += 37) {
    // Samples nine keys, 0 to 296 in steps of 37. Each has lost its admission from 0 but keeps the
    // one from 500ms, so one of its two places is free.
    SCOPED_TRACE(live(i));
    EXPECT_TRUE(rl.Allow(live(i)));
    EXPECT_FALSE(rl.Allow(live(i)));
  }

  // Once those have left the window too, the table drains down to the one
  // client still sending.
  clock.Advance(1s);
  // The sampled keys were admitted again just before the 1s advance, so their newest admission is
  // now exactly one window old and has expired with the others.
  for (int i = 0; i < 2 * kOld && rl.KeyCount() > 1; ++i) {
    (void)rl.Allow("late");
    clock.Advance(1us);
  }
  EXPECT_EQ(rl.KeyCount(), size_t{1});
}

// Checks that mass removal does not disturb the keys that stay. The flood is admitted at 0 and
// "steady" at 900ms; at 1.1s the window is (100ms, 1.1s], which holds only the latter.
TEST(RateLimiter, AfterAFloodOfKeysDrainsTheTableStillCounts) {
  base::SimulatedClock clock;
  RateLimiter rl(1s, 2, TrustedProxies::Default(), clock);
  constexpr int kFlood = 100000;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(rl.Allow("flood-" + std::to_string(i)));
  clock.Advance(900ms);
  ASSERT_TRUE(rl.Allow("steady"));
  ASSERT_TRUE(rl.Allow("steady"));
  // The flood has left the window, the steady client's admissions have not.
  clock.Advance(200ms);
  // `i` counts requests, up to 400000, while the key count is looked at once per thousand. The
  // clock stands still here, so "steady" cannot expire during the drain.
  for (int i = 0; i < 4 * kFlood && rl.KeyCount() > 2; i += 1000) {
    for (int j = 0; j < 1000; ++j) (void)rl.Allow("late");
  }
  // "steady" and "late" remain.
  EXPECT_EQ(rl.KeyCount(), 2u);
  EXPECT_FALSE(rl.Allow("steady"));
  EXPECT_TRUE(rl.Allow("fresh"));
  EXPECT_TRUE(rl.Allow("fresh"));
  EXPECT_FALSE(rl.Allow("fresh"));
  clock.Advance(1s);
  // At 2.1s the window starts after 1.1s, so both admissions from 900ms are gone.
  EXPECT_TRUE(rl.Allow("steady"));
}

TEST(RateLimiter, WithRateLimitAnswers429WithoutCallingNextOrReadingTheBody) {
  base::SimulatedClock clock;
  RateLimiter rl(1s, 1, TrustedProxies::Default(), clock);
  int calls = 0;
  auto h = rl.WithRateLimit([&](ResponseWriter& w, Request& r) {
    ++calls;
    auto body = ReadAll(*r.body);
    ASSERT_TRUE(body);
    w.Write(*body);
  });

  auto first = testing::newRequest("POST", "/hook", "payload", "203.0.113.5:4000");
  RecordingWriter w1;
  h(w1, first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w1.body(), "payload");

  // Same host with another port: the key leaves the port out, so this request meets the window the
  // first one filled.
  auto second = testing::newRequest("POST", "/hook", "payload", "203.0.113.5:4001");
  RecordingWriter w2;
  // Set beforehand to show that the refusal replaces the field; header() below reads what went out
  // with the status.
  w2.Header().Set("Content-Type", "text/plain");
  h(w2, second);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w2.status(), 429);
  EXPECT_EQ(w2.header("Content-Type"), "application/json");
  EXPECT_EQ(w2.body(),
            R"({"error":{"code":"CS_SES_4002","message":"message rate limit exceeded"}})");
  // With a line feed at the end it would be 73.
  EXPECT_EQ(w2.body().size(), 72u);
  // The refused request still yields its payload from the first byte, so nothing on the way to the
  // 429 consumed it.
  auto unread = second.body->Next(100);
  ASSERT_TRUE(unread);
  EXPECT_EQ(*unread, "payload");
}

TEST(RateLimiter, WithRateLimitBelievesForwardedForOnlyFromTrustedProxies) {
  base::SimulatedClock clock;
  RateLimiter rl(1s, 1, TrustedProxies::Default(), clock);
  auto h = rl.WithRateLimit([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  auto send = [&](std::string_view peer, std::string_view forwarded) {
    auto r = testing::newRequest("POST", "/hook", "", std::string(peer));
    r.header.Add("X-Forwarded-For", std::string(forwarded));
    RecordingWriter w;
    h(w, r);
    return w.status();
  };
  // Behind our proxy every forwarded client has a window of its own.
  EXPECT_EQ(send("10.0.0.2:80", "198.51.100.1"), 200);
  EXPECT_EQ(send("10.0.0.2:81", "198.51.100.2"), 200);
  EXPECT_EQ(send("10.0.0.3:80", "198.51.100.1, 10.0.0.2"), 429);
  // A stranger cannot escape its window by inventing forwarded addresses.
  EXPECT_EQ(send("203.0.113.5:80", "198.51.100.7"), 200);
  EXPECT_EQ(send("203.0.113.5:81", "198.51.100.8"), 429);
}

TEST(RateLimiter, AClientCannotPickItsKeyThroughAProxy) {
  // Our proxy on loopback appends the client's address; whatever the client
  // put in front of it, its requests count for that address.
  base::SimulatedClock clock;
  RateLimiter rl(1s, 10, TrustedProxies::Default(), clock);
  int passed = 0;
  auto h = rl.WithRateLimit([&](ResponseWriter& w, Request&) {
    ++passed;
    w.WriteHeader(200);
  });
  // The leftmost address and the peer's port change each time while the rightmost entry stays
  // 203.0.113.9. Keying on the leftmost would give 100 separate windows and let all 100 requests
  // pass instead of ten.
  for (int i = 0; i < 100; ++i) {
    auto r = testing::newRequest("POST", "/hook", "", "127.0.0.1:" + std::to_string(40000 + i));
    r.header.Add("X-Forwarded-For", "198.51.100." + std::to_string(i) + ", 203.0.113.9");
    RecordingWriter w;
    h(w, r);
  }
  EXPECT_EQ(passed, 10);
}

TEST(RateLimitKey, FirstUntrustedHopFromTheRightElseThePeerHost) {
  struct Case {
    std::string_view name;
    std::string_view peer;
    std::vector<std::string_view> forwarded;  // one X-Forwarded-For field each
    std::string_view want;
  };
  const Case kCases[] = {
      {"trusted peer, one address", "10.0.0.7:80", {"1.1.1.1"}, "1.1.1.1"},
      {"another client, another key", "10.0.0.7:80", {"2.2.2.2"}, "2.2.2.2"},
      // The proxy appended the address it saw; what stands left of it came
      // from the client.
      {"a chain gives the appended address", "10.0.0.7:80", {"1.1.1.1, 2.2.2.2"}, "2.2.2.2"},
      {"forged leftmost value", "127.0.0.1:5000", {"198.51.100.77, 203.0.113.9"}, "203.0.113.9"},
      {"trusted hops are skipped", "10.0.0.7:80", {"203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
      {"several trusted hops",
       "10.0.0.7:80",
       {"198.51.100.1, 203.0.113.9, 10.1.1.1, 192.168.0.5"},
       "203.0.113.9"},
      {"all trusted gives the leftmost", "10.0.0.7:80", {"10.1.2.3, 10.0.0.2"}, "10.1.2.3"},
      {"one trusted entry", "10.0.0.7:80", {"192.168.4.4"}, "192.168.4.4"},
      {"entries are trimmed", "10.0.0.7:80", {" 1.1.1.1 ,\t2.2.2.2 "}, "2.2.2.2"},
      {"a trailing comma is skipped", "10.0.0.7:80", {"1.1.1.1,"}, "1.1.1.1"},
      {"a leading comma is skipped", "10.0.0.7:80", {",1.1.1.1"}, "1.1.1.1"},
      {"only commas and blanks", "10.0.0.7:80", {" , ,"}, "10.0.0.7"},
      {"empty header falls back to the peer", "10.0.0.7:80", {""}, "10.0.0.7"},
      {"no header", "10.0.0.7:80", {}, "10.0.0.7"},
      {"not an address is a key", "10.0.0.7:80", {"unknown, 10.0.0.2"}, "unknown"},
      {"an address with a port stays whole",
       "10.0.0.7:80",
       {"198.51.100.1:4711"},
       "198.51.100.1:4711"},
      {"trusted IPv6 hops", "[::1]:8080", {"2001:db8::5, fc00::9, ::1"}, "2001:db8::5"},
      {"bracketed trusted hop", "[::1]:8080", {"203.0.113.9, [fc00::1]"}, "203.0.113.9"},
      {"one forwarded client from loopback", "127.0.0.1:40000", {"198.18.3.4"}, "198.18.3.4"},
      {"every field counts, in order",
       "10.0.0.7:80",
       {"198.51.100.1", "203.0.113.9"},
       "203.0.113.9"},
      {"trusted hops across fields",
       "10.0.0.7:80",
       {"203.0.113.9, 10.0.0.1", "10.0.0.2"},
       "203.0.113.9"},
      {"all trusted across fields", "10.0.0.7:80", {"10.0.0.1", "10.0.0.2"}, "10.0.0.1"},
      {"an empty field among others", "10.0.0.7:80", {"1.1.1.1", ""}, "1.1.1.1"},
      {"IPv4-mapped trusted peer", "[::ffff:10.0.0.7]:80", {"1.1.1.1"}, "1.1.1.1"},
      {"untrusted peer, forged header ignored", "203.0.113.5:80", {"1.1.1.1"}, "203.0.113.5"},
      {"untrusted peer, trusted-looking header", "203.0.113.5:80", {"10.0.0.1"}, "203.0.113.5"},
      {"IPv6 peer keeps its brackets", "[2001:db8::1]:8080", {}, "[2001:db8::1]"},
      {"loopback IPv6 peer", "[::1]:8080", {}, "[::1]"},
      {"peer without a colon used whole", "10.0.0.7", {"1.1.1.1"}, "1.1.1.1"},
      {"untrusted peer without a colon", "peer", {"1.1.1.1"}, "peer"},
      {"colon first is not a port", ":80", {}, ":80"},
  };
  const auto trusted = TrustedProxies::Default();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    Request r;
    r.remote_addr = std::string(c.peer);
    r.header.Add("Accept", "*/*");
    for (auto value : c.forwarded) {
      // Added in lower case, so the lookup has to ignore the case of the field name.
      r.header.Add("x-forwarded-for", std::string(value));
      // An untrusted address in an unrelated field, placed after each forwarded one: if it were
      // read as well, it would win as the rightmost entry.
      r.header.Add("X-Other", "203.0.113.250");
    }
    EXPECT_EQ(rateLimitKey(r, trusted), c.want);
  }
}

// 800 calls compete for 37 places on a clock that stands still. If the check and the record were
// separate steps, two threads could both count 36 admissions and both pass, giving more than 37.
TEST(RateLimiterConcurrency, OneKeyFromManyThreadsAdmitsExactlyTheLimit) {
  base::SimulatedClock clock;
  constexpr int64_t kLimit = 37;
  RateLimiter rl(1s, kLimit, TrustedProxies::Default(), clock);
  std::atomic<int64_t> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (rl.Allow("shared")) ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), kLimit);
  EXPECT_EQ(rl.KeyCount(), 1u);
}

TEST(RateLimiterConcurrency, DistinctKeysWhileTheClockMovesDrainAfterwards) {
  base::SimulatedClock clock;
  RateLimiter rl(10ms, 2, TrustedProxies::Default(), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each key is sent twice: both pass, whatever the interleaving.
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(rl.Allow(key));
        EXPECT_TRUE(rl.Allow(key));
        // One thread alone moves the time, 500 × 50us = 25ms or two and a half windows, so keys
        // expire and are dropped while other threads are still adding theirs.
        if (t == 0) clock.Advance(50us);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Far more than the 10ms window, so each admission made by the threads has expired.
  clock.Advance(1s);
  // At most 3000 keys are left to drop, and the bound allows one request for each. Beyond the
  // first two these requests are refused, yet they still tidy.
  for (int i = 0; i < 3000 && rl.KeyCount() > 1; ++i) (void)rl.Allow("after");
  EXPECT_EQ(rl.KeyCount(), 1u);
}

}  // namespace
}  // namespace tolvane::platform::httpx
