/*
 * Checks the logger's output byte for byte, its time format, and that records from several threads
 * stay whole. The fixture gives the logger the write end of a pipe as its stream, and the tests
 * read the other end while that stream is still open, so a record arrives only if the logger
 * flushed it. A fixed clock makes exact comparison possible; tests on the system clock parse the
 * JSON instead.
 */
#include "internal/platform/logging/logger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::platform::logging {
namespace {

// A logger writing into a pipe, read back by the test.
class LoggerPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    out_ = ::fdopen(fds[1], "w");
    ASSERT_NE(out_, nullptr);
  }
  // Runs even when SetUp() failed, hence the null check. Closing the stream also closes the pipe's
  // write end, which the logger leaves open.
  void TearDown() override {
    if (out_ != nullptr) std::fclose(out_);
    ::close(read_fd_);
  }

  // Reads until `lines` line feeds have arrived, waiting at most a few
  // seconds for each chunk (a record left in a buffer never arrives).
  std::string readLines(size_t lines) {
    // On a timeout, an error or end of file the text read so far is returned, so a missing record
    // fails the caller's comparison instead of hanging the test. Chunks are kept whole, so the
    // result may hold more than the requested lines.
    std::string got;
    size_t seen = 0;
    while (seen < lines) {
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      // The comparison adds 1 for a line feed and 0 otherwise.
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int read_fd_ = -1;
  std::FILE* out_ = nullptr;
};

TEST_F(LoggerPipe, WritesOneFlushedJSONLinePerRecord) {
  // 2026-05-01T11:43:05.12+08:00
  const auto t = domain::Instant::FromUnix(1777606985, 120000000, 8 * 3600);
  Logger log(out_, [t] { return t; });
  log.Info("tolvane listening", {{"addr", ":8080"}});
  EXPECT_EQ(readLines(1),
            "{\"time\":\"2026-05-01T11:43:05.12+08:00\",\"level\":\"INFO\","
            "\"msg\":\"tolvane listening\",\"addr\":\":8080\"}\n");
  // The quote, the "<" and the line feed must come out escaped; a raw line feed would split the
  // record into two lines.
  log.Error("webhook process failed",
            {{"open_id", "u\"1<"}, {"channel", "web"}, {"error", "line\nbreak"}});
  EXPECT_EQ(readLines(1),
            "{\"time\":\"2026-05-01T11:43:05.12+08:00\",\"level\":\"ERROR\","
            "\"msg\":\"webhook process failed\",\"open_id\":\"u\\\"1\\u003c\","
            "\"channel\":\"web\",\"error\":\"line\\nbreak\"}\n");
}

TEST_F(LoggerPipe, TimeCarriesNanosecondsAndTheZone) {
  struct Case {
    domain::Instant t;
    const char* want;
  };
  // A fraction loses its trailing zeros, so 500 ns prints as .0000005, and a zero fraction loses
  // its point too. Offset 0 prints as Z, and five hours before 03:43 falls on the previous day.
  const Case cases[] = {
      {domain::Instant::FromUnix(1777606985, 123456789, 0), "2026-05-01T03:43:05.123456789Z"},
      {domain::Instant::FromUnix(1777606985, 0, 0), "2026-05-01T03:43:05Z"},
      {domain::Instant::FromUnix(1777606985, 500, -5 * 3600), "2026-04-30T22:43:05.0000005-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Logger log(out_, [&] { return c.t; });
    log.Info("m");
    EXPECT_EQ(readLines(1),
              std::string("{\"time\":\"") + c.want + "\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  }
}

TEST_F(LoggerPipe, DefaultClockStampsTheLocalZone) {
  Logger log(out_, domain::SystemNow);
  log.Info("m");
  auto line = readLines(1);
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  auto parsed = domain::Instant::Parse(std::string(v.at("time").as_string()));
  ASSERT_TRUE(parsed) << line;
  // Only the offsets are compared, because the two clock readings differ in time.
  EXPECT_EQ(parsed->OffsetSeconds(), domain::SystemNow().OffsetSeconds());
}

// The pipe fixture under the name that the thread-sanitizer run picks up.
class LoggerConcurrency : public LoggerPipe {};

TEST_F(LoggerConcurrency, LinesNeverInterleave) {
  Logger log(out_, domain::SystemNow);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::string got;
  // Read while writing: the pipe's buffer may be smaller than the output.
  std::thread reader([&] { got = readLines(kThreads * kPerThread); });
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&log, i] {
      // Attributes are string views, so this string has to live through the log calls.
      const std::string id = std::to_string(i);
      for (int k = 0; k < kPerThread; ++k) log.Info("tick", {{"writer", id}});
    });
  }
  for (auto& w : writers) w.join();
  // The reader ends after 200 line feeds or a timeout; joining it makes it safe to use the text it
  // assigned.
  reader.join();
  size_t lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    boost::system::error_code ec;
    // Mixed records would break the JSON of a line here, while the final count catches lost ones.
    auto v = boost::json::parse(std::string_view(got).substr(start, nl - start), ec);
    ASSERT_FALSE(ec) << got.substr(start, nl - start);
    EXPECT_EQ(v.at("msg").as_string(), "tick");
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tolvane::platform::logging
