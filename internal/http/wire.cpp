#include "internal/http/wire.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tolvane::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace httpx = platform::httpx;
using error_code = boost::system::error_code;

// Header fields a request is given room for up front.
constexpr size_t kExpectedFields = 16;
// What a header field costs the connection beyond its name and value: its
// entry in the request's field list. It is counted against the header limit,
// so that a block of tiny fields costs as much as it holds.
constexpr size_t kFieldCostBytes = sizeof(std::pair<std::string, std::string>);
// Room a connection's request and answer keep between requests: what common
// ones need, so that they reuse it without reallocating. A large request or
// answer gives back the rest once it is done, so that an idle connection
// holds little.
constexpr size_t kKeepFields = 4 * kExpectedFields;
constexpr size_t kKeepAnswerBytes = 16 * 1024;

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

}  // namespace

RequestParser::RequestParser(httpx::Request& req, uint32_t header_bytes)
    : req_(req), header_bytes_(header_bytes) {
  header_limit(header_bytes);
}

bool RequestParser::KeepAlive() const {
  if (req_.version < 11 && transfer_encodings_ > 0) return false;
  if (!connection_) return req_.version >= 11;
  bhttp::token_list tokens{*connection_};
  return req_.version >= 11 ? !tokens.exists("close") : tokens.exists("keep-alive");
}

void RequestParser::on_request_impl(bhttp::verb /*method*/, beast::string_view method_str,
                                    beast::string_view target, int version, error_code& ec) {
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

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;  // never called for a request parser
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string,
                                  beast::string_view value, error_code& ec) {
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

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code& ec) {
  ec = {};
  // The reader has refused a length above its limit before the body.
  if (content_length) body_.reserve(static_cast<size_t>(*content_length));
}

size_t RequestParser::on_body_impl(beast::string_view s, error_code& ec) {
  ec = {};
  body_.append(s.data(), s.size());
  return s.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view ext,
                                         error_code& ec) {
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

size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, beast::string_view s,
                                         error_code& ec) {
  ec = {};
  body_.append(s.data(), s.size());
  chunk_left_ = remain - s.size();
  line_start_ = s.data() + s.size();
  return s.size();
}

void RequestReader::Start(httpx::Request& req) {
  req_ = &req;
  ResetRequest(req);
  // Room for the fields of a typical request, so that the list does not
  // regrow field by field.
  req.header.Reserve(kExpectedFields);
  parser_.emplace(req, header_bytes_);
  // The body limit is the reader's own decision once the header is known.
  parser_->body_limit(boost::none);
  body_stage_ = false;
  header_reported_ = false;
  complete_ = false;
  expects_continue_ = false;
  keep_alive_ = false;
  overflow_ = false;
  body_.reset();
}

void RequestReader::enterBodyStage() {
  if (!header_reported_ || body_stage_) return;
  body_stage_ = true;
  // Past the header the parser may take the body in one go.
  parser_->eager(true);
}

RequestReader::Step RequestReader::Read(std::string_view in, size_t& used) {
  used = 0;
  enterBodyStage();
  for (;;) {
    if (body_stage_ ? parser_->is_done() : parser_->is_header_done()) return finish({});
    if (used == in.size()) return Step::kMore;
    error_code ec;
    used += parser_->Put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    if (ec == bhttp::error::need_more) {
      return refuseOverlong(in.substr(used)) ? Step::kRefuse : Step::kMore;
    }
    if (ec) return finish(ec);
  }
}

RequestReader::Step RequestReader::End() {
  enterBodyStage();
  // The client's end of stream ends a request only where the message may
  // end there, and is an error otherwise.
  if (!parser_->got_some()) return finish(bhttp::error::end_of_stream);
  error_code ec;
  parser_->put_eof(ec);
  return finish(ec);
}

RequestReader::Step RequestReader::finish(const error_code& ec) {
  return body_stage_ ? onBody(ec) : onHeader(ec);
}

RequestReader::Step RequestReader::onHeader(const error_code& ec) {
  if (ec) return onReadError(ec);
  // The parser has filled in the method, target, version and header fields.
  auto& parser = *parser_;
  httpx::Request& req = *req_;
  // The parser takes HTTP/1.0 and HTTP/1.1 only.
  const int version = req.version;
  if (parser.Hosts() > 1) return refuse(400, "400 Bad Request: too many Host headers");
  if (version >= 11 && parser.Hosts() == 0) {
    return refuse(400, "400 Bad Request: missing required Host header");
  }
  // Only plain "chunked" frames a request body; under any other coding the
  // body's end is unknown and the connection could be misread.
  if (const int te = parser.TransferEncodings(); te > 0) {
    if (te != 1 || !parser.chunked() ||
        !equalFold(trimSpace(parser.TransferEncoding()), "chunked")) {
      return refuse(501, "Unsupported transfer encoding");
    }
  }
  auto parts = splitTarget(req.target, req.method);
  if (!parts) return refuse(400, "400 Bad Request");
  // Decoded into the request's own string, which keeps its room from the
  // connection's last request.
  if (!httpx::UnescapePath(parts->first, req.path)) return refuse(400, "400 Bad Request");
  req.raw_path.assign(parts->first);
  req.raw_query.assign(parts->second);
  keep_alive_ = parser.KeepAlive();
  header_reported_ = true;

  if (parser.is_done()) {
    complete_ = true;
    body_ = std::make_unique<httpx::MemoryBody>(std::string());
    return Step::kHeader;
  }
  if (auto len = parser.content_length(); len && *len > body_bytes_) {
    // Announced as too long: nothing of it is read.
    complete_ = true;
    overflow_ = true;
    body_ = std::make_unique<OversizedBody>(std::string());
    return Step::kHeader;
  }
  if (parser.chunked()) parser.body_limit(body_bytes_);
  expects_continue_ = version >= 11 && hasToken(parser.Expect(), "100-continue");
  return Step::kHeader;
}

