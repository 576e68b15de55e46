#include "internal/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/clock.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using httpx_request = platform::httpx::Request;
using httpx_writer = platform::httpx::ResponseWriter;

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (exact lower-case comparison on both sides), or
  // no value.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(std::string(name))) return v;
    }
    return std::nullopt;
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

// A blocking TCP client that speaks raw bytes, so that tests can send what no
// well-behaved client library would.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Ends the sending side: the server reads the end of stream after what was
  // sent.
  void CloseSend() { ::shutdown(fd_, SHUT_WR); }

  // Reads exactly `n` bytes, or fewer when the connection ends or time runs
  // out.
  std::string ReadBytes(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n && fill(until)) {
    }
    auto out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

  // Reads one response: status line, header, and a body of Content-Length
  // bytes (none for a HEAD request). No value on end of stream or timeout.
  std::optional<RawResponse> ReadResponse(bool head = false,
                                          std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return std::nullopt;
    }
    RawResponse r;
    std::string_view head_text(buf_.data(), end);
    auto line_end = head_text.find("\r\n");
    r.status_line = std::string(head_text.substr(0, line_end));
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    while (line_end != std::string_view::npos) {
      head_text.remove_prefix(line_end + 2);
      line_end = head_text.find("\r\n");
      auto line = head_text.substr(0, line_end);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    size_t len = 0;
    if (auto cl = r.Header("Content-Length"); cl && !head) len = std::stoul(*cl);
    while (buf_.size() < len) {
      if (!fill(until)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    // The room of a large answer goes back once it is read, so that a test
    // can weigh what the server holds.
    if (buf_.empty()) buf_.shrink_to_fit();
    return r;
  }

  // Whether the server ends the connection within `timeout` without sending
  // anything more.
  bool ClosedWithin(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    size_t before = buf_.size();
    while (fill(until)) {
    }
    return eof_ && buf_.size() == before;
  }

  // Whatever arrived before the connection ended (or time ran out).
  std::string ReadToEnd(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fill(until)) {
    }
    return std::exchange(buf_, std::string());
  }

  bool eof() const { return eof_; }

 private:
  // Appends one read's bytes; false at end of stream, on error or at `until`.
  bool fill(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[8192];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }
  // Whether a handler has reached the gate.
  void Arrive() { arrived_.store(true); }
  bool WaitArrived(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!arrived_.load()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A handler that answers with the request's path, stopping at this gate
  // first when the path is "/block".
  platform::httpx::Handler BlockingPathEcho() {
    return [this](httpx_writer& w, httpx_request& r) {
      if (r.path == "/block") {
        Arrive();
        Wait();
      }
      w.Write(r.path);
    };
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::atomic<bool> arrived_{false};
};

// Runs a Server on a loopback port with Serve on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerSettings s) {
    if (s.Addr == ":8080") s.Addr = "127.0.0.1:0";
    if (s.IOThreads == 0) s.IOThreads = 2;
    if (s.WorkerThreads == 0) s.WorkerThreads = 4;
    s.InlineHandlers = s.InlineHandlers || inline_;
    if (s.AnswerWrites == ServerSettings::WriteTiming::kAdaptive) s.AnswerWrites = writes_;
    server_ = std::make_unique<Server>(std::move(s));
    auto listened = server_->Listen();
    ASSERT_TRUE(listened.has_value()) << listened.error().Text();
    port_ = server_->Port();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override { Stop(); }

  // Drains and destroys the server started last.
  void Stop() {
    if (!server_) return;
    auto ctx = domain::Context().WithTimeout(10s);
    (void)server_->Shutdown(ctx);
    if (serve_.valid()) {
      auto served = serve_.get();
      EXPECT_FALSE(served.has_value());
      if (!served) {
        EXPECT_TRUE(served.error().Is(domain::ErrorCode::kServerClosed));
      }
    }
    server_.reset();
  }

  // With one I/O thread: returns once that thread has done what the bytes
  // sent and read before called for (the time limits they set included),
  // since a request on a connection accepted after them is answered after
  // that. The handler must answer "/sync" at once.
  void SyncIo() {
    RawClient c(port_);
    c.Send("GET /sync HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse());
  }

  // An echo of the request: method, path, raw query, version and body (or
  // the body's error).
  static platform::httpx::Handler echo() {
    return [](httpx_writer& w, httpx_request& r) {
      auto body = platform::httpx::ReadAll(*r.body);
      w.Header().Set("X-Remote", r.remote_addr);
      w.Write(r.method + " " + r.path + " ?" + r.raw_query + " v" + std::to_string(r.version) +
              " [" + (body ? *body : "error: " + body.error().Text()) + "]");
    };
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::future<domain::Result<>> serve_;
  bool inline_ = false;  // run every handler on the I/O thread
  // Answers written at once unless a test says otherwise: how the thread
  // decides is tested on its own.
  ServerSettings::WriteTiming writes_ = ServerSettings::WriteTiming::kAtOnce;
};

// The same fixture for the tests of handlers and drains running beside I/O.
class ServerConcurrency : public ServerTest {};

// What goes over the wire, with handlers on the worker pool and on the I/O
// thread alike, and answers written at once or at the end of the I/O
// thread's pass.
class ServerWire
    : public ServerTest,
      public ::testing::WithParamInterface<std::tuple<bool, ServerSettings::WriteTiming>> {
 protected:
  void SetUp() override { std::tie(inline_, writes_) = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(
    HandlerThread, ServerWire,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(ServerSettings::WriteTiming::kAtOnce,
                                         ServerSettings::WriteTiming::kEndOfPass)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param) ? "Inline" : "Pool") +
             (std::get<1>(param.param) == ServerSettings::WriteTiming::kAtOnce ? "AtOnce"
                                                                               : "PassEnd");
    });

TEST_P(ServerWire, KeepAliveAndPipelinedRequestsShareOneConnectionInOrder) {
  Start({.Handler = echo()});
  RawClient c(port_);
  ASSERT_TRUE(c.connected());

  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r1->body, "GET /a b ?x=1 v11 []");
  EXPECT_EQ(r1->Header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_TRUE(r1->Header("Date").has_value());
  EXPECT_FALSE(r1->Header("Connection").has_value());
  EXPECT_TRUE(r1->Header("X-Remote")->starts_with("127.0.0.1:"));

  // Two requests in one write, the first with a body: answered in order.
  c.Send(
      "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
      "purge /q HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r2 = c.ReadResponse();
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r2);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r2->body, "POST /p ? v11 [hello]");
  EXPECT_EQ(r3->body, "purge /q ? v11 []");

  // HTTP/1.0 stays open only when asked to.
  c.Send("GET /ten HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r4 = c.ReadResponse();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "GET /ten ? v10 []");
  EXPECT_EQ(r4->Header("Connection"), "keep-alive");
  c.Send("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto r5 = c.ReadResponse();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin());
}

TEST_P(ServerWire, HandlersSeeHeaderFieldsAsSentAndTheFirstConnectionFieldDecides) {
  Start({.Handler = [](httpx_writer& w, httpx_request& r) {
    std::string out = r.target;
    for (const auto& [name, value] : r.header.All()) out += "|" + name + "=" + value;
    w.Write(out);
  }});
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  // Names keep their case, repeated names their order, values lose the
  // blanks around them.
  c.Send(
      "GET /h?q HTTP/1.1\r\nHost: t\r\nX-A:  1 \r\nx-a: 2\r\nConnection: keep-alive\r\n"
      "Connection: close\r\n\r\n");
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "/h?q|Host=t|X-A=1|x-a=2|Connection=keep-alive|Connection=close");
  EXPECT_FALSE(r1->Header("Connection").has_value());
  // A second request on the same connection sees only its own fields.
  c.Send("GET /two HTTP/1.1\r\nHost: u\r\n\r\n");
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "/two|Host=u");
}

TEST_P(ServerWire, LongPipelinesAndAnswersLargerThanTheSocketBufferArriveWholeInOrder) {
  const std::string big(16 << 20, 'x');
  Start({.Handler = [&big](httpx_writer& w, httpx_request& r) {
    w.Write(r.path == "/big" ? big : r.path);
  }});
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  // Far more requests in one write than are answered one inside the other,
  // and more bytes than one read takes, so that reads that fill their buffer
  // are followed by more.
  std::string burst;
  for (int i = 0; i < 1500; ++i)
    burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_GT(burst.size(), 2u * 16 * 1024);
  c.Send(burst);
  for (int i = 0; i < 1500; ++i) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << "answer " << i;
    ASSERT_EQ(r->body, "/" + std::to_string(i));
  }
  // The rest of an answer the socket cannot take at once follows when the
  // client reads, and the connection goes on after it.
  c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n");
  auto large = c.ReadResponse(false, 20s);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body.size(), big.size());
  EXPECT_EQ(large->body.find_first_not_of('x'), std::string::npos);
  auto after = c.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/after");
}

