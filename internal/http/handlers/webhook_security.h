// WebhookSecurity: the signature check in front of the webhook routes. With a
// secret configured, every POST must carry a fresh Unix timestamp and an
// HMAC-SHA-256 signature over that timestamp and the body; refused requests
// are answered with an error body and leave an audit event. Without a secret
// the check is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/context.h"
#include "internal/domain/instant.h"
#include "internal/domain/json/writer.h"
#include "internal/http/handlers/common.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http::handlers {

struct WebhookSecurity {
  // The shared key. Blank switches the check off.
  std::string Secret;
  // The key before the last rotation: while not blank, signatures made with it
  // are accepted too.
  std::string PreviousSecret;
  std::string TimestampHeader;  // empty: "X-CS-Timestamp"
  std::string SignatureHeader;  // empty: "X-CS-Signature"
  // Largest accepted distance between the timestamp and the clock, either way.
  std::chrono::seconds MaxSkew{300};
  AuditRecorder* Audit = nullptr;  // may be null: no events
  // The wall clock the timestamp is held against and events are stamped with.
  domain::Clock now = domain::SystemNow;

  // Whether Secret holds more than white space.
  bool Enabled() const;

  // `next` itself when the check is off; otherwise a handler that checks
  // every POST and calls `next` only for those that pass, with the body put
  // back so that `next` reads the very bytes that were signed. A body longer
  // than `max_body_bytes` is refused with 413 (zero or less: no bound). Other
  // methods pass unchecked. The settings are copied; `Audit` must outlive the
  // handler.
  platform::httpx::Handler Wrap(platform::httpx::Handler next, int64_t max_body_bytes) const;

 private:
  // Writes one "webhook_security_rejected" event; the trail's error is
  // ignored.
  void auditReject(const domain::Context& ctx, const platform::httpx::Request& r,
                   std::string_view code, std::string_view message,
                   const domain::json::JsonMap& details) const;
  // Runs the check on one request.
  void check(platform::httpx::ResponseWriter& w, platform::httpx::Request& r,
             const platform::httpx::Handler& next, int64_t max_body_bytes) const;
};

// HMAC-SHA-256 keyed with `secret` over `timestamp`, ".", then `body`, as 64
// lower-case hexadecimal characters (empty only if the crypto library fails).
std::string computeWebhookSignature(std::string_view secret, std::string_view timestamp,
                                    std::string_view body);

}  // namespace tolvane::http::handlers