RequestReader::Step RequestReader::onBody(const error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    overflow_ = true;
    body_ = std::make_unique<OversizedBody>(std::move(parser_->Body()));
    return Step::kRequest;
  }
  if (ec) return onReadError(ec);
  body_ = std::make_unique<httpx::MemoryBody>(std::move(parser_->Body()));
  return Step::kRequest;
}

RequestReader::Step RequestReader::onReadError(const error_code& ec) {
  if (parser_->TargetTooLong()) return refuse(414, "414 Request URI Too Long");
  if (ec == bhttp::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
  // The client went away: nothing to answer.
  if (ec == bhttp::error::end_of_stream) return Step::kClose;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return refuse(400, "400 Bad Request");
  }
  return Step::kClose;
}

// The parser waits for the rest of a part it takes whole: the request line,
// the header, a chunk's line, the trailer. The header limit bounds the
// header; this answers a request line whose target, or a chunk line or
// trailer that has grown past its own bound, without waiting for its end,
// and tells whether it did. So the bytes a connection holds for the reader
// never pass MostPending().
bool RequestReader::refuseOverlong(std::string_view pending) {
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
    refusal_ = {414, "414 Request URI Too Long"};
    return true;
  }
  const size_t trailer_bytes = header_bytes_;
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
  refusal_ = {400, "400 Bad Request"};
  return true;
}

void ResetRequest(httpx::Request& r) {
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
  r.suspender = nullptr;
}

void ReleaseRequestRoom(httpx::Request& r) {
  for (std::string* s : {&r.method, &r.target, &r.path, &r.raw_path, &r.raw_query}) {
    if (s->capacity() > kKeepStringBytes) s->shrink_to_fit();
  }
  if (r.header.All().capacity() > kKeepFields) r.header = httpx::Headers();
}

void ClearAndRelease(std::string& s, size_t keep) {
  s.clear();
  if (s.capacity() > keep) s.shrink_to_fit();
}

void BufferedResponse::WriteHeader(int status) {
  if (status_ != 0) return;
  // Interim answers are not sent: the status that counts is the final one.
  if (status >= 100 && status <= 199) return;
  // A code that cannot appear on a status line is a handler fault.
  status_ = (status >= 200 && status <= 999) ? status : 500;
}

void BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void BufferedResponse::Reset() {
  header_.Clear();
  if (header_.All().capacity() > kKeepFields) header_ = httpx::Headers();
  status_ = 0;
  ClearAndRelease(body_, kKeepAnswerBytes);
}

domain::Result<std::string_view> OversizedBody::Next(size_t max_bytes) {
  if (pos_ < data_.size() && max_bytes > 0) {
    auto n = std::min(max_bytes, data_.size() - pos_);
    std::string_view chunk(data_.data() + pos_, n);
    pos_ += n;
    return chunk;
  }
  return domain::Fail(std::string(kTooLargeText), domain::ErrorCode::kTooLarge);
}

bool AnswerCloses(const BufferedResponse& r) {
  return hasToken(r.Fields().Get("Connection"), "close");
}

std::string_view AppendAnswer(std::string& out, const BufferedResponse& r, bool keep, int version,
                              bool head) {
  const int status = r.Status();
  // 204 and 304 answers carry no body and no length.
  const bool has_body = status != 204 && status != 304;
  appendResponseHead(out, status, r.Fields(), keep, version == 10,
                     has_body ? std::optional<size_t>(r.Body().size()) : std::nullopt);
  return has_body && !head ? std::string_view(r.Body()) : std::string_view();
}

void AppendRefusal(std::string& out, int status, std::string_view body,
                   std::string_view request_id) {
  out.append("HTTP/1.1 ")
      .append(std::to_string(status))
      .append(" ")
      .append(httpx::StatusText(status))
      .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  if (!request_id.empty()) out.append("X-Request-ID: ").append(request_id).append("\r\n");
  out.append("Content-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n\r\n")
      .append(body);
}

}  // namespace tolvane::http
