#include "internal/platform/httpx/limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/httpx/testing_test.h"

namespace tolvane::platform::httpx {
namespace {

using testing::RecordingWriter;

// What a handler behind the limit got out of the body.
struct Outcome {
  std::string read;
  std::optional<domain::Error> err;
  std::string connection;  // the response's Connection header
};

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
    EXPECT_LE(out.read.size(), limit);
    EXPECT_EQ(out.read, body.substr(0, out.read.size()));
    EXPECT_EQ(out.connection, "close");
  }
}

TEST(WithBodyLimit, TheFailureRepeatsOnLaterReads) {
  auto h = WithBodyLimit(
      [](ResponseWriter&, Request& r) {
        auto first = r.body->Next(100);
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

}  // namespace
}  // namespace tolvane::platform::httpx