TEST_P(ServerWire, HeadSendsTheFullLengthButNoBody) {
  Start({.Handler = [](httpx_writer& w, httpx_request&) { w.Write("hello"); }});
  RawClient c(port_);
  c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "5");
  // Had a body followed, it would be read as the next status line.
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto get = c.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(get->body, "hello");
}

TEST_P(ServerWire, HandlerHeadersStatusAndEmptyAnswer) {
  Start({.Handler = [](httpx_writer& w, httpx_request& r) {
    if (r.path == "/empty") return;
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
    w.Header().Set("X-Injected", "a\r\nSet-Cookie: b");
    w.WriteHeader(413);
    w.Write("{}");
  }});
  RawClient c(port_);
  c.Send("GET /empty HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  auto empty = c.ReadResponse();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->Header("Content-Length"), "0");
  auto full = c.ReadResponse();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status_line, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(full->Header("Content-Type"), "application/json");
  EXPECT_EQ(full->Header("Date"), "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(full->Header("X-Injected"), "a  Set-Cookie: b");
  EXPECT_FALSE(full->Header("Set-Cookie").has_value());
  EXPECT_EQ(full->body, "{}");
}

TEST_F(ServerTest, ResponseHeadIsSentByteForByte) {
  Start({.Handler = [](httpx_writer& w, httpx_request&) {
    auto& h = w.Header();
    h.Add("X-A", "1");
    h.Add("X-B", " 2\t");
    h.Add("x-a", "3\r\n");  // goes out beside the first X-A
    h.Add("Date", "D");
    h.Add("X-B", "\t4 ");
    h.Add("Bad Name", "dropped");
    h.Add("Content-Length", "99");
    h.Add("Connection", "keep-alive");
    w.WriteHeader(599);
    w.Write("body");
  }});
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadToEnd(),
            "HTTP/1.1 599 status code 599\r\nX-A: 1\r\nx-a: 3\r\nX-B: 2\r\nX-B: 4\r\nDate: "
            "D\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody");
}

TEST_P(ServerWire, ChunkedBodyIsDecodedBeforeTheHandlerWhichSeesNoTrailerField) {
  Start({.Handler = [](httpx_writer& w, httpx_request& r) {
    auto body = platform::httpx::ReadAll(*r.body);
    std::string out = "[" + body.value_or("error") + "]";
    for (const auto& [name, value] : r.header.All()) out += "|" + name + "=" + value;
    w.Write(out);
  }});
  RawClient c(port_);
  // Fields a proxy in front checks or sets, sent only in the trailer, where
  // it does not look.
  c.Send(
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nAuthorization: Bearer x\r\n"
      "X-Forwarded-For: 10.0.0.1\r\nHost: other\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[Wikipedia]|Host=t|Transfer-Encoding=chunked");
  EXPECT_FALSE(r->Header("Connection").has_value());
}

TEST_P(ServerWire, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Start({.Handler = echo(), .MaxBodyBytes = 16});
  RawClient c(port_);
  c.Send("PUT /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abcde");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /e ? v11 [abcde]");

  // A body announced over the limit is never asked for.
  RawClient big(port_);
  big.Send("PUT /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
  auto refused = big.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->body, "PUT /e ? v11 [error: http: request body too large]");
  EXPECT_EQ(refused->Header("Connection"), "close");
}

TEST_P(ServerWire, BrokenRequestsGetAPlainErrorAndTheConnectionCloses) {
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view status_line;
    std::string_view body;
  };
  constexpr int64_t kHeaderBytes = 16 * 1024;
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string tiny_fields;
  for (int i = 0; i < 300; ++i) tiny_fields += "a: b\r\n";
  // The cases marked "unfinished" stop just past a bound: the answer must
  // come without the rest, which a client may never send.
  const Case cases[] = {
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kHeaderBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"fields that take more room than the limit",
       "GET / HTTP/1.1\r\nHost: t\r\n" + tiny_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"target over 8 KiB", "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long", "414 Request URI Too Long"},
      {"unfinished target over 8 KiB", "GET /" + std::string(8 * 1024, 'a'),
       "HTTP/1.1 414 Request URI Too Long", "414 Request URI Too Long"},
      {"chunk line over 4 KiB", chunked + "1;" + std::string(4095, 'a') + "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"unfinished chunk line over 4 KiB", chunked + "5\r\nhello\r\n1;" + std::string(4095, 'a'),
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"trailer past the header limit",
       chunked + "0\r\nX-T: " + std::string(kHeaderBytes, 'a') + "\r\nX-U: 1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"unfinished trailer past the header limit",
       chunked + "1\r\nx\r\n0\r\nX-T: " + std::string(kHeaderBytes, 'a'),
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: too many Host headers"},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: too many Host headers"},
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"broken header line", "GET / HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"malformed escape in the path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"transfer codings in two fields",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
  };
  std::atomic<int> handled{0};
  Start({.Handler = [&](httpx_writer&, httpx_request&) { ++handled; },
         .MaxHeaderBytes = kHeaderBytes});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RawClient client(port_);
    client.Send(c.request);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, c.status_line);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(client.ClosedWithin());
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_P(ServerWire, RequestsUpToEachBoundAreServedAndKeptAlive) {
  constexpr int64_t kHeaderBytes = 16 * 1024;
  Start({.Handler =
             [](httpx_writer& w, httpx_request& r) {
               auto body = platform::httpx::ReadAll(*r.body);
               w.Write(std::to_string(r.target.size()) + " " +
                       std::to_string(r.header.All().size()) + " [" + body.value_or("error") + "]");
             },
         .MaxHeaderBytes = kHeaderBytes});
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 200; ++i) fields += "a: b\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view body;
  };
  const Case cases[] = {
      {"target of 8 KiB", "GET /" + std::string(8 * 1024 - 1, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "8192 1 []"},
      {"many small fields", "GET / HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n", "1 201 []"},
      {"chunk line of 4 KiB", chunked + "1;" + std::string(4094, 'a') + "\r\nx\r\n0\r\n\r\n",
       "1 2 [x]"},
      {"trailer of the header limit",
       chunked + "1\r\nx\r\n0\r\nX-T: " + std::string(kHeaderBytes - 9, 'a') + "\r\n\r\n",
       "1 2 [x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RawClient client(port_);
    client.Send(c.request);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    client.Send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
    auto next = client.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "5 1 []");
  }
}

