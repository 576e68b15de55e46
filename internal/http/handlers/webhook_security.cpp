/*
 * Guards a webhook handler with an HMAC-SHA256 signature over a timestamp and the request body.
 * Wrap returns the handler as it is when no secret is set, and otherwise a closure that runs check
 * on each request. For a POST, check tests the headers, then the age of the timestamp, then reads
 * the body and compares signatures, and calls the next handler only if all of that passes; other
 * methods go straight through. A refusal is audited, answered with a catalogue code and noted on
 * the request.
 */
#include "internal/http/handlers/webhook_security.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "internal/domain/audit/audit.h"
#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/text/text.h"
#include "internal/platform/httpx/limits.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;
namespace json = domain::json;

constexpr std::string_view kDefaultTimestampHeader = "X-CS-Timestamp";
constexpr std::string_view kDefaultSignatureHeader = "X-CS-Signature";
constexpr size_t kDigestBytes = 32;

// A configured name that is blank after trimming counts as unset, so "  " gives the fallback.
std::string headerName(std::string_view configured, std::string_view fallback) {
  const auto name = domain::text::TrimSpace(configured);
  return std::string(name.empty() ? fallback : name);
}

// Seconds since the Unix epoch: an optional "+" or "-", then decimal digits
// and nothing else, within the signed 64-bit range.
std::optional<int64_t> parseUnixSeconds(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The second
  // test refuses a lone "+" and also "+-5", which would otherwise parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing end with the end of the input refuses trailing text: "12a" parses as 12 but stops
  // one character early. Empty input and overflow are reported through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether `now` lies more than `max_skew` away from `unix_seconds`, either
// way. A distance of exactly `max_skew` is inside.
bool outsideSkew(const domain::Instant& now, int64_t unix_seconds, std::chrono::seconds max_skew) {
  const int64_t max = max_skew.count();
  // A negative window refuses every timestamp. From here on max is at least zero, so -max below
  // cannot overflow.
  if (max < 0) return true;
  // The skew is `behind` seconds and now.Nanos() nanoseconds, the latter in
  // [0, 1 s); a difference beyond 64 bits is far outside any window.
  int64_t behind = 0;
  if (__builtin_sub_overflow(now.UnixSeconds(), unix_seconds, &behind)) return true;
  // With a window of 300 and now at 1000.5, timestamp 700 gives behind == 300 plus half a second,
  // which is outside; at exactly 1000.0 it is inside. For timestamps ahead of now, whole seconds
  // are enough: 1301 gives -301, a true distance of 300.5, and is outside.
  if (behind > max || (behind == max && now.Nanos() > 0)) return true;
  return behind < -max;
}

// The HMAC algorithm, fetched once for the process.
EVP_MAC* hmacAlgorithm() {
  // Initialisation of a function static runs once even with concurrent callers. A failed fetch is
  // kept too, and every later signature then comes back empty.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

// Returns the lower-case hex HMAC of timestamp, "." and body, 64 characters long, or an empty
// string if any OpenSSL step fails.
std::string computeWebhookSignature(std::string_view secret, std::string_view timestamp,
                                    std::string_view body) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return {};
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) return {};
  // A writable array, because the parameter constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string itself. The array must live until EVP_MAC_init
  // has read params.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key would mean "keep the previous key"; an empty one is a key.
  static constexpr unsigned char kEmptyKey[1] = {0};
  const auto* key =
      secret.empty() ? kEmptyKey : reinterpret_cast<const unsigned char*>(secret.data());
  const auto update = [&](std::string_view part) {
    return EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                          part.size()) == 1;
  };
  if (EVP_MAC_init(ctx.get(), key, secret.size(), params) != 1) return {};
  // Timestamp "1700000000" and body "{}" are signed as "1700000000.{}". The order and the dot are
  // part of what the sender must reproduce.
  if (!update(timestamp) || !update(".") || !update(body)) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1 || n != kDigestBytes) return {};

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High half first: byte 0xaf becomes "af".
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0xf]);
  }
  return hex;
}

bool WebhookSecurity::Enabled() const { return !domain::text::TrimSpace(Secret).empty(); }

platform::httpx::Handler WebhookSecurity::Wrap(platform::httpx::Handler next,
                                               int64_t max_body_bytes) const {
  if (!Enabled()) return next;
  // The closure owns this copy, so header names are resolved once and later changes to the
  // original's settings do not reach it.
  WebhookSecurity settings = *this;
  settings.TimestampHeader = headerName(TimestampHeader, kDefaultTimestampHeader);
  settings.SignatureHeader = headerName(SignatureHeader, kDefaultSignatureHeader);
  return [settings = std::move(settings), next = std::move(next), max_body_bytes](
             platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
    settings.check(w, r, next, max_body_bytes);
  };
}

