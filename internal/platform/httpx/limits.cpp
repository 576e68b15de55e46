#include "internal/platform/httpx/limits.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace tolvane::platform::httpx {
namespace {

// Passes on at most `limit` bytes of `inner`. To tell "exactly the limit" from
// "more than the limit" it asks the inner reader for one byte past what is
// left; that byte is never handed on.
class LimitedBody final : public BodyReader {
 public:
  LimitedBody(std::unique_ptr<BodyReader> inner, int64_t limit, std::shared_ptr<bool> tripped)
      : inner_(std::move(inner)),
        remaining_(static_cast<uint64_t>(std::max<int64_t>(limit, 0))),
        tripped_(std::move(tripped)) {}

  // platform::httpx::BodyReader
  domain::Result<std::string_view> Next(size_t max_bytes) override {
    if (err_) return domain::Fail(*err_);
    if (max_bytes == 0) return std::string_view();
    size_t want = max_bytes;
    if (remaining_ < want) want = static_cast<size_t>(remaining_) + 1;
    auto chunk = inner_->Next(want);
    if (!chunk) {
      err_ = chunk.error();
      return chunk;
    }
    if (chunk->size() <= remaining_) {
      remaining_ -= chunk->size();
      return chunk;
    }
    // The body holds more than the limit: hand on what is left of it (if
    // anything) and fail every read from here on.
    err_ = domain::Error("http: request body too large", domain::ErrorCode::kTooLarge);
    *tripped_ = true;
    auto left = static_cast<size_t>(remaining_);
    remaining_ = 0;
    if (left == 0) return domain::Fail(*err_);
    return chunk->substr(0, left);
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  uint64_t remaining_;
  std::shared_ptr<bool> tripped_;
  std::optional<domain::Error> err_;
};

}  // namespace

Handler WithBodyLimit(Handler next, int64_t limit) {
  return [next = std::move(next), limit](ResponseWriter& w, Request& r) {
    auto tripped = std::make_shared<bool>(false);
    auto inner = std::move(r.body);
    if (!inner) inner = std::make_unique<MemoryBody>(std::string());
    r.body = std::make_unique<LimitedBody>(std::move(inner), limit, tripped);
    next(w, r);
    // A sender that passed the limit may still be sending the rest of its
    // body: the connection is not kept for another request.
    if (*tripped) w.Header().Set("Connection", "close");
  };
}

}  // namespace tolvane::platform::httpx
