#include "internal/http/handlers/agent_auth.h"

#include <optional>
#include <string_view>
#include <utility>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/text/text.h"
#include "internal/http/handlers/common.h"

namespace tolvane::http::handlers {
namespace {

constexpr std::string_view kScheme = "bearer";

// The credentials of a "Bearer" Authorization value, or no value for another
// scheme or a value without credentials.
std::optional<std::string_view> bearerCredentials(std::string_view value) {
  value = domain::text::TrimSpace(value);
  const size_t blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos) return std::nullopt;
  if (!domain::text::EqualFoldASCII(value.substr(0, blank), kScheme)) return std::nullopt;
  std::string_view credentials = domain::text::TrimSpace(value.substr(blank + 1));
  if (credentials.empty()) return std::nullopt;
  return credentials;
}

}  // namespace

bool BearerMatches(const platform::httpx::Request& r, std::string_view token) {
  auto credentials = bearerCredentials(r.header.Get("Authorization"));
  return credentials && constantTimeEqual(*credentials, token);
}

std::unique_ptr<platform::httpx::RateLimiter> NewTokenFailureLimiter(
    platform::httpx::TrustedProxies trusted, const base::Clock& clock) {
  return platform::httpx::NewRateLimiter(kTokenFailureWindow, kTokenFailureLimit,
                                         std::move(trusted), clock);
}

platform::httpx::Handler RequireAgentToken(std::string token,
                                           std::shared_ptr<platform::httpx::RateLimiter> failures,
                                           platform::httpx::Handler next) {
  std::string trimmed(domain::text::TrimSpace(token));
  if (trimmed.empty()) return next;
  return [token = std::move(trimmed), failures = std::move(failures), next = std::move(next)](
             platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
    if (BearerMatches(r, token)) {
      next(w, r);
      return;
    }
    // Allow records the failure while the key is under its limit and refuses
    // without recording once it is there.
    if (failures && !failures->Allow(failures->ClientKey(r))) {
      platform::httpx::WriteRateLimited(w);
      return;
    }
    w.Header().Set("WWW-Authenticate", "Bearer");
    writeError(w, 401, domain::cserrors::kAuthAccessDenied);
  };
}

}  // namespace tolvane::http::handlers
