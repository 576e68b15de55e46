#include "internal/http/server.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/sched.h"
#include "internal/http/pacing.h"
#include "internal/http/steering.h"
#include "internal/http/stream_socket.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace httpx = platform::httpx;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using error_code = boost::system::error_code;

// The processors this process may run on: a CPU set from taskset or a
// container limits the threads worth starting, not the machine's total.
int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// One I/O thread per processor on a small machine; on a larger one half as
// many, but at least four: with fewer connections per thread each wake-up
// finds less to do, and the threads crowd out whatever shares the machine.
int defaultIoThreads(int cpus) { return cpus <= 4 ? cpus : std::max(4, cpus / 2); }

constexpr int64_t kDefaultMaxHeaderBytes = 1 << 20;
constexpr int64_t kDefaultMaxBodyBytes = 1 << 20;
// Bytes asked for per read while waiting for a request or draining a closing
// connection.
constexpr size_t kReadChunk = 16 * 1024;
// Header fields a request is given room for up front.
constexpr size_t kExpectedFields = 16;
// Longest request target served, as received; a longer one is answered 414.
// It bounds the decoded path and whatever a handler or a redirect builds from
// the target.
constexpr size_t kMaxTargetBytes = 8 * 1024;
// Longest line (size and extensions) of a chunk in a chunked body; a longer
// one is answered 400. The line waits whole in the read buffer, and nothing
// but a hostile client needs more than a few bytes for it.
constexpr size_t kMaxChunkLineBytes = 4 * 1024;
// What a header field costs the connection beyond its name and value: its
// entry in the request's field list. It is counted against the header limit,
// so that a block of tiny fields costs as much as it holds.
constexpr size_t kFieldCostBytes = sizeof(std::pair<std::string, std::string>);
// Room a connection keeps between requests: what common requests and answers
// need, so that they reuse it without reallocating. A large request or answer
// gives back the rest once it is done, so that an idle connection holds
// little.
constexpr size_t kKeepReadBufferBytes = 2 * kReadChunk;
constexpr size_t kKeepFields = 4 * kExpectedFields;
constexpr size_t kKeepStringBytes = 1024;
constexpr size_t kKeepAnswerBytes = 16 * 1024;
// How long a connection closing after its response waits for the client's
// end of stream before it is cut: closing with unread input at once would
// reset the connection and could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Responses completed one inside the other on one stack before the next is
// posted instead.
constexpr int kMaxInlineWrites = 16;
// A new connection that has sent nothing for this long counts as idle for
// Shutdown; a younger one may have its first request on the way.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
constexpr auto kFirstPollInterval = std::chrono::milliseconds(1);
constexpr auto kMaxPollInterval = std::chrono::milliseconds(500);
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

// Empties a connection's request for the next one. The strings and the field
// list keep the room they have, which the next request nearly always reuses.
void resetRequest(httpx::Request& r) {
  r.method.clear();
  r.target.clear();
  r.path.clear();
  r.raw_path.clear();
  r.raw_query.clear();
  r.version = 11;
  r.header.Clear();
  r.remote_addr.clear();
  r.body.reset();
  r.ctx = domain::Context();
}

// Gives back the room a large request left in a connection's request, which
// resetRequest has emptied.
void releaseRequestRoom(httpx::Request& r) {
  for (std::string* s : {&r.method, &r.target, &r.path, &r.raw_path, &r.raw_query}) {
    if (s->capacity() > kKeepStringBytes) s->shrink_to_fit();
  }
  if (r.header.All().capacity() > kKeepFields) r.header = httpx::Headers();
}

