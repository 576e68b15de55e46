/*
 * Shared helpers of the handlers: they write JSON answers, read parameters from the query and
 * path, and build audit events for rejections. The writeError overloads lead into one another and
 * end, like writeJSON, in writeJSONBytes, so answers written here share one content type and
 * closing newline. The helpers keep no state; several return views into their argument, which the
 * caller must keep alive.
 */
#include "internal/http/handlers/common.h"

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/idclock.h"
#include "internal/domain/text/text.h"

namespace tolvane::http::handlers {
namespace {

// Most bytes the decoder asks the body for at once.
constexpr size_t kBodyChunkBytes = 16 * 1024;

}  // namespace

// The header is set before WriteHeader, because headers are sent with the status and later changes
// would come too late.
void writeJSONBytes(platform::httpx::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

void writeJSON(platform::httpx::ResponseWriter& w, int status,
               const domain::json::JsonMap& payload) {
  std::string out;
  domain::json::Writer jw(out);
  jw.Object(payload);
  writeJSONBytes(w, status, out);
}

void writeError(platform::httpx::ResponseWriter& w, int status, std::string_view code) {
  writeError(w, status, code, domain::cserrors::ErrorMsg(code));
}

void writeError(platform::httpx::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  writeJSONBytes(w, status, domain::cserrors::ErrorBody(code, message));
}

void writeError(platform::httpx::ResponseWriter& w, const ErrorAnswer& answer) {
  writeError(w, answer.status, answer.code);
}

// The source holds the request by reference and must not be called after the request is gone. Each
// call reads on from where the last one stopped.
domain::json::ChunkSource bodySource(platform::httpx::Request& r) {
  return [&r]() -> domain::Result<std::string_view> { return r.body->Next(kBodyChunkBytes); };
}

ErrorAnswer undecodableBody(const domain::json::DecodeError& err) {
  // The kind is tested first: only an error from reading the body can mean that it was too large.
  // Any other failure, of the source or of the JSON, becomes a 400.
  if (err.kind == domain::json::DecodeFailure::kSource &&
      err.error.Is(domain::ErrorCode::kTooLarge)) {
    return {413, domain::cserrors::kReqBodyTooLarge};
  }
  return {400, domain::cserrors::kReqInvalidJSON};
}

// A value of only spaces comes back empty, so callers treat it like a missing parameter.
std::string queryParam(const platform::httpx::Request& r, std::string_view key) {
  return std::string(domain::text::TrimSpace(platform::httpx::QueryValue(r.raw_query, key)));
}

// Strips the prefix, then each suffix at most once in the given order, then slashes at both ends:
// "/api/v1/agent/tickets/t1/history" gives "t1". A path without the prefix is not refused but used
// as it is. The result is a view into `path`.
std::string_view pathParam(std::string_view path, std::string_view prefix,
                           std::initializer_list<std::string_view> suffixes) {
  std::string_view rest = path;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  for (std::string_view suffix : suffixes) {
    if (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest;
}

std::string_view cutEcho(std::string_view s) {
  if (s.size() <= kMaxEchoBytes) return s;
  // A cut before a continuation byte (10xxxxxx) would split its character:
  // the cut moves back to the character's first byte, at most three bytes.
  size_t n = kMaxEchoBytes;
  // s[n] exists, as `s` is longer than kMaxEchoBytes here. If the cut falls before the third byte
  // of a character, n moves back twice. The bound of three also ends the walk in text that is not
  // UTF-8.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return s.substr(0, n);
}

std::string newAuditID(std::string_view prefix, const domain::Instant& t) {
  return domain::NewID(prefix, t);
}

// The id and CreatedAt come from the same instant `at`, and the actor is "system" whoever sent the
// request.
domain::audit::Event rejectionEvent(const platform::httpx::Request& r, const domain::Instant& at,
                                    std::string_view type, std::string_view action,
                                    domain::json::JsonMap payload) {
  domain::audit::Event event;
  event.ID = newAuditID("audit", at);
  event.Type = std::string(type);
  event.Action = std::string(action);
  event.ActorID = "system";
  event.SourceIP = clientIP(r.remote_addr);
  event.Payload = std::move(payload);
  event.CreatedAt = at;
  return event;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must match first. Its running
  // time depends on the length and not on where the contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string clientIP(std::string_view remote_addr) {
  return std::string(platform::httpx::PeerHost(remote_addr));
}

}  // namespace tolvane::http::handlers
