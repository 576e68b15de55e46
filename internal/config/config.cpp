/*
 * Turns an environment lookup into a filled Config, or into the text of the first rule it breaks.
 * Load pulls each setting through one of the small readers, which trim the raw text and put the
 * caller's default in place of anything they cannot use, and runs the range checks only once the
 * reading is done. The lookup is passed in as a function, so the same path serves the process
 * environment and a map held by a test. Nothing is cached between calls: a second Load reads every
 * variable again.
 */
#include "internal/config/config.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "internal/domain/text/text.h"

namespace tolvane::config {
namespace {

using domain::text::TrimSpace;

// The longest rate-limit window taken: a year.
constexpr int64_t kMostRateWindowSeconds = int64_t{366} * 24 * 3600;

// Parses an optional sign and one or more decimal digits, nothing else, into a
// signed 64-bit value. No value when the text does not parse or the number
// lies outside the range.
std::optional<int64_t> parseInt64(std::string_view s) {
  // At most one sign is taken off, so in "+-7" the "-" reaches the digit loop and is refused
  // there.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text as well as a lone "+" or "-", which would otherwise come out as 0.
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since the unsigned arithmetic would wrap silently.
    // Take 9223372036854775808: at the last digit v is 922337203685477580, and for a positive
    // number (limit - 8) / 10 is 922337203685477579, so it is refused. With a minus sign the limit
    // is one higher, the quotient is 922337203685477580, and the same digits pass.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // Negating while still unsigned avoids signed overflow: for a magnitude of 2^63, 0 - v is 2^63
  // again, which converts to the most negative int64_t.
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view key) {
  // The key is copied because getenv needs a terminated string, which a string_view does not
  // promise.
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  // Returns a copy, as the environment's own storage may change with a later setenv.
  return std::string(v);
}

std::string getEnv(const EnvLookup& env, std::string_view key, std::string_view fallback) {
  const auto raw = env(key);
  if (!raw) return std::string(fallback);
  // Trimming comes before the emptiness test, so a variable holding only blanks counts as unset
  // and gets the fallback.
  const auto v = TrimSpace(*raw);
  if (v.empty()) return std::string(fallback);
  return std::string(v);
}

int64_t getEnvInt64(const EnvLookup& env, std::string_view key, int64_t fallback) {
  const auto raw = env(key);
  if (!raw) return fallback;
  const auto v = TrimSpace(*raw);
  if (v.empty()) return fallback;
  // Text that does not parse ends up exactly like an unset variable, so a caller cannot tell "7s"
  // from nothing at all; Load's checks then see the default.
  return parseInt64(v).value_or(fallback);
}

int64_t getEnvInt(const EnvLookup& env, std::string_view key, int64_t fallback) {
  return getEnvInt64(env, key, fallback);
}

bool getEnvBool(const EnvLookup& env, std::string_view key, bool fallback) {
  const auto raw = env(key);
  if (!raw) return fallback;
  // Only ASCII letters can lower-case into one of the accepted words.
  const std::string lowered = domain::text::LowerASCII(*raw);
  // Blank text becomes empty here, matches none of the words and so ends at the fallback, as an
  // unset variable does.
  const auto v = TrimSpace(lowered);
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
  c.HTTP.TrustedProxies = getEnv(env, "TOLVANE_TRUSTED_PROXIES", "");
  c.HTTP.AgentAPIToken = getEnv(env, "TOLVANE_AGENT_API_TOKEN", "");
  c.HTTP.AgentTokensFile = getEnv(env, "TOLVANE_AGENT_TOKENS_FILE", "");
  c.Postgres.Enabled = getEnvBool(env, "TOLVANE_POSTGRES_ENABLED", false);
  c.Postgres.DSN = getEnv(env, "TOLVANE_POSTGRES_DSN", "");
  c.Postgres.MigrationDir = getEnv(env, "TOLVANE_POSTGRES_MIGRATION_DIR", "db/migration");
  c.Postgres.MaxOpenConns = getEnvInt(env, "TOLVANE_POSTGRES_MAX_OPEN_CONNS", 20);
  c.Postgres.MaxIdleConns = getEnvInt(env, "TOLVANE_POSTGRES_MAX_IDLE_CONNS", 5);
  c.Postgres.ConnMaxLifetime = getEnvInt(env, "TOLVANE_POSTGRES_CONN_MAX_LIFETIME_SEC", 300);
  c.Postgres.Prepared = getEnvBool(env, "TOLVANE_POSTGRES_PREPARED", true);
  c.Postgres.DedupRetentionSeconds =
      getEnvInt64(env, "TOLVANE_POSTGRES_DEDUP_RETENTION_SEC", 30 * 24 * 3600);
  c.Postgres.AuditRetentionSeconds = getEnvInt64(env, "TOLVANE_POSTGRES_AUDIT_RETENTION_SEC", 0);
  c.Postgres.AcquireTimeoutSeconds = getEnvInt64(env, "TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC", 2);
  // Unset for text that does not parse, and for the most negative value.
  if (const auto raw = env("TOLVANE_TEST_ID_READING_NANOS")) {
    // Parsed directly instead of through getEnvInt64, because a fallback number could not be told
    // from a real reading; the field simply stays without a value.
    const auto v = parseInt64(TrimSpace(*raw));
    if (v && *v != std::numeric_limits<int64_t>::min()) c.Postgres.TestIDReading = v;
  }
  c.Webhook.Secret = getEnv(env, "TOLVANE_WEBHOOK_SECRET", "");
  c.Webhook.SecretPrevious = getEnv(env, "TOLVANE_WEBHOOK_SECRET_PREVIOUS", "");
  c.Webhook.TimestampHeader = getEnv(env, "TOLVANE_WEBHOOK_TIMESTAMP_HEADER", "X-CS-Timestamp");
  c.Webhook.SignatureHeader = getEnv(env, "TOLVANE_WEBHOOK_SIGNATURE_HEADER", "X-CS-Signature");
  c.Webhook.MaxSkewSeconds = getEnvInt(env, "TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", 300);
  c.Webhook.MaxIDBytes = getEnvInt64(env, "TOLVANE_MAX_ID_BYTES", 256);
  c.Memory.MaxSessions = getEnvInt64(env, "TOLVANE_MEMORY_MAX_SESSIONS", 500'000);
  c.Memory.MaxDedupRecords = getEnvInt64(env, "TOLVANE_MEMORY_MAX_DEDUP_RECORDS", 5'000'000);
  c.Memory.DedupRetentionSeconds =
      getEnvInt64(env, "TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS", 72 * 3600);
  c.Memory.MaxAuditEvents = getEnvInt64(env, "TOLVANE_MEMORY_MAX_AUDIT_EVENTS", 500'000);
  c.Memory.MaxAuditBytes = getEnvInt64(env, "TOLVANE_MEMORY_MAX_AUDIT_BYTES", int64_t{256} << 20);
  c.Observability.MetricsToken = getEnv(env, "TOLVANE_METRICS_TOKEN", "");
  c.Observability.MetricsMaxChannels = getEnvInt64(env, "TOLVANE_METRICS_MAX_CHANNELS", 32);
  // A negative count is replaced by the default instead of failing the load, unlike the limits
  // checked below. Zero is kept.
  if (c.Observability.MetricsMaxChannels < 0) c.Observability.MetricsMaxChannels = 32;
  c.Observability.AccessLog = getEnvBool(env, "TOLVANE_ACCESS_LOG", false);
  c.Knowledge.File = getEnv(env, "TOLVANE_KNOWLEDGE_FILE", "");
  c.RateLimit.WindowSeconds = getEnvInt64(env, "TOLVANE_RATE_LIMIT_WINDOW_SEC", 1);
  c.RateLimit.Max = getEnvInt64(env, "TOLVANE_RATE_LIMIT_MAX", 10);
  // Lower-cased here so that the exact comparison further down accepts "User" or "PEER", and later
  // users of the field meet only the two lower-case spellings.
  c.RateLimit.Key = domain::text::LowerASCII(getEnv(env, "TOLVANE_RATE_LIMIT_KEY", "peer"));
  c.RateLimit.RedisURL = getEnv(env, "TOLVANE_RATE_LIMIT_REDIS_URL", "");
  c.RateLimit.RedisTimeoutMs = getEnvInt64(env, "TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS", 50);

  // From here on the order of the checks decides which message comes back when several rules are
  // broken, so a new rule's position is visible to callers.
  if (c.HTTP.MaxBodyBytes <= 0) return domain::Fail("TOLVANE_MAX_BODY_BYTES must be positive");
  if (c.Postgres.Enabled && TrimSpace(c.Postgres.DSN).empty()) {
    return domain::Fail("TOLVANE_POSTGRES_DSN must not be empty when postgres is enabled");
  }
  if (c.Webhook.MaxSkewSeconds <= 0) {
    return domain::Fail("TOLVANE_WEBHOOK_MAX_SKEW_SECONDS must be positive");
  }
  if (c.Webhook.MaxIDBytes <= 0) return domain::Fail("TOLVANE_MAX_ID_BYTES must be positive");
  // The array order is the reporting order: with both a memory limit and a Postgres age negative,
  // the memory variable is named. Zero passes for each of them. The Postgres ages are checked even
  // when Postgres is disabled.
  const std::pair<std::string_view, int64_t> not_negative[] = {
      {"TOLVANE_MEMORY_MAX_SESSIONS", c.Memory.MaxSessions},
      {"TOLVANE_MEMORY_MAX_DEDUP_RECORDS", c.Memory.MaxDedupRecords},
      {"TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS", c.Memory.DedupRetentionSeconds},
      {"TOLVANE_MEMORY_MAX_AUDIT_EVENTS", c.Memory.MaxAuditEvents},
      {"TOLVANE_MEMORY_MAX_AUDIT_BYTES", c.Memory.MaxAuditBytes},
      {"TOLVANE_POSTGRES_DEDUP_RETENTION_SEC", c.Postgres.DedupRetentionSeconds},
      {"TOLVANE_POSTGRES_AUDIT_RETENTION_SEC", c.Postgres.AuditRetentionSeconds},
      {"TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC", c.Postgres.AcquireTimeoutSeconds},
  };
  for (const auto& [name, value] : not_negative) {
    if (value < 0) return domain::Fail(std::string(name) + " must not be negative");
  }
  // A window of more than a year is no rate limit any more, and its
  // nanoseconds could pass a 64-bit count.
  if (c.RateLimit.WindowSeconds <= 0 || c.RateLimit.WindowSeconds > kMostRateWindowSeconds) {
    // The bound in the message comes from the constant, 366 * 24 * 3600 = 31622400, so the text
    // follows if the constant changes. In nanoseconds that is about 3.2e16, far inside the signed
    // 64-bit range.
    return domain::Fail("TOLVANE_RATE_LIMIT_WINDOW_SEC must be between 1 and " +
                        std::to_string(kMostRateWindowSeconds));
  }
  if (c.RateLimit.Max <= 0) return domain::Fail("TOLVANE_RATE_LIMIT_MAX must be positive");
  if (c.RateLimit.Key != "peer" && c.RateLimit.Key != "user") {
    return domain::Fail("TOLVANE_RATE_LIMIT_KEY must be peer or user");
  }
  if (c.RateLimit.RedisTimeoutMs <= 0) {
    return domain::Fail("TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS must be positive");
  }
  return c;
}

domain::Result<Config> Load() { return Load(ProcessEnv); }

}  // namespace tolvane::config