void WebhookSecurity::check(platform::httpx::ResponseWriter& w, platform::httpx::Request& r,
                            const platform::httpx::Handler& next, int64_t max_body_bytes) const {
  if (r.method != "POST") {
    next(w, r);
    return;
  }
  // Sends the whole refusal but does not leave check, so each caller must return right after it.
  const auto refuse = [&](int status, std::string_view code, const json::JsonMap& details) {
    const auto message = cserrors::ErrorMsg(code);
    auditReject(r.ctx, r, code, message, details);
    writeError(w, status, code, message);
    r.refusal = code;  // a constant of the catalogue: counted and logged by the router
  };

  const std::string timestamp(domain::text::TrimSpace(r.header.Get(TimestampHeader)));
  const std::string signature(domain::text::TrimSpace(r.header.Get(SignatureHeader)));
  if (timestamp.empty() || signature.empty()) {
    refuse(403, cserrors::kAuthMissingSignature,
           json::JsonMap{{"timestamp_present", !timestamp.empty()},
                         {"signature_present", !signature.empty()}});
    return;
  }
  const auto seconds = parseUnixSeconds(timestamp);
  if (!seconds) {
    refuse(403, cserrors::kAuthInvalidTimestamp, json::JsonMap{{"timestamp", cutEcho(timestamp)}});
    return;
  }
  // Tested before the body is read, so a stale request costs neither the read nor an HMAC.
  if (outsideSkew(now(), *seconds, MaxSkew)) {
    refuse(403, cserrors::kAuthStaleRequest,
           json::JsonMap{{"timestamp", cutEcho(timestamp)},
                         {"max_skew_seconds", static_cast<int64_t>(MaxSkew.count())}});
    return;
  }

  // Stands in for a missing body, which is then verified as zero bytes.
  platform::httpx::MemoryBody empty{std::string()};
  auto body = platform::httpx::ReadAllLimited(r.body ? *r.body : empty, max_body_bytes);
  if (!body) {
    if (body.error().Is(domain::ErrorCode::kTooLarge)) {
      // The sender may still be sending the rest: the connection is not kept.
      w.Header().Set("Connection", "close");
      refuse(413, cserrors::kReqBodyTooLarge, json::JsonMap{{"max_body_bytes", max_body_bytes}});
    } else {
      refuse(400, cserrors::kReqUnreadableBody, json::JsonMap{{"read_error", body.error().Text()}});
    }
    return;
  }

  // Both keys are always tried while a previous one is set, so that the time
  // taken does not tell which of them signed.
  const std::string received = domain::text::LowerASCII(signature);
  bool match = constantTimeEqual(received, computeWebhookSignature(Secret, timestamp, *body));
  if (!domain::text::TrimSpace(PreviousSecret).empty()) {
    // The new comparison stands left of the ||; with match first, a hit on the current secret
    // would skip the second computation.
    match =
        constantTimeEqual(received, computeWebhookSignature(PreviousSecret, timestamp, *body)) ||
        match;
  }
  if (!match) {
    refuse(403, cserrors::kAuthInvalidSignature, json::JsonMap{{"timestamp", cutEcho(timestamp)}});
    return;
  }
  // Reading used up the original body, so the next handler gets the very bytes that were verified.
  r.body = std::make_unique<platform::httpx::MemoryBody>(std::move(*body));
  next(w, r);
}

void WebhookSecurity::auditReject(const domain::Context& ctx, const platform::httpx::Request& r,
                                  std::string_view code, std::string_view message,
                                  const json::JsonMap& details) const {
  if (Audit == nullptr) return;
  const domain::Instant at = now();
  json::JsonMap payload{
      {"error_code", code},
      {"message", message},
      {"path", cutEcho(r.path)},
  };
  // Copied after the common fields, so a detail with the same key would replace one of them.
  for (const auto& entry : details) payload[entry.key()] = entry.value();

  // A failing trail must not change the answer.
  (void)Audit->Add(ctx, rejectionEvent(r, at, domain::audit::kTypeWebhookSecurityRejected,
                                       domain::audit::kActionSecurityReject, std::move(payload)));
}

}  // namespace tolvane::http::handlers
