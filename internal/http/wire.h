// The HTTP/1.1 wire format of the server, without sockets: RequestReader
// turns the bytes a client sends into requests (or into the refusal the
// server answers instead), and the answer functions turn a handler's response
// into the bytes sent back. A connection feeds the reader what it reads and
// writes what these functions make; a test or a fuzzer can drive them with
// bytes alone.
//
// What the reader refuses, and how: a malformed request, a second Host
// field, a missing Host in HTTP/1.1, a chunk line over 4 KiB and a trailer
// past the header limit are answered 400; a target over 8 KiB 414; a header
// past its limit (each field counted with the room its entry takes) 431; a
// transfer coding other than plain chunked 501. Each refusal ends the
// connection. A chunked body's trailer fields are dropped, never seen as
// header fields. A body over the body limit is read up to the limit and
// handed on as what was read followed by the too-large error.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/httpx/http.h"

namespace tolvane::http {

// Longest request target served, as received; a longer one is answered 414.
// It bounds the decoded path and whatever a handler or a redirect builds from
// the target.
inline constexpr size_t kMaxTargetBytes = 8 * 1024;
// Longest line (size and extensions) of a chunk in a chunked body; a longer
// one is answered 400. The line waits whole in the read buffer, and nothing
// but a hostile client needs more than a few bytes for it.
inline constexpr size_t kMaxChunkLineBytes = 4 * 1024;
// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The error of a body read past the body limit.
inline constexpr std::string_view kTooLargeText = "http: request body too large";

// Parses one request straight into the service's request: method, target,
// version and header fields are stored as the parser meets them, without a
// field table of the parser's own, and the body is kept in a string. The few
// fields the server decides on are noted on the way, each as a field table
// would give it: the first occurrence's value, and how many there are.
// Fields of a chunked body's trailer are dropped: what the server and the
// handlers read as the request's fields is its header alone, which is what
// proxies in front of the service check and rewrite. Used by RequestReader.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  // Fields go into `req`, which must outlive the parser. The header, its
  // fields each counted with the room they take, may hold `header_bytes`.
  RequestParser(platform::httpx::Request& req, uint32_t header_bytes);

  int Hosts() const { return hosts_; }
  int TransferEncodings() const { return transfer_encodings_; }
  std::string_view TransferEncoding() const { return transfer_encoding_; }
  std::string_view Expect() const { return expect_ ? std::string_view(*expect_) : ""; }
  // Whether the connection stays open after this request by its version and
  // its first Connection field. An HTTP/1.0 message with a transfer coding
  // ends its connection whatever it asks for: a peer of that version may
  // frame it otherwise.
  bool KeepAlive() const;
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
  size_t Put(boost::asio::const_buffer buffer, error_code& ec) {
    line_start_ = static_cast<const char*>(buffer.data());
    return put(buffer, ec);
  }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view s, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view ext,
                            error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view s,
                            error_code& ec) override;
  void on_finish_impl(error_code& ec) override { ec = {}; }

  platform::httpx::Request& req_;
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

// Reads the requests of one connection, one at a time, from its bytes.
//
// For each request: Start, then Read with what the connection holds (again
// after every kMore, with more), and End once the client has ended its side.
// Read reports kHeader when the header is in and valid; when the request is
// not Complete() then, the next Read calls go on with the body (after the
// interim answer, when ExpectsContinue()). Once the request is in (kRequest,
// or kHeader and Complete()), TakeBody hands its body over. Not thread-safe.
class RequestReader {
 public:
  enum class Step {
    kMore,     // the bytes end inside the request: read more, Read again
    kHeader,   // the header is in; the request's fields are filled in
    kRequest,  // the body is in too
    kRefuse,   // the request is refused: send Refusal(), then close
    kClose,    // nothing to answer (the client went away): close
  };
  struct Refusal {
    int status = 0;
    std::string_view body;
  };

  // `header_bytes`: the header limit, each field counted with the room its
  // entry takes; `body_bytes`: the most body bytes read.
  RequestReader(uint32_t header_bytes, uint64_t body_bytes)
      : header_bytes_(header_bytes), body_bytes_(body_bytes) {}

  // The most bytes a connection ever needs to hold for Read, which waits for
  // no part larger than this to be whole: a header of the limit, or the last
  // chunk's line, its line breaks and a trailer of the limit.
  static size_t MostPending(uint32_t header_bytes) {
    return size_t{header_bytes} + kMaxChunkLineBytes + 4;
  }

