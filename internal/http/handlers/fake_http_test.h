// Test support for the handler and router tests: a response writer that
// records what a handler sent and a request built in memory, without sockets.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/context.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::testing {

// Records the status, the body and the headers as they stood when the status
// went out (later header changes would not reach a client).
class RecordingWriter final : public platform::httpx::ResponseWriter {
 public:
  // platform::httpx::ResponseWriter
  platform::httpx::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_headers_ = headers_;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  std::string_view header(std::string_view name) const { return sent_headers_.Get(name); }

 private:
  platform::httpx::Headers headers_;
  platform::httpx::Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

// A request for `path` (already decoded, no query) with `body`.
inline platform::httpx::Request newRequest(std::string method, std::string path,
                                           std::string body = "",
                                           std::string remote_addr = "10.0.0.7:51234") {
  platform::httpx::Request r;
  r.method = std::move(method);
  r.target = path;
  r.raw_path = path;
  r.path = std::move(path);
  r.remote_addr = std::move(remote_addr);
  r.body = std::make_unique<platform::httpx::MemoryBody>(std::move(body));
  return r;
}

}  // namespace tolvane::http::testing
