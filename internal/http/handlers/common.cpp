#include "internal/http/handlers/common.h"

#include <string>

#include "internal/domain/error/cserrors/codes.h"

namespace tolvane::http::handlers {
namespace {

// Most bytes the decoder asks the body for at once.
constexpr size_t kBodyChunkBytes = 16 * 1024;

// Decodes the UTF-8 sequence at `s[i]` into `cp` and returns its length, or 0
// when the bytes there are not a well-formed sequence.
size_t decodeRune(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode White_Space.
bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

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
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    const size_t n = decodeRune(s, start, cp);
    if (n == 0 || !isSpace(cp)) break;
    start += n;
  }
  // Scan forwards and remember where the last non-space character ended, so
  // that multi-byte spaces at the end are found without decoding backwards.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    char32_t cp = 0;
    size_t n = decodeRune(s, i, cp);
    const bool space = n != 0 && isSpace(cp);
    if (n == 0) n = 1;
    i += n;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

std::string newAuditID(std::string_view prefix, const domain::Instant& t) {
  std::string id(prefix);
  id.push_back('-');
  id += std::to_string(t.UnixNano());
  return id;
}

std::string clientIP(std::string_view remote_addr) {
  const size_t colon = remote_addr.rfind(':');
  if (colon != std::string_view::npos && colon > 0) {
    return std::string(remote_addr.substr(0, colon));
  }
  return std::string(remote_addr);
}

}  // namespace tolvane::http::handlers
