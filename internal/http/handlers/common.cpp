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
  std::string out;
  domain::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("error");
  jw.BeginObject();
  jw.Key("code");
  jw.String(code);
  jw.Key("message");
  jw.String(message);
  jw.EndObject();
  jw.EndObject();
  writeJSONBytes(w, status, out);
}

domain::json::ChunkSource bodySource(platform::httpx::Request& r) {
  return [&r]() -> domain::Result<std::string_view> { return r.body->Next(kBodyChunkBytes); };
}

std::string_view trimSpace(std::string_view s) {
  // ASCII blanks at the ends go first; a text that then starts and ends with
  // ASCII (most of them) is done, and only the rest needs the Unicode scan.
  const auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (s.empty() || (ascii(s.front()) && ascii(s.back()))) return s;
  return domain::text::TrimSpace(s);
}

void trimSpaceInPlace(std::string& s) {
  const std::string_view kept = trimSpace(s);
  if (kept.size() == s.size()) return;
  const auto front = static_cast<size_t>(kept.data() - s.data());
  s.resize(front + kept.size());
  s.erase(0, front);
}

std::string_view cutEcho(std::string_view s) {
  if (s.size() <= kMaxEchoBytes) return s;
  // A cut before a continuation byte (10xxxxxx) would split its character:
  // the cut moves back to the character's first byte, at most three bytes.
  size_t n = kMaxEchoBytes;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return s.substr(0, n);
}

std::string newAuditID(std::string_view prefix, const domain::Instant& t) {
  std::string id(prefix);
  id.push_back('-');
  id += std::to_string(domain::IDNanos(t));
  return id;
}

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
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string clientIP(std::string_view remote_addr) {
  return std::string(platform::httpx::PeerHost(remote_addr));
}

}  // namespace tolvane::http::handlers
