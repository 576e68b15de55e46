#include "internal/config/config.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace tolvane::config {
namespace {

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

// `s` without the Unicode white space at either end.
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

// Parses an optional sign and one or more decimal digits, nothing else, into a
// signed 64-bit value. No value when the text does not parse or the number
// lies outside the range.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string getEnv(const EnvLookup& env, std::string_view key, std::string_view fallback) {
  const auto raw = env(key);
  if (!raw) return std::string(fallback);
  const auto v = trimSpace(*raw);
  if (v.empty()) return std::string(fallback);
  return std::string(v);
}

int64_t getEnvInt64(const EnvLookup& env, std::string_view key, int64_t fallback) {
  const auto raw = env(key);
  if (!raw) return fallback;
  const auto v = trimSpace(*raw);
  if (v.empty()) return fallback;
  return parseInt64(v).value_or(fallback);
}

int64_t getEnvInt(const EnvLookup& env, std::string_view key, int64_t fallback) {
  return getEnvInt64(env, key, fallback);
}

bool getEnvBool(const EnvLookup& env, std::string_view key, bool fallback) {
  const auto raw = env(key);
  if (!raw) return fallback;
  // Only ASCII letters can lower-case into one of the accepted words.
  const std::string lowered = lowerASCII(*raw);
  const auto v = trimSpace(lowered);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

domain::Result<Config> Load(const EnvLookup& env) {
  Config c;
  c.HTTP.Addr = getEnv(env, "TOLVANE_ADDR", ":8080");
  c.HTTP.ReadHeaderTimeout = getEnvInt(env, "TOLVANE_READ_HEADER_TIMEOUT_SEC", 5);
  c.HTTP.ReadTimeout = getEnvInt(env, "TOLVANE_READ_TIMEOUT_SEC", 10);
  c.HTTP.WriteTimeout = getEnvInt(env, "TOLVANE_WRITE_TIMEOUT_SEC", 15);
  c.HTTP.IdleTimeout = getEnvInt(env, "TOLVANE_IDLE_TIMEOUT_SEC", 60);
  c.HTTP.MaxHeaderBytes = getEnvInt(env, "TOLVANE_MAX_HEADER_BYTES", 1 << 20);
  c.HTTP.MaxBodyBytes = getEnvInt64(env, "TOLVANE_MAX_BODY_BYTES", 1 << 20);
  c.Postgres.Enabled = getEnvBool(env, "TOLVANE_POSTGRES_ENABLED", false);
  c.Postgres.DSN = getEnv(env, "TOLVANE_POSTGRES_DSN", "");
  c.Postgres.MigrationDir = getEnv(env, "TOLVANE_POSTGRES_MIGRATION_DIR", "db/migration");
  c.Postgres.MaxOpenConns = getEnvInt(env, "TOLVANE_POSTGRES_MAX_OPEN_CONNS", 20);
  c.Postgres.MaxIdleConns = getEnvInt(env, "TOLVANE_POSTGRES_MAX_IDLE_CONNS", 5);
  c.Postgres.ConnMaxLifetime = getEnvInt(env, "TOLVANE_POSTGRES_CONN_MAX_LIFETIME_SEC", 300);
  c.Webhook.Secret = getEnv(env, "TOLVANE_WEBHOOK_SECRET", "");
  c.Webhook.TimestampHeader = getEnv(env, "TOLVANE_WEBHOOK_TIMESTAMP_HEADER", "X-CS-Timestamp");
  c.Webhook.SignatureHeader = getEnv(env, "TOLVANE_WEBHOOK_SIGNATURE_HEADER", "X-CS-Signature");
  c.Webhook.MaxSkewSeconds = getEnvInt(env, "TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", 300);

  if (c.HTTP.MaxBodyBytes <= 0) return domain::Fail("TOLVANE_MAX_BODY_BYTES must be positive");
  if (c.Postgres.Enabled && trimSpace(c.Postgres.DSN).empty()) {
    return domain::Fail("TOLVANE_POSTGRES_DSN must not be empty when postgres is enabled");
  }
  if (c.Webhook.MaxSkewSeconds <= 0) {
    return domain::Fail("TOLVANE_WEBHOOK_MAX_SKEW_SECONDS must be positive");
  }
  return c;
}

domain::Result<Config> Load() { return Load(ProcessEnv); }

}  // namespace tolvane::config