TEST_P(ServerWire, ATransferCodingInHttp10EndsTheConnectionAfterTheAnswer) {
  Start({.Handler = echo()});
  struct Case {
    std::string_view name;
    std::string_view head;
    bool kept;
  };
  const Case cases[] = {
      {"HTTP/1.1", "POST /c HTTP/1.1\r\nHost: t\r\n", true},
      {"HTTP/1.0 asking to be kept", "POST /c HTTP/1.0\r\nConnection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RawClient client(port_);
    client.Send(std::string(c.head) + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.ends_with("[ok]")) << r->body;
    if (c.kept) {
      EXPECT_FALSE(r->Header("Connection").has_value());
      client.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
      auto again = client.ReadResponse();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedWithin());
    }
  }
}

// Bytes the process holds from the allocator, on every thread.
size_t allocatedBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(ServerTest, KeptConnectionsGiveBackTheRoomOfALargeRequestAndAnswer) {
  constexpr size_t kConnections = 8;
  const std::string answer(256 * 1024, 'x');
  Start({.Handler = [&answer](httpx_writer& w, httpx_request& r) {
    w.Write(r.path == "/large" ? std::string_view(answer) : "ok");
  }});
  // About 600 KiB of header in 4000 fields: within the default limit with
  // each field's room counted.
  std::string large = "GET /large HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 4000; ++i) large += "X-F: " + std::string(140, 'v') + "\r\n";
  large += "\r\n";
  const std::string small = "GET /small HTTP/1.1\r\nHost: t\r\n\r\n";
  const auto exchange = [](RawClient& c, const std::string& request) {
    c.Send(request);
    auto r = c.ReadResponse();
    return r && r->status == 200;
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(exchange(*clients.back(), small));
  }
  const size_t before = allocatedBytes();
  // The small request after the large one shows the server done with it.
  for (auto& c : clients) {
    ASSERT_TRUE(exchange(*c, large));
    ASSERT_TRUE(exchange(*c, small));
  }
  const size_t after = allocatedBytes();
  // Keeping the read buffer, the field list or the answer's room would hold
  // more than a megabyte per connection.
  EXPECT_LT(after, before + kConnections * 64 * 1024) << "before " << before << ", after " << after;
}