// Empties `s` and, when it has grown past `keep` bytes, gives back its room.
void clearAndRelease(std::string& s, size_t keep) {
  s.clear();
  if (s.capacity() > keep) s.shrink_to_fit();
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kTooLargeText = "http: request body too large";

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool equalFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated header value `v` lists `token`.
bool hasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    auto comma = v.find(',');
    if (equalFold(trimSpace(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// Parses one request straight into the service's request: method, target,
// version and header fields are stored as the parser meets them, without a
// field table of the parser's own, and the body is kept in a string. The few
// fields the connection decides on are noted on the way, each as a field
// table would give it: the first occurrence's value, and how many there are.
// Fields of a chunked body's trailer are dropped: what the connection and the
// handlers read as the request's fields is its header alone, which is what
// proxies in front of the service check and rewrite.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // Fields go into `req`, which must outlive the parser. The header, its
  // fields each counted with the room they take, may hold `header_bytes`.
  RequestParser(httpx::Request& req, uint32_t header_bytes)
      : req_(req), header_bytes_(header_bytes) {
    header_limit(header_bytes);
  }

  int Hosts() const { return hosts_; }
  int TransferEncodings() const { return transfer_encodings_; }
  std::string_view TransferEncoding() const { return transfer_encoding_; }
  std::string_view Expect() const { return expect_ ? std::string_view(*expect_) : ""; }
  // Whether the connection stays open after this request by its version and
  // its first Connection field. An HTTP/1.0 message with a transfer coding
  // ends its connection whatever it asks for: a peer of that version may
  // frame it otherwise.
  bool KeepAlive() const {
    if (req_.version < 11 && transfer_encodings_ > 0) return false;
    if (!connection_) return req_.version >= 11;
    bhttp::token_list tokens{*connection_};
    return req_.version >= 11 ? !tokens.exists("close") : tokens.exists("keep-alive");
  }
  // The request line has been read.
  bool HasStartLine() const { return start_line_; }
  // The request line was refused for a target longer than kMaxTargetBytes.
  bool TargetTooLong() const { return target_too_long_; }
  // In a chunked body, between chunks: what the parser waits for is the next
  // chunk's line or, after the last chunk's, the trailer.
  bool BetweenChunks() const {
    return is_header_done() && chunked() && !is_done() && chunk_left_ == 0;
  }
  std::string& Body() { return body_; }

  // Parses what `buffer` holds, as put() does.
  size_t Put(asio::const_buffer buffer, error_code& ec) {
    line_start_ = static_cast<const char*>(buffer.data());
    return put(buffer, ec);
  }

 private:
  void on_request_impl(bhttp::verb /*method*/, beast::string_view method_str,
                       beast::string_view target, int version, error_code& ec) override {
    ec = {};
    start_line_ = true;
    if (target.size() > kMaxTargetBytes) {
      target_too_long_ = true;
      ec = bhttp::error::bad_target;
      return;
    }
    req_.method.assign(method_str.data(), method_str.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
    header_cost_ = method_str.size() + target.size();
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;  // never called for a request parser
  }
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    ec = {};
    if (is_header_done()) {
      // A trailer field: dropped, once the trailer is known to stay within
      // the header limit so far.
      if (static_cast<size_t>(name_string.data() + name_string.size() - trailer_start_) >
          header_bytes_) {
        ec = bhttp::error::bad_field;
      }
      return;
    }
    header_cost_ += name_string.size() + value.size() + kFieldCostBytes;
    if (header_cost_ > header_bytes_) {
      ec = bhttp::error::header_limit;
      return;
    }
    const auto first = [&](std::optional<std::string>& slot) {
      if (!slot) slot.emplace(value.data(), value.size());
    };
    switch (name) {
      case bhttp::field::host:
        ++hosts_;
        break;
      case bhttp::field::transfer_encoding:
        if (transfer_encodings_++ == 0) transfer_encoding_.assign(value.data(), value.size());
        break;
      case bhttp::field::expect:
        first(expect_);
        break;
      case bhttp::field::connection:
        first(connection_);
        break;
      default:
        break;
    }
    req_.header.Add(std::string(name_string.data(), name_string.size()),
                    std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override {
    ec = {};
    // The connection has refused a length above its limit before the body.
    if (content_length) body_.reserve(static_cast<size_t>(*content_length));
  }
  size_t on_body_impl(beast::string_view s, error_code& ec) override {
    ec = {};
    body_.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view ext, error_code& ec) override {
    ec = {};
    // The extensions end the line, which begins where the last chunk's data
    // (and the line break after it) ended or, failing that, where the input
    // given to the parser does.
    std::string_view line(line_start_, static_cast<size_t>(ext.data() + ext.size() - line_start_));
    if (line.starts_with("\r\n")) line.remove_prefix(2);
    if (line.size() > kMaxChunkLineBytes) {
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    chunk_left_ = size;
    trailer_start_ = ext.data() + ext.size() + 2;
  }
  size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view s, error_code& ec) override {
    ec = {};
    body_.append(s.data(), s.size());
    chunk_left_ = remain - s.size();
    line_start_ = s.data() + s.size();
    return s.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  httpx::Request& req_;
  const uint32_t header_bytes_;
  // The request line's and the header fields' bytes, with each field's room.
  uint64_t header_cost_ = 0;
  bool start_line_ = false;
  bool target_too_long_ = false;
  // Bytes of the current chunk still to come.
  uint64_t chunk_left_ = 0;
  // Where the chunk line being parsed begins (with the line break that ends
  // the data before it), and, after the last chunk's line, the trailer: both
  // in the input of the current Put.
  const char* line_start_ = nullptr;
  const char* trailer_start_ = nullptr;
  int hosts_ = 0;
  int transfer_encodings_ = 0;
  std::string transfer_encoding_;
  std::optional<std::string> expect_;
  std::optional<std::string> connection_;
  std::string body_;
};

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted at most once a second per thread.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now == cached_second) return cached;
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  cached = buf;
  cached_second = now;
  return cached;
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

Deadline after(Clock::time_point start, std::optional<Clock::duration> d) {
  if (!d) return std::nullopt;
  return start + *d;
}

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<Clock::duration> positive(std::chrono::seconds s) {
  if (s.count() <= 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(s);
}

// The request-target split into its raw path and raw query. Origin form
// ("/a?b"), absolute form ("http://host/a?b") and "*" are accepted; CONNECT
// may name an authority. No value for anything else.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target,
                                                                         std::string_view method) {
  if (target == "*") return std::pair{std::string_view(), std::string_view()};
  std::string_view rest;
  if (target.starts_with('/')) {
    rest = target;
  } else if (auto scheme = target.find("://");
             scheme != std::string_view::npos && scheme > 0 &&
             target.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
    auto after = target.substr(scheme + 3);
    auto path_at = after.find_first_of("/?");
    rest = path_at == std::string_view::npos ? std::string_view() : after.substr(path_at);
  } else if (method == "CONNECT") {
    return std::pair{std::string_view(), std::string_view()};
  } else {
    return std::nullopt;
  }
  auto q = rest.find('?');
  if (q == std::string_view::npos) return std::pair{rest, std::string_view()};
  return std::pair{rest.substr(0, q), rest.substr(q + 1)};
}

// Where a client simply went away (or we closed the socket): nothing to
// answer.
bool isConnectionGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor ||
         ec == asio::error::timed_out || ec == asio::error::shut_down;
}

domain::Result<> serverClosed() {
  return domain::Fail("http: server closed", domain::ErrorCode::kServerClosed);
}

bool isTransientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::would_block || ec == asio::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

void appendStatusCode(std::string& out, int status) {
  char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                    static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10)};
  out.append(digits, sizeof digits);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// Appends a handler's header field as sent: line breaks would start a new
// field, so they become blanks; then blanks and tabs at either end go.
void appendHandlerField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  const size_t at = out.size();
  out.append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const auto blank = [&](size_t i) { return out[i] == ' ' || out[i] == '\t'; };
  size_t end = out.size();
  while (end > at && blank(end - 1)) --end;
  size_t start = at;
  while (start < end && blank(start)) ++start;
  out.resize(end);
  out.erase(at, start - at);
  out.append("\r\n");
}

// Whether the server, not the handler, decides a field of this name.
bool serverField(std::string_view name) {
  return !validFieldName(name) || equalFold(name, "Content-Length") ||
         equalFold(name, "Transfer-Encoding") || equalFold(name, "Connection");
}

// The status line and header of a response, up to and including the blank
// line. The handler's fields keep their order, except that fields of one name
// go out together where the first of them stood; then come Date (unless the
// handler set one), Connection when it is not the version's default, and the
// body's length when there is one.
void appendResponseHead(std::string& out, int status, const httpx::Headers& header, bool keep,
                        bool http10, std::optional<size_t> content_length) {
  out.append("HTTP/1.1 ");
  appendStatusCode(out, status);
  out.push_back(' ');
  if (auto reason = httpx::StatusText(status); !reason.empty()) {
    out.append(reason);
  } else {
    out.append("status code ").append(std::to_string(status));
  }
  out.append("\r\n");
  const auto& fields = header.All();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    if (serverField(name)) continue;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = equalFold(fields[j].first, name);
    if (seen) continue;
    appendHandlerField(out, name, fields[i].second);
    for (size_t k = i + 1; k < fields.size(); ++k) {
      if (equalFold(fields[k].first, name))
        appendHandlerField(out, fields[k].first, fields[k].second);
    }
  }
  if (!header.Has("Date")) appendField(out, "Date", httpDate());
  if (!keep) {
    appendField(out, "Connection", "close");
  } else if (http10) {
    appendField(out, "Connection", "keep-alive");
  }
  if (content_length) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *content_length).ptr;
    appendField(out, "Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  out.append("\r\n");
}

// A response the handler fills; the server sends it when the handler returns.
class BufferedResponse final : public httpx::ResponseWriter {
 public:
  // platform::httpx::ResponseWriter
  httpx::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    // Interim answers are not sent: the status that counts is the final one.
    if (status >= 100 && status <= 199) return;
    // A code that cannot appear on a status line is a handler fault.
    status_ = (status >= 200 && status <= 999) ? status : 500;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }

  // Empties the response for the next one; a large answer's room goes back.
  void reset() {
    header_.Clear();
    if (header_.All().capacity() > kKeepFields) header_ = httpx::Headers();
    status_ = 0;
    clearAndRelease(body_, kKeepAnswerBytes);
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  httpx::Headers& header() { return header_; }
  std::string& body() { return body_; }

 private:
  httpx::Headers header_;
  int status_ = 0;
  std::string body_;
};

// The body of a request that passed the server's body limit: the bytes that
// were read, then the too-large error on every further read.
class OversizedBody final : public httpx::BodyReader {
 public:
  explicit OversizedBody(std::string read) : data_(std::move(read)) {}

  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override {
    if (pos_ < data_.size() && max_bytes > 0) {
      auto n = std::min(max_bytes, data_.size() - pos_);
      std::string_view chunk(data_.data() + pos_, n);
      pos_ += n;
      return chunk;
    }
    return domain::Fail(std::string(kTooLargeText), domain::ErrorCode::kTooLarge);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The threads that run handlers. Threads start as jobs need them, up to a
// maximum, so handlers may block without holding up other requests. A job
// goes to the worker that went idle last, which is the one most likely still
// hot: a light load keeps a few threads busy and lets the rest sleep, and
// only one worker is woken per job. A worker that finished a job watches for
// the next one for a moment before it sleeps, which under load saves the
// wake-up of a sleeping thread for most jobs.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}
  ~WorkerPool() {
    stop();
    join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` and claims a worker for it: one watching for work, else
  // the idle one that slept last, else a new thread. Each queued job has a
  // worker of its own on the way, so no job waits behind a blocking one
  // until every thread is busy.
  void post(Job job) {
    std::unique_lock lock(mu_);
    if (stopped_ || finishing_) return;
    queue_.push_back(std::move(job));
    if (!spinning_.empty()) {
      spinning_.back()->claimed.store(true, std::memory_order_release);
      spinning_.pop_back();
      return;
    }
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->claimed.store(true, std::memory_order_relaxed);
      // Under the lock: once it sees the claim, the worker may end and take
      // its condition variable with it.
      w->cv.notify_one();
      return;
    }
    if (threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::exception& e) {
        // Out of threads: the job waits for a busy worker.
        std::fprintf(stderr, "http: cannot start a worker: %s\n", e.what());
      }
    }
  }

  // Ends the workers once they finish the job they run; jobs still queued are
  // dropped with the pool.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wakeAllLocked();
  }

  // Ends the workers once the queue is empty and waits for them.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
      wakeAllLocked();
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // How long a worker that finished a job watches for the next one.
  static constexpr auto kWatchTime = std::chrono::microseconds(30);

  struct Worker {
    std::condition_variable cv;
    std::atomic<bool> claimed{false};
  };

  void wakeAllLocked() {
    for (Worker* w : spinning_) w->claimed.store(true, std::memory_order_release);
    spinning_.clear();
    for (Worker* w : idle_) {
      w->claimed.store(true, std::memory_order_relaxed);
      w->cv.notify_one();
    }
    idle_.clear();
  }

  void run() {
    base::RequestShortSlice(base::kServingSlice);
    Worker me;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return;
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        if (!queue_.empty() || stopped_ || finishing_) continue;
        // Watch for the next job a moment before sleeping.
        me.claimed.store(false, std::memory_order_relaxed);
        spinning_.push_back(&me);
        lock.unlock();
        watch(me);
        lock.lock();
        if (me.claimed.load(std::memory_order_relaxed)) continue;
        std::erase(spinning_, &me);
        if (!queue_.empty()) continue;
      }
      if (finishing_) return;
      me.claimed.store(false, std::memory_order_relaxed);
      idle_.push_back(&me);
      me.cv.wait(lock, [&] { return me.claimed.load(std::memory_order_relaxed); });
    }
  }
  // Waits for `me` to be claimed, up to the spin time. The clock is read
  // only now and then: the loop should cost little beside the wait.
  static void watch(const Worker& me) {
    auto until = Clock::now() + kWatchTime;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (me.claimed.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      if (Clock::now() >= until) return;
    }
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::deque<Job> queue_;
  // Workers watching for a job, and sleeping ones, the latest last.
  std::vector<Worker*> spinning_;
  std::vector<Worker*> idle_;
  bool stopped_ = false;
  bool finishing_ = false;
  std::vector<std::thread> threads_;
};

// Each I/O thread paces the answers it writes.
thread_local AnswerPacing pacing;

int64_t involuntarySwitches() {
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) return -1;
  return ru.ru_nivcsw;
}

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerSettings settings);
  ~Impl();

  domain::Result<> Listen();
  uint16_t Port() const { return port_.load(); }
  domain::Result<> Serve();
  domain::Result<> Shutdown(const domain::Context& ctx);

 private:
  class Connection;

  // The settings turned into what the connections check.
  struct Limits {
    std::optional<Clock::duration> header;  // ReadHeaderTimeout, else ReadTimeout
    std::optional<Clock::duration> read;
    std::optional<Clock::duration> write;
    std::optional<Clock::duration> idle;  // IdleTimeout, else ReadTimeout
    uint32_t header_bytes;
    uint64_t body_bytes;
  };

  domain::Result<> listenLocked();
  void startThreadsLocked();
  void stopThreads();
  void doAccept();
  void onAccept(const error_code& ec, tcp::socket socket);
  // Moves an accepted socket onto I/O thread `thread`'s context; false (the
  // connection dropped) when the descriptor cannot be handed over.
  bool handOver(tcp::socket& socket, size_t thread);
  void finishAccept(std::optional<domain::Error> err);
  void closeAcceptor();
  void unregister(uint64_t id);
  // Has every connection close itself if idle; returns once they have looked
  // (or after a short bound).
  void closeIdleConnections();
  void closeAllConnections();

  const ServerSettings settings_;
  const Limits limits_;
  const int io_thread_count_;
  const int worker_thread_count_;
  std::atomic<bool> closing_{false};
  std::atomic<uint16_t> port_{0};

  // How the accept loop ended. Serve waits on it through its own reference,
  // so that it never touches the server after waking.
  struct AcceptEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<domain::Error> err;
  };

  // Guards the serving state below.
  std::mutex state_mu_;
  bool serving_ = false;
  bool threads_started_ = false;
  bool threads_stopped_ = false;
  const std::shared_ptr<AcceptEnd> accept_end_ = std::make_shared<AcceptEnd>();

  // One drain at a time.
  std::mutex shutdown_mu_;

  // Live connections, until each is closed with no handler running.
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  struct LiveConnection {
    std::weak_ptr<Connection> conn;
    ThreadSteering::Ticket ticket;
  };
  std::unordered_map<uint64_t, LiveConnection> conns_;
  // Which I/O thread each accepted connection goes to.
  ThreadSteering steering_;
  uint64_t next_id_ = 1;
  int close_pending_ = 0;

  // One io_context per I/O thread, each run by that thread alone: a
  // connection lives on one of them for good, so its completions wake only
  // its own thread and need no strand. The first also runs the accept loop,
  // which accepts onto it and hands each connection to the context steering_
  // picks before the connection starts. The first context goes first when
  // they are destroyed.
  class IoPool {
   public:
    explicit IoPool(int n);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    asio::io_context& at(size_t i) { return *contexts_[i]; }
    size_t size() const { return contexts_.size(); }

   private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
  };

  // Declared after everything a connection touches from its destructor: the
  // io_contexts and the worker pool destroy the connections they still hold.
  IoPool io_;
  tcp::acceptor acceptor_;
  tcp protocol_ = tcp::v4();  // the acceptor's, and so every accepted socket's
  asio::steady_timer accept_timer_;
  Clock::duration accept_backoff_{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<WorkerPool> workers_;
  // The workers of the requests settings_.BoundedWhen picks, when there are
  // any.
  std::optional<WorkerPool> bounded_;
  std::vector<std::thread> io_threads_;
};

Server::Impl::IoPool::IoPool(int n) {
  contexts_.reserve(static_cast<size_t>(n));
  // A hint of one: the context knows a single thread runs it.
  for (int i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

Server::Impl::IoPool::~IoPool() {
  for (auto& c : contexts_) c.reset();
}

// One client connection. All its I/O and state changes run on the thread of
// its io_context; the handler runs on the worker pool, reading only the
// request and writing only the response, and hands back to that thread.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& srv, tcp::socket socket, uint64_t id)
      : srv_(srv),
        id_(id),
        socket_(std::move(socket)),
        ex_(socket_.get_executor()),
        timer_(ex_),
        accepted_at_(Clock::now()),
        buffer_(maxBuffered(srv.limits_.header_bytes)) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = formatRemote(ep);
  }
  ~Connection() { srv_.unregister(id_); }

  const asio::any_io_executor& executor() const { return ex_; }

  void start() {
    // Writes are tried at once and must not wait on a full socket.
    error_code ec;
    socket_.non_blocking(true, ec);
    awaitRequest(true);
  }

  void closeIfIdle() {
    if (closed_) return;
    if (phase_ == Phase::kIdle ||
        (phase_ == Phase::kNew && Clock::now() - accepted_at_ >= kNewConnectionGrace)) {
      close();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    cancel_ctx_.Cancel();
    ++timer_gen_;
    timer_pending_ = false;
    timer_.cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // A handler still running keeps the request in flight.
    if (!handler_running_) srv_.unregister(id_);
  }

 private:
  enum class Phase {
    kNew,       // accepted, no byte of the first request yet
    kIdle,      // kept alive, waiting for the next request
    kReading,   // reading a request's header or body
    kHandling,  // the handler runs
    kWriting,   // sending the response or an error answer
    kClosing,   // response sent; waiting for the client's end of stream
    kClosed,
  };

  void awaitRequest(bool first) {
    if (closed_) return;
    if (!first && srv_.closing_.load()) {
      close();
      return;
    }
    if (buffer_.size() > 0) {
      beginRequest(Clock::now());
      return;
    }
    phase_ = first ? Phase::kNew : Phase::kIdle;
    arm(first ? headerDeadline(accepted_at_) : after(Clock::now(), srv_.limits_.idle));
    if (!reading_) startRead();
  }

  // One read of whatever the client sends; what it means depends on the
  // phase when it completes.
  void startRead() {
    // The parser never waits for more than the buffer may hold (see
    // refuseOverlong); were it to, the connection ends rather than grow.
    const size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    if (room == 0) {
      close();
      return;
    }
    reading_ = true;
    socket_.AsyncReadSome(buffer_.prepare(room),
                          beast::bind_front_handler(&Connection::onRead, shared_from_this()));
  }

  // The most the read buffer holds: what the parser may wait on whole (a
  // header of the limit, or the last chunk's line and its line breaks and a
  // trailer of the limit), and one read.
  static size_t maxBuffered(uint32_t header_bytes) {
    return size_t{header_bytes} + kMaxChunkLineBytes + 4 + kReadChunk;
  }

  void onRead(error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (!ec) buffer_.commit(n);
    switch (phase_) {
      case Phase::kNew:
      case Phase::kIdle:
        if (ec) {
          close();
          return;
        }
        beginRequest(phase_ == Phase::kNew ? accepted_at_ : Clock::now());
        return;
      case Phase::kHandling:
      case Phase::kWriting:
        // The read that watches for the client going away while its request
        // is served. Bytes are the next request; they wait in the buffer.
        if (ec) {
          peer_gone_ = true;
          cancel_ctx_.Cancel();
        }
        return;
      case Phase::kClosing:
        if (ec) {
          close();
          return;
        }
        // What a closing connection reads is dropped; the room a large
        // request needed goes back before the next read.
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeepReadBufferBytes) buffer_.shrink_to_fit();
        startRead();
        return;
      case Phase::kReading:
        onReadWhileParsing(ec);
        return;
      case Phase::kClosed:
        return;
    }
  }

  Deadline headerDeadline(Clock::time_point start) const {
    return earliest(after(start, srv_.limits_.header), after(start, srv_.limits_.read));
  }

  void beginRequest(Clock::time_point start) {
    phase_ = Phase::kReading;
    read_deadline_ = after(start, srv_.limits_.read);
    arm(headerDeadline(start));
    resetRequest(req_);
    // Room for the fields of a typical request, so that the list does not
    // regrow field by field.
    req_.header.Reserve(kExpectedFields);
    parser_.emplace(req_, srv_.limits_.header_bytes);
    // The body limit is the server's own decision once the header is known.
    parser_->body_limit(boost::none);
    body_stage_ = false;
    parseBuffered();
  }

  // Feeds the buffered bytes to the parser until the header (or, in the body
  // stage, the whole request) is complete, then goes on with it; otherwise
  // reads more and comes back here from onRead. Bytes already received are
  // parsed in place: an asynchronous read would only post them through the
  // scheduler.
  void parseBuffered() {
    for (;;) {
      if (body_stage_ ? parser_->is_done() : parser_->is_header_done()) {
        finishStage({});
        return;
      }
      if (buffer_.size() == 0) break;
      error_code ec;
      buffer_.consume(parser_->Put(buffer_.data(), ec));
      if (ec == bhttp::error::need_more) {
        if (refuseOverlong()) return;
        break;
      }
      if (ec) {
        finishStage(ec);
        return;
      }
    }
    if (!reading_) startRead();
  }

  // The parser waits for the rest of a part it takes whole: the request
  // line, the header, a chunk's line, the trailer. The header limit bounds
  // the header; this answers a request line whose target, or a chunk line or
  // trailer that has grown past its own bound, without waiting for its end,
  // and tells whether it did. So the read buffer never holds more than the
  // header limit and a chunk line, and one read.
  bool refuseOverlong() {
    const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (!body_stage_) {
      if (parser_->HasStartLine() || pending.size() <= kMaxTargetBytes) return false;
      // The method (a longer one meets the header limit), a blank, then the
      // target so far.
      const auto blank = pending.substr(0, 64).find(' ');
      if (blank == std::string_view::npos) return false;
      const auto target = pending.substr(blank + 1, kMaxTargetBytes + 1);
      if (target.size() <= kMaxTargetBytes ||
          target.find_first_of(" \r\n") != std::string_view::npos) {
        return false;
      }
      replyError(414, "414 Request URI Too Long");
      return true;
    }
    const size_t trailer_bytes = srv_.limits_.header_bytes;
    if (!parser_->BetweenChunks() || pending.size() <= std::min(kMaxChunkLineBytes, trailer_bytes))
      return false;
    // The line break that ends the last chunk's data, then the next line.
    std::string_view line = pending;
    if (line.starts_with("\r\n")) line.remove_prefix(2);
    const auto eol = line.substr(0, kMaxChunkLineBytes + 2).find("\r\n");
    if (eol == std::string_view::npos) {
      // Unfinished; it may end in the first half of its line break.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() <= kMaxChunkLineBytes) return false;
    } else if (line.size() - (eol + 2) <= trailer_bytes) {
      // A complete line here is the last chunk's (the parser takes any
      // other at once): the trailer follows it.
      return false;
    }
    replyError(400, "400 Bad Request");
    return true;
  }

  // A read that ended while a request is being parsed.
  void onReadWhileParsing(error_code ec) {
    if (ec == asio::error::eof) {
      // The client's end of stream: it ends a request only where the
      // message may end there, and is an error otherwise.
      if (!parser_->got_some()) {
        finishStage(bhttp::error::end_of_stream);
        return;
      }
      error_code eof_ec;
      parser_->put_eof(eof_ec);
      finishStage(eof_ec);
      return;
    }
    if (ec) {
      finishStage(ec);
      return;
    }
    parseBuffered();
  }

  void finishStage(error_code ec) {
    if (body_stage_) {
      onBody(ec, 0);
    } else {
      onHeader(ec, 0);
    }
  }

  void onHeader(error_code ec, size_t /*bytes*/) {
    if (closed_) return;
    if (ec) {
      onReadError(ec);
      return;
    }
    // The parser has filled in the method, target, version and header fields.
    auto& parser = *parser_;
    // The parser takes HTTP/1.0 and HTTP/1.1 only.
    const int version = req_.version;
    if (parser.Hosts() > 1) {
      replyError(400, "400 Bad Request: too many Host headers");
      return;
    }
    if (version >= 11 && parser.Hosts() == 0) {
      replyError(400, "400 Bad Request: missing required Host header");
      return;
    }
    // Only plain "chunked" frames a request body; under any other coding the
    // body's end is unknown and the connection could be misread.
    if (const int te = parser.TransferEncodings(); te > 0) {
      if (te != 1 || !parser.chunked() ||
          !equalFold(trimSpace(parser.TransferEncoding()), "chunked")) {
        replyError(501, "Unsupported transfer encoding");
        return;
      }
    }
    const std::string_view method = req_.method;
    auto parts = splitTarget(req_.target, method);
    if (!parts) {
      replyError(400, "400 Bad Request");
      return;
    }
    // Decoded into the request's own string, which keeps its room from the
    // connection's last request.
    if (!httpx::UnescapePath(parts->first, req_.path)) {
      replyError(400, "400 Bad Request");
      return;
    }

    req_.raw_path.assign(parts->first);
    req_.raw_query.assign(parts->second);
    req_.remote_addr.assign(remote_addr_);
    keep_alive_req_ = parser.KeepAlive();
    head_ = req_.method == "HEAD";
    write_deadline_ = after(Clock::now(), srv_.limits_.write);

    if (parser_->is_done()) {
      dispatch(std::make_unique<httpx::MemoryBody>(std::string()));
      return;
    }
    if (auto len = parser_->content_length(); len && *len > srv_.limits_.body_bytes) {
      // Announced as too long: nothing of it is read.
      body_overflow_ = true;
      dispatch(std::make_unique<OversizedBody>(std::string()));
      return;
    }
    if (parser_->chunked()) parser_->body_limit(srv_.limits_.body_bytes);
    arm(earliest(read_deadline_, write_deadline_));
    if (!hasToken(parser.Expect(), "100-continue") || version < 11) {
      readBody();
      return;
    }
    phase_ = Phase::kWriting;
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code wec, size_t) {
                        if (self->closed_) return;
                        if (wec) {
                          self->close();
                          return;
                        }
                        self->phase_ = Phase::kReading;
                        self->readBody();
                      });
  }

  void readBody() {
    body_stage_ = true;
    // Past the header the parser may take the body in one go.
    parser_->eager(true);
    parseBuffered();
  }

  void onBody(error_code ec, size_t /*bytes*/) {
    if (closed_) return;
    if (ec == bhttp::error::body_limit) {
      body_overflow_ = true;
      dispatch(std::make_unique<OversizedBody>(std::move(parser_->Body())));
      return;
    }
    if (ec) {
      onReadError(ec);
      return;
    }
    dispatch(std::make_unique<httpx::MemoryBody>(std::move(parser_->Body())));
  }

  void onReadError(const error_code& ec) {
    if (parser_ && parser_->TargetTooLong()) {
      replyError(414, "414 Request URI Too Long");
      return;
    }
    if (ec == bhttp::error::header_limit) {
      replyError(431, "431 Request Header Fields Too Large");
      return;
    }
    if (isConnectionGone(ec)) {
      close();
      return;
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      replyError(400, "400 Bad Request");
      return;
    }
    close();
  }

  // The server's own plain-text answer to a request it cannot serve; the
  // connection closes after it.
  void replyError(int status, std::string_view body) {
    phase_ = Phase::kWriting;
    // The refused request is not needed for the answer: its room goes back
    // before the answer is on its way.
    parser_.reset();
    resetRequest(req_);
    releaseRequestRoom(req_);
    raw_.clear();
    raw_.append("HTTP/1.1 ")
        .append(std::to_string(status))
        .append(" ")
        .append(httpx::StatusText(status))
        .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n")
        .append("Content-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n\r\n")
        .append(body);
    asio::async_write(socket_, asio::buffer(raw_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->lingerClose();
                      });
  }

  void dispatch(std::unique_ptr<httpx::BodyReader> body) {
    phase_ = Phase::kHandling;
    parser_.reset();
    // The room a large request needed in the read buffer goes back before a
    // read takes a part of it; what the buffer holds of the next request
    // stays.
    if (!reading_ && buffer_.capacity() > kKeepReadBufferBytes) buffer_.shrink_to_fit();
    arm(write_deadline_);
    req_.body = std::move(body);
    req_.ctx = domain::Context().WithCancel();
    cancel_ctx_ = req_.ctx;
    resp_.reset();
    threw_ = false;
    handler_running_ = true;
    if (srv_.settings_.InlineHandlers ||
        (srv_.settings_.InlineWhen && srv_.settings_.InlineWhen(req_))) {
      // Nothing can happen on this connection until the handler returns, so
      // there is nothing to watch for and nothing to hand back.
      invokeHandler();
      onHandled();
      return;
    }
    // Watch for the client going away while it waits, unless the connection
    // ends after this request anyway or the next request is already here.
    if (keep_alive_req_ && !body_overflow_ && buffer_.size() == 0 && !reading_) startRead();
    WorkerPool& pool =
        srv_.bounded_ && srv_.settings_.BoundedWhen(req_) ? *srv_.bounded_ : *srv_.workers_;
    pool.post([self = shared_from_this()] {
      self->invokeHandler();
      asio::post(self->ex_, [self] { self->onHandled(); });
    });
  }

  // On a worker thread, or on the I/O thread with inline handlers.
  void invokeHandler() {
    try {
      if (srv_.settings_.Handler) {
        srv_.settings_.Handler(resp_, req_);
      } else {
        httpx::NotFound(resp_);
      }
    } catch (const std::exception& e) {
      threw_ = true;
      std::fprintf(stderr, "http: handler failed serving %s: %s\n", remote_addr_.c_str(), e.what());
    } catch (...) {
      threw_ = true;
      std::fprintf(stderr, "http: handler failed serving %s\n", remote_addr_.c_str());
    }
    req_.ctx.Cancel();
  }

  void onHandled() {
    handler_running_ = false;
    if (closed_) {
      // Cut off while the handler ran (write time limit, forced close).
      srv_.unregister(id_);
      return;
    }
    if (threw_) {
      // A half-made answer is worse than none.
      close();
      return;
    }
    phase_ = Phase::kWriting;
    auto& out = resp_.header();
    keep_ = keep_alive_req_ && !body_overflow_ && !peer_gone_ && !srv_.closing_.load() &&
            !hasToken(out.Get("Connection"), "close");
    const int status = resp_.status();
    // 204 and 304 answers carry no body and no length.
    const bool has_body = status != 204 && status != 304;
    raw_.clear();
    appendResponseHead(raw_, status, out, keep_, req_.version == 10,
                       has_body ? std::optional<size_t>(resp_.body().size()) : std::nullopt);
    const std::string_view body = has_body && !head_ ? resp_.body() : std::string_view();
    bool at_pass_end = false;
    switch (srv_.settings_.AnswerWrites) {
      case ServerSettings::WriteTiming::kAdaptive:
        at_pass_end = pacing.Next(involuntarySwitches);
        break;
      case ServerSettings::WriteTiming::kAtOnce:
        break;
      case ServerSettings::WriteTiming::kEndOfPass:
        at_pass_end = true;
        break;
    }
    if (at_pass_end) {
      // Behind what this pass still has to do.
      asio::post(ex_, [self = shared_from_this(), body] {
        if (!self->closed_) self->send({asio::buffer(self->raw_), asio::buffer(body)});
      });
      return;
    }
    send({asio::buffer(raw_), asio::buffer(body)});
  }

  // Writes what the socket takes at once (a response nearly always fits the
  // socket's buffer); only a remainder waits for the socket to drain. A write
  // completed here goes straight on to the next request, except after a few
  // in a row: requests a client pipelined would otherwise nest ever deeper
  // on this stack.
  void send(std::array<asio::const_buffer, 2> buffers) {
    error_code ec;
    size_t sent = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec) {
      close();
      return;
    }
    size_t skip = sent;
    for (auto& b : buffers) {
      const size_t k = std::min(skip, b.size());
      b += k;
      skip -= k;
    }
    if (asio::buffer_size(buffers) > 0) {
      asio::async_write(socket_, buffers,
                        beast::bind_front_handler(&Connection::onWritten, shared_from_this()));
      return;
    }
    if (inline_writes_ >= kMaxInlineWrites) {
      asio::post(ex_, beast::bind_front_handler(&Connection::onWritten, shared_from_this(),
                                                error_code{}, sent));
      return;
    }
    ++inline_writes_;
    onWritten({}, sent);
    --inline_writes_;
  }

  void onWritten(error_code ec, size_t /*bytes*/) {
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    // A client that ended its side while the answer was being written sends
    // no further request, and a read started after its end of stream may
    // never complete: the connection would wait for the idle limit.
    if (!keep_ || peer_gone_) {
      lingerClose();
      return;
    }
    resetRequest(req_);
    releaseRequestRoom(req_);
    resp_.reset();
    clearAndRelease(raw_, kKeepStringBytes);
    body_overflow_ = false;
    awaitRequest(false);
  }

  // Ends the sending side, then reads and drops what the client still sends
  // until it closes its side or the linger time passes.
  void lingerClose() {
    phase_ = Phase::kClosing;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    arm(Clock::now() + kLingerTime);
    // Nothing of the request or its answer is needed any more: a connection
    // refused for a huge header must not hold its fields while it lingers.
    parser_.reset();
    resetRequest(req_);
    releaseRequestRoom(req_);
    resp_.reset();
    clearAndRelease(raw_, kKeepStringBytes);
    // A read in flight gives the buffer's room back when it ends (onRead).
    if (!reading_) {
      buffer_.consume(buffer_.size());
      if (buffer_.capacity() > kKeepReadBufferBytes) buffer_.shrink_to_fit();
      startRead();
    }
  }

  // Closes the connection at `deadline` unless re-armed before; no deadline
  // disarms. Every request moves the deadline a few times, mostly later: the
  // timer then keeps its earlier wait and, when that ends, waits again for
  // the rest of the time. Only a deadline earlier than the pending wait
  // resets the timer, which keeps timer-queue and timerfd updates off the
  // path of nearly every request.
  void arm(Deadline deadline) {
    if (closed_) return;
    deadline_ = deadline;
    if (!deadline || (timer_pending_ && timer_at_ <= *deadline)) return;
    waitUntil(*deadline);
  }

  void waitUntil(Clock::time_point at) {
    ++timer_gen_;
    timer_pending_ = true;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), gen = timer_gen_](error_code ec) {
      auto self = weak.lock();
      if (!self || self->timer_gen_ != gen) return;
      self->timer_pending_ = false;
      if (ec || self->closed_ || !self->deadline_) return;
      if (Clock::now() < *self->deadline_) {
        self->waitUntil(*self->deadline_);
        return;
      }
      self->close();
    });
  }

  Impl& srv_;
  const uint64_t id_;
  StreamSocket socket_;
  const asio::any_io_executor ex_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;      // tells the current wait from cancelled ones
  Deadline deadline_;           // when the connection is cut, if ever
  bool timer_pending_ = false;  // a current wait is queued...
  Clock::time_point timer_at_;  // ...ending then, never after deadline_
  const Clock::time_point accepted_at_;
  std::string remote_addr_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::kNew;
  bool closed_ = false;
  bool reading_ = false;
  // Responses sent and followed up on this stack, one within the other.
  int inline_writes_ = 0;

  // The request in progress.
  std::optional<RequestParser> parser_;
  bool body_stage_ = false;  // the header is in; the parser is on the body
  Deadline read_deadline_;
  Deadline write_deadline_;
  httpx::Request req_;
  BufferedResponse resp_;
  domain::Context cancel_ctx_;
  bool keep_alive_req_ = false;
  bool head_ = false;
  bool body_overflow_ = false;
  // The watch read met the client's end of stream or a failure.
  bool peer_gone_ = false;
  bool handler_running_ = false;
  bool threw_ = false;
  bool keep_ = false;
  // The head of the response being sent (the body is sent from resp_), or
  // the server's own error answer.
  std::string raw_;
};

Server::Impl::Impl(ServerSettings settings)
    : settings_(std::move(settings)),
      limits_{
          .header = positive(settings_.ReadHeaderTimeout) ? positive(settings_.ReadHeaderTimeout)
                                                          : positive(settings_.ReadTimeout),
          .read = positive(settings_.ReadTimeout),
          .write = positive(settings_.WriteTimeout),
          .idle = positive(settings_.IdleTimeout) ? positive(settings_.IdleTimeout)
                                                  : positive(settings_.ReadTimeout),
          .header_bytes = static_cast<uint32_t>(std::min<int64_t>(
              settings_.MaxHeaderBytes > 0 ? settings_.MaxHeaderBytes : kDefaultMaxHeaderBytes,
              UINT32_MAX)),
          .body_bytes = static_cast<uint64_t>(settings_.MaxBodyBytes > 0 ? settings_.MaxBodyBytes
                                                                         : kDefaultMaxBodyBytes),
      },
      io_thread_count_(settings_.IOThreads > 0 ? settings_.IOThreads
                                               : defaultIoThreads(usableCpuCount())),
      worker_thread_count_(settings_.WorkerThreads > 0 ? settings_.WorkerThreads
                                                       : std::max(32, 16 * usableCpuCount())),
      steering_(static_cast<size_t>(io_thread_count_)),
      io_(io_thread_count_),
      acceptor_(io_.at(0)),
      accept_timer_(acceptor_.get_executor()) {}

Server::Impl::~Impl() {
  closing_.store(true);
  bool running;
  {
    std::lock_guard lock(state_mu_);
    running = threads_started_ && !threads_stopped_;
    if (!running) {
      error_code ec;
      acceptor_.close(ec);
    }
  }
  if (!running) {
    finishAccept(std::nullopt);
    return;
  }
  asio::post(acceptor_.get_executor(), [this] { closeAcceptor(); });
  closeAllConnections();
  // Handlers still running see their contexts cancelled; queued ones are
  // dropped.
  workers_->stop();
  if (bounded_) bounded_->stop();
  workers_->join();
  if (bounded_) bounded_->join();
  work_.clear();
  for (size_t i = 0; i < io_.size(); ++i) io_.at(i).stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  // The aborted accept may not have run before the stop.
  finishAccept(std::nullopt);
}

domain::Result<> Server::Impl::Listen() {
  std::lock_guard lock(state_mu_);
  return listenLocked();
}

domain::Result<> Server::Impl::listenLocked() {
  if (acceptor_.is_open()) return domain::Ok();
  const std::string& addr = settings_.Addr;
  auto fail = [&](std::string what) { return domain::Fail("listen tcp " + addr + ": " + what); };

  std::string_view a = addr;
  std::string_view host;
  std::string_view port;
  if (a.starts_with('[')) {
    auto end = a.find(']');
    if (end == std::string_view::npos) return fail("address " + addr + ": missing ']' in address");
    host = a.substr(1, end - 1);
    auto rest = a.substr(end + 1);
    if (rest.empty() || rest[0] != ':')
      return fail("address " + addr + ": missing port in address");
    port = rest.substr(1);
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("address " + addr + ": missing port in address");
    }
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail("address " + addr + ": too many colons in address");
    }
    port = a.substr(colon + 1);
  }
  unsigned port_num = 0;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    if (ec != std::errc() || p != port.data() + port.size() || port_num > 65535) {
      return fail("lookup tcp/" + std::string(port) + ": unknown port");
    }
  }

  error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  if (host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 clients as well, or
    // plain IPv4 where the host has no IPv6.
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_num));
    dual_stack = true;
    acceptor_.open(tcp::v6(), ec);
    if (ec) {
      ec.clear();
      dual_stack = false;
      ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_num));
    } else {
      acceptor_.close(ec);
    }
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port_num));
  } else {
    tcp::resolver resolver(io_.at(0));
    auto results = resolver.resolve(host, std::to_string(port_num),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return fail("lookup " + std::string(host) + ": " +
                  (ec ? lowerFirst(ec.message()) : std::string("no such host")));
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }

  acceptor_.open(ep.protocol(), ec);
  protocol_ = ep.protocol();
  if (ec) return fail("socket: " + lowerFirst(ec.message()));
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return fail("bind: " + lowerFirst(ec.message()));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return fail("listen: " + lowerFirst(ec.message()));
  }
  port_.store(acceptor_.local_endpoint(ec).port());
  return domain::Ok();
}

domain::Result<> Server::Impl::Serve() {
  std::shared_ptr<AcceptEnd> end;
  {
    std::lock_guard lock(state_mu_);
    if (closing_.load()) return serverClosed();
    if (serving_) return domain::Fail("http: server is already serving");
    if (auto r = listenLocked(); !r) return r;
    serving_ = true;
    end = accept_end_;
    startThreadsLocked();
    asio::post(acceptor_.get_executor(), [this] { doAccept(); });
  }
  std::unique_lock lock(end->mu);
  end->cv.wait(lock, [&] { return end->done; });
  if (end->err) return domain::Fail(*end->err);
  return serverClosed();
}

void Server::Impl::startThreadsLocked() {
  threads_started_ = true;
  workers_.emplace(static_cast<size_t>(worker_thread_count_));
  if (settings_.BoundedWhen && settings_.BoundedWorkers > 0) {
    bounded_.emplace(static_cast<size_t>(settings_.BoundedWorkers));
  }
  work_.reserve(io_.size());
  io_threads_.reserve(io_.size());
  for (size_t i = 0; i < io_.size(); ++i) {
    work_.emplace_back(io_.at(i).get_executor());
    io_threads_.emplace_back([&ioc = io_.at(i)] {
      base::RequestShortSlice(base::kServingSlice);
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: i/o failure: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "http: i/o failure\n");
        }
      }
    });
  }
}

void Server::Impl::stopThreads() {
  {
    std::lock_guard lock(state_mu_);
    if (!threads_started_ || threads_stopped_) return;
    threads_stopped_ = true;
  }
  work_.clear();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  workers_->join();
  if (bounded_) bounded_->join();
}

void Server::Impl::doAccept() {
  acceptor_.async_accept(
      [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
    finishAccept(std::nullopt);
    return;
  }
  if (ec) {
    if (!isTransientAcceptError(ec)) {
      finishAccept(domain::Error("accept tcp " + settings_.Addr + ": " + lowerFirst(ec.message())));
      return;
    }
    // Out of descriptors or memory for a moment: wait, then accept again.
    accept_backoff_ = accept_backoff_.count() == 0
                          ? Clock::duration(kFirstAcceptBackoff)
                          : std::min<Clock::duration>(accept_backoff_ * 2, kMaxAcceptBackoff);
    accept_timer_.expires_after(accept_backoff_);
    accept_timer_.async_wait([this](error_code wec) {
      if (wec || !acceptor_.is_open()) {
        finishAccept(std::nullopt);
        return;
      }
      doAccept();
    });
    return;
  }
  accept_backoff_ = Clock::duration(0);
  if (!closing_.load()) {
    int cpu = -1;
    socklen_t len = sizeof cpu;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0)
      cpu = -1;
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(conn_mu_);
      auto ticket = steering_.Assign(cpu, Clock::now());
      if (ticket.thread != 0 && !handOver(socket, ticket.thread)) {
        steering_.Release(ticket, Clock::now());
        doAccept();
        return;
      }
      uint64_t id = next_id_++;
      conn = std::make_shared<Connection>(*this, std::move(socket), id);
      conns_.emplace(id, LiveConnection{conn, ticket});
    }
    asio::post(conn->executor(), [conn] { conn->start(); });
  }
  doAccept();
}

bool Server::Impl::handOver(tcp::socket& socket, size_t thread) {
  // Accepted on the first thread's context.
  error_code ec;
  const int fd = socket.release(ec);
  if (ec) return false;
  socket = tcp::socket(io_.at(thread));
  socket.assign(protocol_, fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

void Server::Impl::finishAccept(std::optional<domain::Error> err) {
  std::lock_guard lock(accept_end_->mu);
  if (accept_end_->done) return;
  accept_end_->done = true;
  accept_end_->err = std::move(err);
  accept_end_->cv.notify_all();
}

void Server::Impl::closeAcceptor() {
  error_code ec;
  acceptor_.close(ec);
  accept_timer_.cancel();
}

void Server::Impl::unregister(uint64_t id) {
  std::lock_guard lock(conn_mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  steering_.Release(it->second.ticket, Clock::now());
  conns_.erase(it);
  if (conns_.empty()) conn_cv_.notify_all();
}

void Server::Impl::closeIdleConnections() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(conn_mu_);
    for (auto& [id, entry] : conns_) {
      if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
    close_pending_ = static_cast<int>(live.size());
  }
  for (auto& c : live) {
    asio::post(c->executor(), [this, c] {
      c->closeIfIdle();
      std::lock_guard lock(conn_mu_);
      if (--close_pending_ == 0) conn_cv_.notify_all();
    });
  }
  live.clear();
  std::unique_lock lock(conn_mu_);
  conn_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return close_pending_ <= 0; });
}

void Server::Impl::closeAllConnections() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(conn_mu_);
    for (auto& [id, entry] : conns_) {
      if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) asio::post(c->executor(), [c] { c->close(); });
}

domain::Result<> Server::Impl::Shutdown(const domain::Context& ctx) {
  std::lock_guard drain(shutdown_mu_);
  closing_.store(true);
  {
    std::lock_guard lock(state_mu_);
    if (threads_started_ && !threads_stopped_) {
      asio::post(acceptor_.get_executor(), [this] { closeAcceptor(); });
    } else {
      error_code ec;
      acceptor_.close(ec);
      finishAccept(std::nullopt);
    }
  }
  auto interval = Clock::duration(kFirstPollInterval);
  for (;;) {
    closeIdleConnections();
    std::unique_lock lock(conn_mu_);
    if (conns_.empty()) break;
    if (auto err = ctx.Err()) return domain::Fail(*err);
    Deadline wake = Clock::now() + interval;
    wake = earliest(wake, ctx.Deadline());
    conn_cv_.wait_until(lock, *wake, [this] { return conns_.empty(); });
    if (conns_.empty()) break;
    interval = std::min<Clock::duration>(interval * 2, kMaxPollInterval);
  }
  stopThreads();
  return domain::Ok();
}

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Server::~Server() = default;
domain::Result<> Server::Listen() { return impl_->Listen(); }
uint16_t Server::Port() const { return impl_->Port(); }
domain::Result<> Server::Serve() { return impl_->Serve(); }
domain::Result<> Server::Shutdown(const domain::Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace tolvane::http
