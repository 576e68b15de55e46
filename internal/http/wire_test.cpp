#include "internal/http/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace tolvane::http {
namespace {

namespace httpx = platform::httpx;
using Step = RequestReader::Step;

constexpr uint32_t kHeaderBytes = 16 * 1024;
constexpr uint64_t kBodyBytes = 10;

// Reads `input`, delivered in reads of `read_size` bytes and then the end of
// stream, as a connection does, and tells what came of it: per request its
// method, target, body and whether the connection is kept, or how reading
// ended. Fails the test when the reader waits on more bytes than a
// connection keeps for it.
std::string readAll(std::string_view input, size_t read_size) {
  RequestReader reader(kHeaderBytes, kBodyBytes);
  httpx::Request req;
  std::string held;
  std::string out;
  size_t delivered = 0;
  const auto read = [&] {
    if (delivered == input.size()) return false;
    const size_t n = std::min(read_size, input.size() - delivered);
    held.append(input.substr(delivered, n));
    delivered += n;
    return true;
  };
  for (;;) {
    if (held.empty() && !read()) return out + "end";
    reader.Start(req);
    Step step;
    bool ended = false;
    for (;;) {
      size_t used = 0;
      step = ended ? reader.End() : reader.Read(held, used);
      held.erase(0, used);
      if (step == Step::kMore) {
        if (ended) return out + "waits after the end";
        EXPECT_LE(held.size(), RequestReader::MostPending(kHeaderBytes));
        if (!read()) ended = true;
        continue;
      }
      if (step == Step::kHeader && !reader.Complete()) {
        if (reader.ExpectsContinue()) out += "continue, ";
        continue;
      }
      break;
    }
    if (step == Step::kRefuse) {
      return out + "refused " + std::to_string(reader.Refused().status) + " " +
             std::string(reader.Refused().body);
    }
    if (step == Step::kClose) return out + "closed";
    const bool overflow = reader.Overflow();
    // What the body yields up to its end or its error.
    std::string body;
    const auto reader_body = reader.TakeBody();
    for (auto chunk = reader_body->Next(4); chunk && !chunk->empty();
         chunk = reader_body->Next(4)) {
      body += *chunk;
    }
    out += req.method + " " + req.target + " [" + body + "]" + (overflow ? " too large" : "") +
           (reader.KeepAlive() && !overflow ? ", " : " close, ");
    if (!reader.KeepAlive() || overflow) return out + "end";
  }
}

// Whatever reads the bytes arrive in, the reader makes the same of them, and
// each bound holds at its edge: a request exactly at it is read, one byte
// more is refused.
TEST(RequestReaderTest, ReadsTheSameWhereverTheReadsCutTheBytes) {
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"pipelined requests",
       "GET /a HTTP/1.1\r\nHost: t\r\n\r\nPOST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n"
       "hello",
       "GET /a [], POST /p [hello], end"},
      {"chunks with an extension and a trailer",
       chunked + "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-T: 1\r\n\r\n",
       "POST /c [Wikipedia], end"},
      {"interim answer before the body",
       "PUT /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "continue, PUT /e [ok], end"},
      {"chunks past the body limit", chunked + "8\r\n01234567\r\n8\r\nabcdefgh\r\n0\r\n\r\n",
       "POST /c [01234567] too large close, end"},
      {"length past the body limit", "POST /l HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n",
       "POST /l [] too large close, end"},
      {"HTTP/1.0 with a transfer coding",
       "POST /o HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "POST /o [ok] close, end"},
      {"chunk line of 4 KiB", chunked + "1;" + std::string(4094, 'a') + "\r\nx\r\n0\r\n\r\n",
       "POST /c [x], end"},
      {"chunk line over 4 KiB", chunked + "1;" + std::string(4095, 'a') + "\r\nx\r\n0\r\n\r\n",
       "refused 400 400 Bad Request"},
      {"unfinished chunk line over 4 KiB", chunked + "1\r\nx\r\n1;" + std::string(4095, 'a'),
       "refused 400 400 Bad Request"},
      {"trailer of the header limit",
       chunked + "1\r\nx\r\n0\r\nX-T: " + std::string(kHeaderBytes - 9, 'a') + "\r\n\r\n",
       "POST /c [x], end"},
      {"unfinished trailer past the header limit",
       chunked + "1\r\nx\r\n0\r\nX-T: " + std::string(kHeaderBytes, 'a'),
       "refused 400 400 Bad Request"},
      {"target of 8 KiB", "GET /" + std::string(8 * 1024 - 1, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "GET /" + std::string(8 * 1024 - 1, 'a') + " [], end"},
      {"unfinished target over 8 KiB", "GET /" + std::string(8 * 1024, 'a'),
       "refused 414 414 Request URI Too Long"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "refused 400 400 Bad Request: too many Host headers"},
      {"request cut off by the end of stream", "GET / HTTP/1.1\r\nHost: t\r\n",
       "refused 400 400 Bad Request"},
      {"nothing after a request", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", "GET / [], end"},
  };
  for (const auto& c : cases) {
    for (const size_t read_size : {size_t{1}, size_t{5}, size_t{1460}, c.input.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read_size));
      EXPECT_EQ(readAll(c.input, read_size), c.want);
    }
  }
}

}  // namespace
}  // namespace tolvane::http
