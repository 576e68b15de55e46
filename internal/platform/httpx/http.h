// The service's HTTP vocabulary, independent of the server that speaks the
// wire protocol: a request with a pull-style body, a buffered response writer
// and the handler type that the router, the middleware and the handlers share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/result.h"

namespace tolvane::platform::httpx {

// Header fields: names compare without regard to ASCII case; a name may occur
// more than once; insertion order is kept.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  // Makes room for `n` fields in all, so that adding them does not regrow.
  void Reserve(size_t n) { fields_.reserve(n); }
  // Drops every field and keeps the room they took, for reuse.
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body, read front to back in chunks.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Returns the next chunk of at most `max_bytes` bytes (valid until the next
  // call), an empty view at the end of the body, or the reading error (code
  // kTooLarge when a size limit was passed).
  virtual domain::Result<std::string_view> Next(size_t max_bytes) = 0;
};

// A body held in memory (owned, or a view into storage that outlives it).
class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string owned) : owned_(std::move(owned)), data_(owned_) {}
  // The view must outlive the reader.
  static std::unique_ptr<MemoryBody> View(std::string_view data) {
    auto b = std::make_unique<MemoryBody>(std::string());
    b->data_ = data;
    return b;
  }
  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override {
    auto n = std::min(max_bytes, data_.size() - pos_);
    auto chunk = data_.substr(pos_, n);
    pos_ += n;
    return chunk;
  }

 private:
  std::string owned_;
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads what is left of `body`; fails with the body's own error.
domain::Result<std::string> ReadAll(BodyReader& body);

class ResponseWriter;
struct Request;

// Lets a handler finish its request later without holding the thread it
// runs on, while it waits for an answer from the network.
class Suspender {
 public:
  // The rest of a suspended request's handling, over its writer and request.
  using Rest = std::move_only_function<void(ResponseWriter&, Request&)>;
  // Takes the rest; call exactly once, from any thread.
  using Resume = std::move_only_function<void(Rest)>;

  virtual ~Suspender() = default;
  // Suspends the request: when the handler returns, the server neither
  // answers it nor frees it, but waits for the returned function to be
  // called. It then runs the rest where it runs handlers (on the I/O thread
  // or a worker, as for the handler), over the same writer and request, and
  // answers once the rest returns. Call at most once, from within the
  // handler; the rest cannot suspend again. A resume that never comes keeps
  // the request until a time limit cuts its connection.
  virtual Resume Suspend() = 0;
};

struct Request {
  std::string method;     // as sent, case-sensitive
  std::string target;     // the request-target as sent
  std::string path;       // the decoded path of the target
  std::string raw_path;   // the path of the target before decoding
  std::string raw_query;  // the query of the target, without "?"
  int version = 11;       // 10 or 11
  Headers header;
  std::string remote_addr;           // peer address: "10.0.0.7:80", "[::1]:8080"
  std::unique_ptr<BodyReader> body;  // never null
  domain::Context ctx;               // ends when the client goes away
  // Set by the router's outermost layer: the request's id (answered as
  // X-Request-ID) and the index of the route that took it in the router's
  // table (-1: none); and by a guard that refuses the request, the error
  // code it answered with, for the refusal's count and log line.
  std::string request_id;
  int route = -1;
  std::string_view refusal;
  // Null where the handler must answer before it returns (no server, or a
  // request already resumed once).
  Suspender* suspender = nullptr;
};

// The first value of `key` in the URL query `raw_query`, decoded ("+" is a
// blank), or "" when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);
// `s` escaped for a value in a URL query: letters, digits and "-._~" stay,
// every other byte (a blank too) becomes "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);
// The value of the hex digit `c` (either case), or -1 for another byte.
int HexValue(char c);
// Percent-decodes a path; "+" stays. Returns no value for a malformed escape.
std::optional<std::string> UnescapePath(std::string_view raw);
// The same into `out`, which keeps its room (`raw` must not lie in `out`);
// false for a malformed escape, `out` then holding a part of the path.
bool UnescapePath(std::string_view raw, std::string& out);

// Collects the response. The server sends it when the handler returns, with a
// Content-Length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sets status 200 first when none was set.
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The host part of a peer address "host:port": the text before the last ":"
// when that colon stands after the first character, else the whole text.
// "[::1]:8080" gives "[::1]".
std::string_view PeerHost(std::string_view remote_addr);

// The standard reason phrase of an HTTP status code ("Not Found"), or "" for
// a code without one.
std::string_view StatusText(int code);

// The standard plain-text answers of the server.
void NotFound(ResponseWriter& w);  // 404 "404 page not found\n"
// 301 to `location` (already escaped), with the short HTML body for GET/HEAD.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace tolvane::platform::httpx