TEST_F(ServerTest, ConnectionsRefusedForTheirHeaderHoldNoFieldsWhileTheyLinger) {
  constexpr size_t kConnections = 8;
  // Time stands still: the connections linger for as long as the test looks.
  base::SimulatedClock clock;
  Start({.Handler = [](httpx_writer& w, httpx_request&) { w.Write("ok"); },
         .Clock = &clock,
         .IOThreads = 1});
  // Short fields, each costing far more as a parsed entry than as bytes: the
  // header limit refuses them only after thousands of entries are parsed.
  std::string flood = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 200000; ++i) flood += "a:b\r\n";
  flood += "\r\n";
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  const size_t before = allocatedBytes();
  for (auto& c : clients) {
    c->Send(flood);
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 431);
  }
  // The clients keep their connections open: the server lingers on them,
  // draining what they still send, and must not keep the parsed fields.
  SyncIo();
  const size_t after = allocatedBytes();
  EXPECT_LT(after, before + kConnections * 64 * 1024) << "before " << before << ", after " << after;
  clients.clear();
  Stop();
}

TEST_P(ServerWire, BodyOverTheLimitYieldsWhatWasReadThenTooLarge) {
  struct Seen {
    std::string read;
    std::string error;
    bool too_large = false;
  };
  std::mutex mu;
  Seen seen;
  Start({.Handler =
             [&](httpx_writer& w, httpx_request& r) {
               Seen s;
               for (;;) {
                 auto next = r.body->Next(3);
                 if (!next) {
                   s.error = next.error().Text();
                   s.too_large = next.error().Is(domain::ErrorCode::kTooLarge);
                   break;
                 }
                 if (next->empty()) break;
                 s.read.append(*next);
               }
               w.WriteHeader(s.too_large ? 413 : 200);
               std::lock_guard lock(mu);
               seen = s;
             },
         .MaxBodyBytes = 10});

  struct Case {
    std::string_view name;
    std::string request;
    std::string_view want_read;
    bool too_large;
  };
  const Case cases[] = {
      {"exactly the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789",
       "0123456789", false},
      {"length over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n01234567890", "", true},
      {"chunks passing the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n01234567\r\n8\r\nabcdefgh\r\n0\r\n\r\n",
       "01234567", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RawClient client(port_);
    client.Send(c.request);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen.read, c.want_read);
      EXPECT_EQ(seen.too_large, c.too_large);
      if (c.too_large) {
        EXPECT_EQ(seen.error, "http: request body too large");
      }
    }
    if (c.too_large) {
      EXPECT_EQ(r->status, 413);
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedWithin());
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_FALSE(r->Header("Connection").has_value());
    }
  }
}