  // Begins a request: empties `req` (keeping its room) and reads into it;
  // `req` must outlive the reading.
  void Start(platform::httpx::Request& req);
  // Parses from the front of `in` what it can, and sets `used` to the bytes
  // taken (the caller drops them; the rest must be offered again, followed
  // by what comes next).
  Step Read(std::string_view in, size_t& used);
  // The client's end of stream, after everything given to Read.
  Step End();
  // Drops the parser and what it holds; Start begins anew.
  void Stop() { parser_.reset(); }

  // After kHeader.
  // Whether the request is in without more bytes: no body, or a body
  // announced as longer than the limit, which is not read.
  bool Complete() const { return complete_; }
  // Whether the client waits for the interim answer kContinue before it
  // sends the body.
  bool ExpectsContinue() const { return expects_continue_; }
  // Whether the connection may stay open after this request, by its version
  // and its Connection field.
  bool KeepAlive() const { return keep_alive_; }

  // Once the request is in: whether its body passed the body limit (the
  // connection must close after the answer), and the body itself.
  bool Overflow() const { return overflow_; }
  std::unique_ptr<platform::httpx::BodyReader> TakeBody() { return std::move(body_); }

  // After kRefuse.
  Refusal Refused() const { return refusal_; }

 private:
  using error_code = boost::system::error_code;

  // After kHeader, the parser goes on with the body.
  void enterBodyStage();
  Step finish(const error_code& ec);
  Step onHeader(const error_code& ec);
  Step onBody(const error_code& ec);
  Step onReadError(const error_code& ec);
  Step refuse(int status, std::string_view body) {
    refusal_ = {status, body};
    return Step::kRefuse;
  }
  bool refuseOverlong(std::string_view pending);

  const uint32_t header_bytes_;
  const uint64_t body_bytes_;
  platform::httpx::Request* req_ = nullptr;
  std::optional<RequestParser> parser_;
  bool body_stage_ = false;  // the header is in; the parser is on the body
  bool header_reported_ = false;
  bool complete_ = false;
  bool expects_continue_ = false;
  bool keep_alive_ = false;
  bool overflow_ = false;
  std::unique_ptr<platform::httpx::BodyReader> body_;
  Refusal refusal_;
};

// Empties a connection's request for the next one. The strings and the field
// list keep the room they have, which the next request nearly always reuses.
void ResetRequest(platform::httpx::Request& r);
// Gives back the room a large request left in a connection's request, which
// ResetRequest has emptied.
void ReleaseRequestRoom(platform::httpx::Request& r);
// Empties `s` and, when it has grown past `keep` bytes, gives back its room.
void ClearAndRelease(std::string& s, size_t keep);
// Room a connection keeps for its answer's head between requests.
inline constexpr size_t kKeepStringBytes = 1024;

// A response the handler fills; the server sends it when the handler returns.
class BufferedResponse final : public platform::httpx::ResponseWriter {
 public:
  // platform::httpx::ResponseWriter
  platform::httpx::Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // Empties the response for the next one; a large answer's room goes back.
  void Reset();
  int Status() const { return status_ == 0 ? 200 : status_; }
  const platform::httpx::Headers& Fields() const { return header_; }
  const std::string& Body() const { return body_; }

 private:
  platform::httpx::Headers header_;
  int status_ = 0;
  std::string body_;
};

// The body of a request that passed the body limit: the bytes that were read,
// then the too-large error on every further read.
class OversizedBody final : public platform::httpx::BodyReader {
 public:
  explicit OversizedBody(std::string read) : data_(std::move(read)) {}

  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Whether the handler's answer asks to end the connection after it.
bool AnswerCloses(const BufferedResponse& r);
// Appends the status line and header of `r` to `out`, up to and including the
// blank line, and returns the body to send after it (none for HEAD, 204 and
// 304). `keep`: whether the connection stays open; `version`: the request's.
// The handler's fields keep their order, except that fields of one name go
// out together where the first of them stood; then come Date (unless the
// handler set one), Connection when it is not the version's default, and the
// body's length (except for 204 and 304). The returned view points into `r`.
std::string_view AppendAnswer(std::string& out, const BufferedResponse& r, bool keep, int version,
                              bool head);
// Appends the server's own plain-text answer to a request it refuses, which
// closes the connection, with X-Request-ID `request_id` unless it is empty.
void AppendRefusal(std::string& out, int status, std::string_view body,
                   std::string_view request_id = {});

}  // namespace tolvane::http
