// Test support for handler, mux and router tests: a response writer that
// records what a handler sent and a request built in memory, without sockets.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/httpx/http.h"

namespace tolvane::platform::httpx::testing {

// Keeps what a handler wrote, with the buffered writer's rules: the first
// status counts, a write without one means 200. header() reads the fields as
// they stood when the status went out (later changes would not reach a
// client); Header() is the live set, which a test may preset and which shows
// changes made after the status, such as a wrapper's once the handler returns.
class RecordingWriter final : public ResponseWriter {
 public:
  // platform::httpx::ResponseWriter
  Headers& Header() override { return headers_; }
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
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

// A request for `path` (already decoded, no query) with `body`.
inline Request newRequest(std::string method, std::string path, std::string body = "",
                          std::string remote_addr = "10.0.0.7:51234") {
  Request r;
  r.method = std::move(method);
  r.target = path;
  r.raw_path = path;
  r.path = std::move(path);
  r.remote_addr = std::move(remote_addr);
  r.body = std::make_unique<MemoryBody>(std::move(body));
  return r;
}

}  // namespace tolvane::platform::httpx::testing