TEST_P(ServerWire, AThrowingHandlerCostsOnlyItsConnection) {
  Start({.Handler = [](httpx_writer& w, httpx_request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  }});
  RawClient bad(port_);
  bad.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(bad.ReadToEnd(), "");
  EXPECT_TRUE(bad.eof());
  RawClient good(port_);
  good.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = good.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

// Handlers that suspend their request on "/wait" and hand the resume to the
// test; other paths are answered with the path at once.
class Suspensions {
 public:
  platform::httpx::Handler Handler() {
    return [this](httpx_writer& w, httpx_request& r) {
      if (r.path != "/wait") {
        w.Write(r.path);
        return;
      }
      ASSERT_NE(r.suspender, nullptr);
      auto resume = r.suspender->Suspend();
      std::lock_guard lock(mu_);
      resumes_.push_back(std::move(resume));
    };
  }
  // Waits for a suspended request; false when none comes.
  bool WaitSuspended(size_t n = 1) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (resumes_.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Resumes the oldest from this thread: the rest answers with what it
  // still finds of the request (its path, its body, whether its context
  // ended) and whether it may suspend again.
  void ResumeOldest() {
    platform::httpx::Suspender::Resume resume;
    {
      std::lock_guard lock(mu_);
      resume = std::move(resumes_.front());
      resumes_.erase(resumes_.begin());
    }
    resume([](httpx_writer& w, httpx_request& r) {
      auto body = platform::httpx::ReadAll(*r.body);
      w.Write("rest " + r.path + " [" + (body ? *body : "error") + "]" +
              (r.ctx.Done() ? " ended" : " live") + (r.suspender == nullptr ? " once" : " again"));
    });
  }

 private:
  std::mutex mu_;
  std::vector<platform::httpx::Suspender::Resume> resumes_;
};

// A suspended request holds no thread: the only I/O thread serves another
// connection meanwhile; resumed from another thread, the rest runs over the
// same request (its context still live) and its answer goes out before that
// of the request pipelined behind it.
TEST_P(ServerWire, ASuspendedRequestIsAnsweredWhenResumedHoldingNoThreadMeanwhile) {
  Suspensions suspensions;
  Start({.Handler = suspensions.Handler(), .IOThreads = 1, .WorkerThreads = 1});
  RawClient waiting(port_);
  waiting.Send(
      "POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "GET /after HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(suspensions.WaitSuspended());

  RawClient other(port_);
  other.Send("GET /meanwhile HTTP/1.1\r\nHost: t\r\n\r\n");
  auto meanwhile = other.ReadResponse();
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(meanwhile->body, "/meanwhile");

  std::thread([&] { suspensions.ResumeOldest(); }).join();
  auto rest = waiting.ReadResponse();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200);
  EXPECT_EQ(rest->body, "rest /wait [abc] live once");
  auto after = waiting.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/after");
}

TEST_F(ServerConcurrency, ShutdownWaitsForASuspendedRequestAndAClosedOneEndsOnItsResume) {
  Suspensions suspensions;
  Start({.Handler = suspensions.Handler()});
  RawClient kept(port_);
  kept.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(suspensions.WaitSuspended(1));
  {
    RawClient gone(port_);
    gone.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(suspensions.WaitSuspended(2));
  }

  auto shutdown = std::async(std::launch::async,
                             [&] { return server_->Shutdown(domain::Context().WithTimeout(10s)); });
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  suspensions.ResumeOldest();
  auto r = kept.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "rest /wait [] live once");
  EXPECT_EQ(r->Header("Connection"), "close");
  kept.CloseSend();
  // The connection whose client left still holds the drain until its
  // request is resumed.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  suspensions.ResumeOldest();
  auto result = shutdown.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

// Each time limit cuts a connection silently when it passes, and not a moment
// before: of two connections sent the same bytes at the same moment, one is
// still served when it finishes its request just before the limit, and the
// other is cut at the limit. Time is moved on the server's clock.
TEST_P(ServerWire, TimeLimitsCutAConnectionWhenTheyPassAndNotBefore) {
  struct Case {
    std::string_view name;
    std::chrono::seconds header, read, write, idle;
    std::string sent;                 // before the wait
    bool answered;                    // `sent` is a request, answered before the wait
    std::string rest;                 // what the one served sends just before the limit
    std::chrono::milliseconds limit;  // from the first bytes
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string unfinished = "GET /a HTTP/1.1\r\nHost: t\r\n";
  const Case cases[] = {
      {"header never finished, header limit", 1s, 30s, 0s, 0s, unfinished, false, "\r\n", 1s},
      {"header never finished, read limit in place of the header limit", 0s, 2s, 0s, 0s, unfinished,
       false, "\r\n", 2s},
      {"nothing sent, header limit", 1s, 0s, 0s, 0s, "", false, get, 1s},
      {"body never finished, read limit from the accept", 1s, 3s, 0s, 0s,
       "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab", false, "cd", 3s},
      {"kept alive, idle limit", 0s, 30s, 0s, 1s, get, true, get, 1s},
      // The wait for the earlier read limit ends first and must not cut.
      {"kept alive, idle limit after the earlier read limit", 0s, 1s, 0s, 3s, get, true, get, 3s},
      {"kept alive, read limit in place of the idle limit", 0s, 2s, 0s, 0s, get, true, get, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    base::SimulatedClock clock;
    Start({.Handler = echo(),
           .ReadHeaderTimeout = c.header,
           .ReadTimeout = c.read,
           .WriteTimeout = c.write,
           .IdleTimeout = c.idle,
           .Clock = &clock,
           .IOThreads = 1});
    {
      RawClient served(port_);
      RawClient cut(port_);
      for (RawClient* client : {&served, &cut}) {
        client->Send(c.sent);
        if (c.answered) {
          ASSERT_TRUE(client->ReadResponse());
        }
      }
      SyncIo();
      clock.Advance(c.limit - 1ms);
      served.Send(c.rest);
      auto r = served.ReadResponse();
      ASSERT_TRUE(r) << "cut before the limit";
      EXPECT_EQ(r->status, 200);
      clock.Advance(1ms);
      EXPECT_TRUE(cut.ClosedWithin());
    }
    Stop();
  }
}

TEST_F(ServerTest, ClientThatEndsItsSideAfterARequestGetsTheAnswerThenTheEnd) {
  // The client's end of stream reaches the server while the handler runs, or
  // while the answer is being written, or after it: whichever, the server
  // closes right after the answer, long before the idle limit.
  Start({.Handler = echo(), .ReadTimeout = 30s, .IdleTimeout = 30s});
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    c.Send(i % 2 == 0 ? "GET /a HTTP/1.1\r\nHost: t\r\n\r\n"
                      : "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
    c.CloseSend();
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(c.ClosedWithin(5s));
  }
}

// The request and the client's end of stream are both waiting when the
// server first reads: reading the request does not use up the news of the end.
TEST_F(ServerConcurrency, EndOfStreamThatArrivedWithTheRequestStillEndsTheConnection) {
  Gate gate;
  Start({.Handler = gate.BlockingPathEcho(),
         .ReadTimeout = 30s,
         .IdleTimeout = 30s,
         .IOThreads = 1,
         .InlineHandlers = true});
  // A kept-alive connection, then the only I/O thread held by a handler.
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  c.Send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse());
  RawClient blocked(port_);
  blocked.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived());
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  c.CloseSend();
  // Both have reached the server's socket before it reads anything of them.
  std::this_thread::sleep_for(50ms);
  gate.Open();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/a");
  EXPECT_TRUE(c.ClosedWithin(5s));
  EXPECT_TRUE(blocked.ReadResponse());
}

// The write limit runs from the header to the end of the answer: an answer
// ready just before it is sent, a later one is dropped with its connection,
// and its handler sees its request's context cancelled. That context
// measures time on the server's clock.
TEST_F(ServerTest, WriteLimitDropsALateAnswerAndCancelsItsRequest) {
  base::SimulatedClock clock;
  Gate gate;
  std::atomic<int> arrived{0};
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> context_on_clock{true};
  Start({.Handler =
             [&](httpx_writer& w, httpx_request& r) {
               if (r.ctx.WithTimeout(1h).Remaining() != 1h) context_on_clock.store(false);
               arrived.fetch_add(1);
               if (r.path == "/in-time") {
                 gate.Wait();
                 w.Write("in time");
                 return;
               }
               // Until the connection is cut.
               const auto until = std::chrono::steady_clock::now() + 10s;
               while (!r.ctx.Done() && std::chrono::steady_clock::now() < until) {
                 std::this_thread::sleep_for(1ms);
               }
               saw_cancel.store(r.ctx.Done());
               w.Write("too late");
             },
         .WriteTimeout = 1s,
         .Clock = &clock});
  RawClient in_time(port_);
  RawClient late(port_);
  in_time.Send("GET /in-time HTTP/1.1\r\nHost: t\r\n\r\n");
  late.Send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
  // Both limits are set before the handlers run.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(arrived.load(), 2);

  clock.Advance(1s - 1ms);
  gate.Open();
  auto r = in_time.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "in time");
  clock.Advance(1ms);
  EXPECT_EQ(late.ReadToEnd(), "");
  EXPECT_TRUE(late.eof());
  server_->Shutdown(domain::Context().WithTimeout(10s)).value();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(context_on_clock.load());
}

TEST(ServerListen, ReportsAnAddressInUseAndDualStackReportsIPv4Peers) {
  Server first({.Addr = ":0",
                .Handler = [](httpx_writer& w, httpx_request& r) { w.Write(r.remote_addr); },
                .IOThreads = 1,
                .WorkerThreads = 1});
  ASSERT_TRUE(first.Listen().has_value());
  uint16_t port = first.Port();
  ASSERT_NE(port, 0);

  std::string taken = "127.0.0.1:" + std::to_string(port);
  Server second({.Addr = taken, .Handler = nullptr});
  auto err = second.Listen();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "listen tcp " + taken + ": bind: address already in use");

  Server no_port({.Addr = "127.0.0.1", .Handler = nullptr});
  auto missing = no_port.Listen();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  auto serving = std::async(std::launch::async, [&] { return first.Serve(); });
  RawClient c(port);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
  ASSERT_TRUE(first.Shutdown(domain::Context().WithTimeout(10s)).has_value());
  auto served = serving.get();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().Is(domain::ErrorCode::kServerClosed));
}

