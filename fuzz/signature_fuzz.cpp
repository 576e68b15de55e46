// Fuzz target for the webhook signature check. The input is a request in a
// plain form:
//
//   METHOD
//   Name: value        (any number of header lines, names and values as given)
//                      (an empty line)
//   body bytes
//
// In header values "@sign" stands for the correct signature of the request
// under the current key, "@SIGN" for it in upper case and "@old" for it under
// the previous key, so that inputs can reach the passing side; "@fail" in the
// body makes the body fail to read at that point. The request goes through
// WebhookSecurity::Wrap with a fixed clock, and the outcome is held against a
// verdict worked out here independently:
// - a POST reaches the next handler exactly when it carries a timestamp within
//   the skew window and a signature that computeWebhookSignature confirms
//   under one of the keys, and a body within the bound;
// - the next handler then reads the very bytes that were signed; any other
//   method reaches it untouched;
// - a refused POST gets the status and error body of the first check it
//   fails, and leaves exactly one audit event naming that code.
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/instant.h"
#include "internal/domain/result.h"
#include "internal/http/handlers/common.h"
#include "internal/http/handlers/webhook_security.h"
#include "internal/platform/httpx/http.h"
#include "internal/store/memory/audit_store.h"

namespace {

namespace cserrors = tolvane::domain::cserrors;
namespace handlers = tolvane::http::handlers;
namespace httpx = tolvane::platform::httpx;
using tolvane::domain::Instant;

constexpr std::string_view kSecret = "current-key";
constexpr std::string_view kPreviousSecret = "previous-key";
constexpr int64_t kNowSeconds = 1700000000;
constexpr int64_t kMaxSkewSeconds = 300;
constexpr int64_t kMaxBodyBytes = 512;
constexpr std::string_view kPath = "/api/v1/customer-service/webhook";

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "signature_fuzz: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

struct Input {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<size_t> fail_at;  // where the body stops with a read error
};

Input parse(std::string_view s) {
  Input in;
  const auto line = [&]() {
    const auto nl = s.find('\n');
    std::string_view l = s.substr(0, nl);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    return l;
  };
  in.method = std::string(line());
  while (!s.empty()) {
    const std::string_view l = line();
    if (l.empty()) break;
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) {
      in.headers.emplace_back(std::string(l), std::string());
    } else {
      in.headers.emplace_back(std::string(l.substr(0, colon)), std::string(l.substr(colon + 1)));
    }
  }
  in.body = std::string(s);
  if (auto at = in.body.find("@fail"); at != std::string::npos) in.fail_at = at;
  return in;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first value of `name`, or nothing.
std::string_view firstValue(const Input& in, std::string_view name) {
  for (const auto& [n, v] : in.headers) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Puts the real signatures in place of the placeholders.
void sign(Input& in) {
  const std::string ts(handlers::trimSpace(firstValue(in, "X-CS-Timestamp")));
  const std::string current = handlers::computeWebhookSignature(kSecret, ts, in.body);
  const std::string previous = handlers::computeWebhookSignature(kPreviousSecret, ts, in.body);
  require(current.size() == 64 && previous.size() == 64, "signature is not 64 hex digits");
  for (auto& [name, value] : in.headers) {
    replaceAll(value, "@sign", current);
    replaceAll(value, "@SIGN", upper(current));
    replaceAll(value, "@old", previous);
  }
}

// Signed seconds: an optional sign, then digits only, within 64 bits.
std::optional<int64_t> unixSeconds(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(INT64_MAX) + 1)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The code the check must refuse the request with, or none when it must pass.
std::optional<std::string_view> expectedRefusal(const Input& in, int32_t now_nanos) {
  if (in.method != "POST") return std::nullopt;
  const std::string ts(handlers::trimSpace(firstValue(in, "X-CS-Timestamp")));
  const std::string sig(handlers::trimSpace(firstValue(in, "X-CS-Signature")));
  if (ts.empty() || sig.empty()) return cserrors::kAuthMissingSignature;
  const auto seconds = unixSeconds(ts);
  if (!seconds) return cserrors::kAuthInvalidTimestamp;
  const __int128 skew = (static_cast<__int128>(kNowSeconds) - *seconds) * 1'000'000'000 + now_nanos;
  const __int128 window = static_cast<__int128>(kMaxSkewSeconds) * 1'000'000'000;
  if (skew > window || skew < -window) return cserrors::kAuthStaleRequest;
  if (in.fail_at) {
    return *in.fail_at > static_cast<size_t>(kMaxBodyBytes) ? cserrors::kReqBodyTooLarge
                                                            : cserrors::kReqUnreadableBody;
  }
  if (in.body.size() > static_cast<size_t>(kMaxBodyBytes)) return cserrors::kReqBodyTooLarge;
  const std::string received = lower(sig);
  if (received != handlers::computeWebhookSignature(kSecret, ts, in.body) &&
      received != handlers::computeWebhookSignature(kPreviousSecret, ts, in.body)) {
    return cserrors::kAuthInvalidSignature;
  }
  return std::nullopt;
}

int statusOf(std::string_view code) {
  if (code == cserrors::kReqBodyTooLarge) return 413;
  if (code == cserrors::kReqUnreadableBody) return 400;
  return 403;
}

// A body that yields its bytes up to `fail_at`, then fails.
class BrokenBody final : public httpx::BodyReader {
 public:
  BrokenBody(std::string data, size_t fail_at) : data_(std::move(data)), fail_at_(fail_at) {}

  // platform::httpx::BodyReader
  tolvane::domain::Result<std::string_view> Next(size_t max_bytes) override {
    if (pos_ >= fail_at_) return tolvane::domain::Fail("connection reset by peer");
    const size_t n = std::min(max_bytes, fail_at_ - pos_);
    std::string_view chunk(data_.data() + pos_, n);
    pos_ += n;
    return chunk;
  }

 private:
  std::string data_;
  size_t fail_at_;
  size_t pos_ = 0;
};

class Recorder final : public httpx::ResponseWriter {
 public:
  // platform::httpx::ResponseWriter
  httpx::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }

  int status() const { return status_; }
  const httpx::Headers& header() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  httpx::Headers header_;
  int status_ = 0;
  std::string body_;
};

void checkRefusal(std::string_view code, const Recorder& w,
                  const tolvane::store::memory::AuditStore& audits) {
  require(w.status() == statusOf(code), "refused with the wrong status", code);
  require(w.header().Get("Content-Type") == "application/json", "refusal is not JSON");
  boost::json::error_code ec;
  const auto body = boost::json::parse(w.body(), ec);
  require(!ec, "refusal body is not valid JSON", w.body());
  const auto* error = body.is_object() ? body.get_object().if_contains("error") : nullptr;
  const auto* got = error && error->is_object() ? error->get_object().if_contains("code") : nullptr;
  require(got != nullptr && got->is_string() && got->get_string() == code,
          "refused with another code", std::string(code) + " / " + w.body());
  const auto* message = error->get_object().if_contains("message");
  require(message != nullptr && message->is_string() &&
              message->get_string() == cserrors::ErrorMsg(code),
          "refusal message is not the catalogue's", w.body());
  if (code == cserrors::kReqBodyTooLarge) {
    require(w.header().Get("Connection") == "close", "413 keeps the connection");
  }

  const auto events = audits.Events();
  require(events.size() == 1, "a refusal must leave exactly one audit event");
  const auto& e = events.front();
  require(e.Type == tolvane::domain::audit::kTypeWebhookSecurityRejected, "wrong event type");
  const auto* payload_code = e.Payload ? e.Payload->if_contains("error_code") : nullptr;
  require(
      payload_code != nullptr && payload_code->is_string() && payload_code->get_string() == code,
      "the event names another code");
  const auto* path = e.Payload->if_contains("path");
  require(path != nullptr && path->is_string() && path->get_string() == kPath,
          "the event names another path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  sign(in);
  // Half of the inputs see a clock between two seconds, which moves the edges
  // of the window.
  const int32_t nanos = (size % 2 == 0) ? 0 : 500'000'000;
  const auto expected = expectedRefusal(in, nanos);

  tolvane::store::memory::AuditStore audits;
  handlers::WebhookSecurity security;
  security.Secret = std::string(kSecret);
  security.PreviousSecret = std::string(kPreviousSecret);
  security.MaxSkew = std::chrono::seconds(kMaxSkewSeconds);
  security.Audit = &audits;
  security.MaxBodyBytes = kMaxBodyBytes;
  security.now = [nanos] { return Instant::FromUnix(kNowSeconds, nanos); };

  bool reached = false;
  std::string seen_body;
  auto handler = security.Wrap([&](httpx::ResponseWriter& w, httpx::Request& r) {
    reached = true;
    auto body = httpx::ReadAll(*r.body);
    seen_body = body ? *body : "<read error: " + body.error().Text() + ">";
    w.WriteHeader(204);
  });

  httpx::Request r;
  r.method = in.method;
  r.target = std::string(kPath);
  r.path = std::string(kPath);
  r.raw_path = std::string(kPath);
  r.remote_addr = "192.0.2.7:4711";
  for (const auto& [name, value] : in.headers) r.header.Add(name, value);
  if (in.fail_at) {
    r.body = std::make_unique<BrokenBody>(in.body, *in.fail_at);
  } else {
    r.body = std::make_unique<httpx::MemoryBody>(in.body);
  }
  Recorder w;
  handler(w, r);

  if (!expected) {
    require(reached, "a request that must pass was refused", w.body());
    if (!in.fail_at) require(seen_body == in.body, "the next handler read another body");
    require(audits.Events().empty(), "a passing request left an audit event");
    return 0;
  }
  require(!reached, "a request without a valid signature reached the next handler",
          std::string(*expected));
  checkRefusal(*expected, w, audits);
  return 0;
}
