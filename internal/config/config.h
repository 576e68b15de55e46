// The service's settings, read once at start from TOLVANE_* environment
// variables. Every missing or malformed value silently takes its default; Load
// then checks the few rules a running service depends on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/result.h"

namespace tolvane::config {

struct HTTPConfig {
  std::string Addr;               // listen address, ":8080" for every interface
  int64_t ReadHeaderTimeout = 0;  // seconds
  int64_t ReadTimeout = 0;        // seconds
  int64_t WriteTimeout = 0;       // seconds
  int64_t IdleTimeout = 0;        // seconds
  int64_t MaxHeaderBytes = 0;
  int64_t MaxBodyBytes = 0;  // body size limit of the webhook routes
  // Comma-separated CIDR blocks of the proxies whose X-Forwarded-For is
  // believed; empty: loopback and the private ranges. Parsed at assembly.
  std::string TrustedProxies;
  // Token the agent routes require; empty: no token asked for. Never logged.
  std::string AgentAPIToken;
  // Path of the file of per-agent tokens (one line per agent: its id and the
  // SHA-256 of its token); empty: none. Read and checked at assembly; when
  // set it replaces AgentAPIToken.
  std::string AgentTokensFile;
};

struct PostgresConfig {
  bool Enabled = false;  // false: in-memory storage
  std::string DSN;
  std::string MigrationDir;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  int64_t ConnMaxLifetime = 0;  // seconds
  // Named prepared statements reused per connection (true), or the unnamed
  // statement sent each time (false), which a transaction pooler carries.
  bool Prepared = true;
  // Ages past which de-duplication pairs and audit rows are deleted, in
  // seconds; 0 keeps them for ever.
  int64_t DedupRetentionSeconds = 0;
  int64_t AuditRetentionSeconds = 0;
  // The longest a request waits for a connection when all are taken, in
  // seconds; past it the request is answered "service busy". 0: no bound.
  int64_t AcquireTimeoutSeconds = 0;
  // Tests only (TOLVANE_TEST_ID_READING_NANOS): the Unix nanoseconds every
  // id reading takes instead of the clock's, so that two instances read the
  // same instant. Unset in any real deployment.
  std::optional<int64_t> TestIDReading;
};

struct WebhookConfig {
  std::string Secret;  // empty: no signature check
  // The secret before the last rotation, still accepted while set. Never
  // logged.
  std::string SecretPrevious;
  std::string TimestampHeader;
  std::string SignatureHeader;
  int64_t MaxSkewSeconds = 0;
  // Longest channel, open_id and message_id of an accepted message, in bytes
  // after trimming; a longer one is refused.
  int64_t MaxIDBytes = 0;
};

// How much the in-memory mode keeps; 0 means no limit. Tickets are always kept.
struct MemoryConfig {
  int64_t MaxSessions = 0;            // past it the session idle the longest is dropped
  int64_t MaxDedupRecords = 0;        // past it the oldest records are dropped
  int64_t DedupRetentionSeconds = 0;  // age at which a record no longer counts
  int64_t MaxAuditEvents = 0;         // past it the oldest events are dropped
  int64_t MaxAuditBytes = 0;          // the same for the bytes the events take
};

// What operators see of the running service.
struct ObservabilityConfig {
  // Bearer token /metrics asks for; empty: /metrics is open. Never logged.
  std::string MetricsToken;
  // How many distinct channels get a label of their own; later ones count
  // as "other".
  int64_t MetricsMaxChannels = 32;
  // One JSON line per request on standard output.
  bool AccessLog = false;
};

// Where what the assistant says comes from.
struct KnowledgeConfig {
  // The knowledge file (YAML); empty: the built-in table. Read at start and on
  // SIGHUP.
  std::string File;
};

// The webhook rate limit.
struct RateLimitConfig {
  int64_t WindowSeconds = 0;  // length of the sliding window
  int64_t Max = 0;            // most admissions per key within one window
  // What a request counts against: "peer" (the client address) or "user"
  // (channel and open id of the message, read from the body; the client
  // address when the body does not decode).
  std::string Key;
  // redis://[:password@]host:port[/db] of a store that instances share for
  // one limit across them; empty: each instance counts on its own. Parsed at
  // assembly. Never logged whole (it may carry a password).
  std::string RedisURL;
  int64_t RedisTimeoutMs = 0;  // bound of each call to that store
};

struct Config {
  HTTPConfig HTTP;
  PostgresConfig Postgres;
  WebhookConfig Webhook;
  MemoryConfig Memory;
  ObservabilityConfig Observability;
  KnowledgeConfig Knowledge;
  RateLimitConfig RateLimit;
};

// Looks a variable up: its value, or no value when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The process environment (getenv).
std::optional<std::string> ProcessEnv(std::string_view key);

// Reads every setting through `env` and checks the rules. Fails with one of
// "TOLVANE_MAX_BODY_BYTES must be positive", "TOLVANE_POSTGRES_DSN must not be
// empty when postgres is enabled", "TOLVANE_WEBHOOK_MAX_SKEW_SECONDS must be
// positive", "TOLVANE_MAX_ID_BYTES must be positive", "<TOLVANE_MEMORY_*
// variable> must not be negative", "<TOLVANE_POSTGRES_*_SEC variable> must
// not be negative", "TOLVANE_RATE_LIMIT_WINDOW_SEC must be between 1 and
// 31622400", "TOLVANE_RATE_LIMIT_MAX must be positive", "TOLVANE_RATE_LIMIT_KEY
// must be peer or user" or "TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS must be
// positive" (the first rule broken, in that order).
domain::Result<Config> Load(const EnvLookup& env);
// The same over the process environment.
domain::Result<Config> Load();

// The readers. An unset variable and an empty one are the same; none fails.
// Text: the value without surrounding Unicode white space, or `fallback` when
// nothing is left.
std::string getEnv(const EnvLookup& env, std::string_view key, std::string_view fallback);
// Integers: the trimmed value as a base-10 signed 64-bit number ("+" or "-",
// then digits, nothing else), or `fallback` when it does not parse or is out of
// range.
int64_t getEnvInt(const EnvLookup& env, std::string_view key, int64_t fallback);
int64_t getEnvInt64(const EnvLookup& env, std::string_view key, int64_t fallback);
// Booleans: lower-cased, then trimmed; "1"/"true"/"yes"/"on" and
// "0"/"false"/"no"/"off", any other text `fallback`.
bool getEnvBool(const EnvLookup& env, std::string_view key, bool fallback);

}  // namespace tolvane::config