TEST_F(ServerConcurrency, BlockedHandlerDoesNotStallAnotherConnection) {
  Gate gate;
  Start({.Handler = gate.BlockingPathEcho(), .WorkerThreads = 2});
  RawClient blocked(port_);
  blocked.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived());

  RawClient other(port_);
  other.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  auto fast = other.ReadResponse();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");

  gate.Open();
  auto slow = blocked.ReadResponse();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "/block");
}

TEST_F(ServerConcurrency, RequestsChosenToRunInlineDoNotQueueBehindBlockedWorkers) {
  Gate gate;
  Start({.Handler = gate.BlockingPathEcho(),
         .WorkerThreads = 1,
         .InlineWhen = [](const httpx_request& r) { return r.path == "/live"; }});
  // The only worker is taken.
  RawClient blocked(port_);
  blocked.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived());

  RawClient live(port_);
  live.Send("GET /live HTTP/1.1\r\nHost: t\r\n\r\n");
  auto answered = live.ReadResponse();
  gate.Open();
  ASSERT_TRUE(answered) << "a request run inline waited for the blocked worker";
  EXPECT_EQ(answered->body, "/live");

  auto slow = blocked.ReadResponse();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "/block");
}

// Several handlers blocked at once, each posted right after a handler ended
// (while the worker that ran it still looks for work): each gets a thread of
// its own, and a spare thread still serves another connection.
TEST_F(ServerConcurrency, BlockedHandlersEachHoldOnlyTheirOwnWorker) {
  constexpr int kBlocked = 3;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> arrived{0};
  Start({.Handler =
             [&](httpx_writer& w, httpx_request& r) {
               if (r.path == "/block") {
                 arrived.fetch_add(1);
                 gate.wait();
               }
               w.Write(r.path);
             },
         .IOThreads = 1,
         .WorkerThreads = kBlocked + 1});
  RawClient warm(port_);
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) blocked.push_back(std::make_unique<RawClient>(port_));
  warm.Send("GET /warm HTTP/1.1\r\nHost: t\r\n\r\n");
  for (auto& c : blocked) c->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(warm.ReadResponse());
  auto until = std::chrono::steady_clock::now() + 5s;
  while (arrived.load() < kBlocked && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(arrived.load(), kBlocked);

  warm.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  auto fast = warm.ReadResponse();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");

  open.set_value();
  for (auto& c : blocked) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/block");
  }
}

