#include "internal/platform/httpx/limits.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/text/text.h"

namespace tolvane::platform::httpx {
namespace {

constexpr std::string_view kForwardedFor = "X-Forwarded-For";

// `s` without the blanks and tabs at either end (the optional white space
// around the entries of a header list).
std::string_view trimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Passes on at most `limit` bytes of `inner`. To tell "exactly the limit" from
// "more than the limit" it asks the inner reader for one byte past what is
// left; that byte is never handed on. `tripped`, when given, is set once the
// limit is passed.
class LimitedBody final : public BodyReader {
 public:
  LimitedBody(std::unique_ptr<BodyReader> inner, int64_t limit, std::shared_ptr<bool> tripped)
      : LimitedBody(*inner, limit, std::move(tripped)) {
    owned_ = std::move(inner);
  }
  // Reads `inner`, which must outlive it.
  LimitedBody(BodyReader& inner, int64_t limit, std::shared_ptr<bool> tripped = nullptr)
      : inner_(&inner),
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
    if (tripped_) *tripped_ = true;
    auto left = static_cast<size_t>(remaining_);
    remaining_ = 0;
    if (left == 0) return domain::Fail(*err_);
    return chunk->substr(0, left);
  }

 private:
  std::unique_ptr<BodyReader> owned_;
  BodyReader* inner_;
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

domain::Result<std::string> ReadAllLimited(BodyReader& body, int64_t limit) {
  if (limit <= 0) return ReadAll(body);
  LimitedBody limited(body, limit);
  return ReadAll(limited);
}

void WriteRateLimited(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(429);
  static const std::string kBody = domain::cserrors::ErrorBody(domain::cserrors::kSesRateLimited);
  w.Write(kBody);
}

RateLimiter::RateLimiter(std::chrono::nanoseconds window, int64_t limit, TrustedProxies trusted,
                         const base::Clock& clock)
    : window_(window),
      limit_(limit),
      trusted_(std::move(trusted)),
      clock_(clock),
      keys_(std::make_unique<Keys>()) {}

bool RateLimiter::Allow(std::string_view key) { return admit(key); }

bool RateLimiter::admit(std::string_view key) const {
  Keys::Shard& shard = keys_->For(key);
  bool allowed = false;
  TimePoint now;
  {
    std::lock_guard lock(shard.mu);
    // Read under the shard's lock, so that the admissions of a shard are
    // stamped in order and its key order is the order of last admission.
    now = clock_.Now();
    const TimePoint cutoff = now - window_;
    auto* entry = shard.Find(key);
    if (entry == nullptr) {
      // A key that can never pass leaves nothing to remember.
      if (limit_ < 1) return false;
      entry = shard.TryEmplace(std::string(key)).first;
    }
    auto& admissions = entry->value.admissions;
    admissions.erase(std::remove_if(admissions.begin(), admissions.end(),
                                    [&](TimePoint t) { return t <= cutoff; }),
                     admissions.end());
    allowed = static_cast<int64_t>(admissions.size()) < limit_;
    if (allowed) {
      admissions.push_back(now);
      shard.Touch(entry);
    }
    dropExpired(shard, cutoff, kDropsPerShard);
  }
  // Shards whose own keys went quiet are tidied by the traffic of the others,
  // each thread going round the shards on its own count (a shared counter
  // would be one more cache line every request thread writes). Every so many
  // requests and several keys at a time: another shard's lock and oldest key
  // were last touched by another thread, and each visit costs a transfer of
  // both, however few keys it drops.
  thread_local size_t requests = 0;
  if (++requests % kSweepEvery != 0) return allowed;
  Keys::Shard& other = keys_->At((requests / kSweepEvery) % keys_->ShardCount());
  if (&other != &shard) {
    std::unique_lock lock(other.mu, std::try_to_lock);
    if (lock.owns_lock()) dropExpired(other, now - window_, kDropsPerShard * kSweepEvery);
  }
  return allowed;
}

void RateLimiter::dropExpired(Keys::Shard& shard, TimePoint cutoff, size_t most) {
  for (size_t i = 0; i < most; ++i) {
    auto* oldest = shard.Oldest();
    if (oldest == nullptr) break;
    // The newest admission is the last one: when it has left the window, all
    // have.
    const auto& admissions = oldest->value.admissions;
    if (!admissions.empty() && admissions.back() > cutoff) break;
    shard.Erase(oldest);
  }
}

Handler RateLimiter::WithRateLimit(Handler next) const { return Wrap(std::move(next), nullptr); }

Handler RateLimiter::Wrap(Handler next, KeyFunc key) const {
  return [this, next = std::move(next), key = std::move(key)](ResponseWriter& w, Request& r) {
    if (admit(key ? key(r) : ClientKey(r))) {
      next(w, r);
      return;
    }
    WriteRateLimited(w);
  };
}

size_t RateLimiter::KeyCount() const { return keys_->Size(); }

std::unique_ptr<RateLimiter> NewRateLimiter(std::chrono::nanoseconds window, int64_t limit,
                                            TrustedProxies trusted, const base::Clock& clock) {
  return std::make_unique<RateLimiter>(window, limit, std::move(trusted), clock);
}

std::string rateLimitKey(const Request& r, const TrustedProxies& trusted) {
  const std::string_view host = PeerHost(r.remote_addr);
  // Only a proxy of ours is believed about whom it forwards for; anyone else
  // could pick a fresh key per request.
  if (!trusted.Contains(host)) return std::string(host);
  // Each proxy appends the address it received the request from, so the list
  // is trustworthy only from the right: the first entry there that is not one
  // of our proxies is the client as our outermost proxy saw it. What stands
  // further left came from the client itself and could be anything.
  std::string_view leftmost;
  const auto& fields = r.header.All();
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    if (!domain::text::EqualFoldASCII(field->first, kForwardedFor)) continue;
    std::string_view list = field->second;
    while (!list.empty()) {
      const size_t comma = list.rfind(',');
      const std::string_view entry =
          trimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      if (entry.empty()) continue;
      if (!trusted.Contains(entry)) return std::string(entry);
      leftmost = entry;
    }
  }
  // Every hop is one of ours: the request began inside, at the first of them.
  if (!leftmost.empty()) return std::string(leftmost);
  return std::string(host);
}

}  // namespace tolvane::platform::httpx