// Requests picked for the bounded workers run at most that many at once while
// the common workers go on serving everything else.
TEST_F(ServerConcurrency, BoundedRequestsQueueForTheirOwnWorkersAndLeaveTheRestFree) {
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> entered{0};
  Start({.Handler =
             [&](httpx_writer& w, httpx_request& r) {
               if (r.path.starts_with("/db/")) {
                 const int now = running.fetch_add(1) + 1;
                 for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                 }
                 entered.fetch_add(1);
                 gate.Arrive();
                 gate.Wait();
                 running.fetch_sub(1);
               }
               w.Write(r.path);
             },
         .IOThreads = 1,
         .WorkerThreads = 4,
         .BoundedWhen = [](const httpx_request& r) { return r.path.starts_with("/db/"); },
         .BoundedWorkers = 1});
  RawClient first(port_);
  first.Send("GET /db/1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived());
  ASSERT_EQ(entered.load(), 1);
  RawClient second(port_);
  second.Send("GET /db/2 HTTP/1.1\r\nHost: t\r\n\r\n");
  RawClient third(port_);
  third.Send("GET /db/3 HTTP/1.1\r\nHost: t\r\n\r\n");

  // The only bounded worker is held, and two more wait for it: the common
  // workers still answer.
  RawClient other(port_);
  other.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  auto health = other.ReadResponse();
  ASSERT_TRUE(health) << "a request outside the bound waited for the bounded worker";
  EXPECT_EQ(health->body, "/health");
  // Had the waiting requests gone to the idle common workers, they would
  // have entered by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(entered.load(), 1);

  gate.Open();
  for (auto* c : {&first, &second, &third}) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.starts_with("/db/")) << r->body;
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(entered.load(), 3);
}

TEST_F(ServerConcurrency, ShutdownWaitsForTheRequestInFlight) {
  Gate gate;
  Start({.Handler = [&](httpx_writer& w, httpx_request&) {
    gate.Arrive();
    gate.Wait();
    w.Write("done");
  }});
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived());

  auto shutdown = std::async(std::launch::async,
                             [&] { return server_->Shutdown(domain::Context().WithTimeout(10s)); });
  // Serve returns as soon as accepting has stopped; the drain goes on.
  auto served = serve_.get();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().Is(domain::ErrorCode::kServerClosed));
  EXPECT_EQ(served.error().Text(), "http: server closed");
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  gate.Open();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  // Ends the server's linger on the connection at once.
  c.CloseSend();
  auto result = shutdown.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_FALSE(RawClient(port_).connected());
}

// In a drain, a connection that has sent nothing yet may still begin a
// request within 5 seconds of its accept, and is answered and closed; one
// that stays silent is cut then. The drain ends once every connection is
// gone, one lingering for its client's end of stream at the end of the
// linger time.
TEST_F(ServerConcurrency, ShutdownGivesNewConnectionsAGraceTimeAndWaitsForTheirLinger) {
  base::SimulatedClock clock;
  Start({.Handler = echo(), .Clock = &clock, .IOThreads = 1});
  RawClient speaks(port_);
  RawClient silent(port_);
  // Both are registered before the drain begins.
  SyncIo();
  auto shutdown = std::async(std::launch::async,
                             [&] { return server_->Shutdown(domain::Context().WithTimeout(10s)); });
  // Serve returns once accepting has stopped, after the drain has begun.
  auto served = serve_.get();
  ASSERT_FALSE(served.has_value());

  clock.Advance(5s - 1ms);
  speaks.Send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = speaks.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /late ? v11 []");
  EXPECT_EQ(r->Header("Connection"), "close");
  clock.Advance(1ms);
  EXPECT_TRUE(silent.ClosedWithin());

  // The answered connection lingers while its client keeps its side open,
  // for 500 ms from its answer (sent within a millisecond of that advance).
  clock.Advance(497ms);
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  clock.Advance(3ms);
  auto result = shutdown.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(speaks.ClosedWithin());
}

TEST_F(ServerTest, ShutdownPastItsDeadlineReportsIt) {
  Gate gate;
  Start({.Handler = [&](httpx_writer&, httpx_request&) {
    gate.Arrive();
    gate.Wait();
  }});
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived());

  auto result = server_->Shutdown(domain::Context().WithDeadline(std::chrono::steady_clock::now()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(result.error().Is(domain::ErrorCode::kDeadlineExceeded));

  // The request still completes; a later drain with time to spare succeeds.
  gate.Open();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  c.CloseSend();
  EXPECT_TRUE(server_->Shutdown(domain::Context().WithTimeout(10s)).has_value());
}

TEST_F(ServerTest, ShutdownClosesIdleKeepAliveConnections) {
  Start({.Handler = echo()});
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse());

  auto result = server_->Shutdown(domain::Context().WithTimeout(10s));
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(c.ClosedWithin());
}

TEST(ServerLifetime, DestroyingARunningServerWithoutShutdownEnds) {
  Gate gate;
  auto server = std::make_unique<Server>(ServerSettings{.Addr = "127.0.0.1:0",
                                                        .Handler =
                                                            [&](httpx_writer&, httpx_request& r) {
                                                              gate.Arrive();
                                                              // A handler that honours cancellation
                                                              // is released by the close.
                                                              while (!r.ctx.Done())
                                                                std::this_thread::sleep_for(1ms);
                                                            },
                                                        .IOThreads = 1,
                                                        .WorkerThreads = 1});
  ASSERT_TRUE(server->Listen().has_value());
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  RawClient busy(server->Port());
  busy.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  RawClient idle(server->Port());
  ASSERT_TRUE(gate.WaitArrived());
  server.reset();
  EXPECT_FALSE(serving.get().has_value());
  EXPECT_TRUE(busy.ClosedWithin());
  EXPECT_TRUE(idle.ClosedWithin());
}

}  // namespace
}  // namespace tolvane::http
