/*
 * Checks the settings loader from both ends: whole loads through Load, and the single readers
 * through tables of raw text. Almost every test builds its environment with envOf, so it does not
 * depend on the variables of the process running it; one test sets a real variable to cover the
 * overload without arguments. The load tests pin the defaults, the path from each variable name to
 * its field, and the order in which broken rules are reported. The reader tests pin which texts
 * are accepted and which give way to the fallback.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace tolvane::config {
namespace {

// A fake environment over a map.
EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  // The closure owns the map, so the lookup stays valid after envOf returns. The map's transparent
  // comparator lets find take the string_view without building a string.
  return [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(key);
    // A missing key gives no value, while a key mapped to "" gives an empty string, so tests can
    // present both states to the readers.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Spells the defaults out as plain numbers, so changing one in Load has to be repeated here on
// purpose.
TEST(ConfigLoad, DefaultsWithEmptyEnvironment) {
  auto c = Load(envOf({}));
  // Must stop the test on failure, because the lines below read through c as a loaded Config.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->HTTP.Addr, ":8080");
  EXPECT_EQ(c->HTTP.ReadHeaderTimeout, 5);
  EXPECT_EQ(c->HTTP.ReadTimeout, 10);
  EXPECT_EQ(c->HTTP.WriteTimeout, 15);
  EXPECT_EQ(c->HTTP.IdleTimeout, 60);
  EXPECT_EQ(c->HTTP.MaxHeaderBytes, 1048576);
  EXPECT_EQ(c->HTTP.MaxBodyBytes, 1048576);
  EXPECT_EQ(c->HTTP.TrustedProxies, "");
  EXPECT_EQ(c->HTTP.AgentAPIToken, "");
  EXPECT_EQ(c->HTTP.AgentTokensFile, "");
  EXPECT_FALSE(c->Postgres.Enabled);
  EXPECT_EQ(c->Postgres.DSN, "");
  EXPECT_EQ(c->Postgres.MigrationDir, "db/migration");
  EXPECT_EQ(c->Postgres.MaxOpenConns, 20);
  EXPECT_EQ(c->Postgres.MaxIdleConns, 5);
  EXPECT_EQ(c->Postgres.ConnMaxLifetime, 300);
  EXPECT_TRUE(c->Postgres.Prepared);
  // Thirty days: 30 * 24 * 3600.
  EXPECT_EQ(c->Postgres.DedupRetentionSeconds, 2592000);
  EXPECT_EQ(c->Postgres.AuditRetentionSeconds, 0);
  EXPECT_EQ(c->Postgres.AcquireTimeoutSeconds, 2);
  // The optional itself is tested: with the variable unset it holds no value, not zero.
  EXPECT_FALSE(c->Postgres.TestIDReading);
  EXPECT_EQ(c->Webhook.Secret, "");
  EXPECT_EQ(c->Webhook.SecretPrevious, "");
  EXPECT_EQ(c->Webhook.TimestampHeader, "X-CS-Timestamp");
  EXPECT_EQ(c->Webhook.SignatureHeader, "X-CS-Signature");
  EXPECT_EQ(c->Webhook.MaxSkewSeconds, 300);
  EXPECT_EQ(c->Webhook.MaxIDBytes, 256);
  EXPECT_EQ(c->Memory.MaxSessions, 500000);
  EXPECT_EQ(c->Memory.MaxDedupRecords, 5000000);
  // Three days, 72 * 3600, so the in-memory default is a tenth of the Postgres one.
  EXPECT_EQ(c->Memory.DedupRetentionSeconds, 259200);
  EXPECT_EQ(c->Memory.MaxAuditEvents, 500000);
  // 256 shifted left by 20 bits, which is 256 MiB.
  EXPECT_EQ(c->Memory.MaxAuditBytes, 268435456);
  EXPECT_EQ(c->Observability.MetricsToken, "");
  EXPECT_EQ(c->Observability.MetricsMaxChannels, 32);
  EXPECT_FALSE(c->Observability.AccessLog);
  EXPECT_EQ(c->Knowledge.File, "");
  EXPECT_EQ(c->RateLimit.WindowSeconds, 1);
  EXPECT_EQ(c->RateLimit.Max, 10);
  EXPECT_EQ(c->RateLimit.Key, "peer");
  EXPECT_EQ(c->RateLimit.RedisURL, "");
  EXPECT_EQ(c->RateLimit.RedisTimeoutMs, 50);
}

// Each value given here differs from that variable's default, so a misspelt name in Load, which
// would quietly yield the default, fails the matching expectation. A new setting needs a line in
// the map and one below. Several values also carry blanks, to show that trimming applies on the
// way in.
TEST(ConfigLoad, EveryVariableReachesItsField) {
  auto c = Load(envOf({
      {"TOLVANE_ADDR", "127.0.0.1:9000"},
      {"TOLVANE_READ_HEADER_TIMEOUT_SEC", "1"},
      {"TOLVANE_READ_TIMEOUT_SEC", "2"},
      {"TOLVANE_WRITE_TIMEOUT_SEC", "3"},
      {"TOLVANE_IDLE_TIMEOUT_SEC", "4"},
      {"TOLVANE_MAX_HEADER_BYTES", "5"},
      {"TOLVANE_MAX_BODY_BYTES", "9999999999"},
      {"TOLVANE_TRUSTED_PROXIES", " 10.1.0.0/16, 2001:db8::/32 "},
      {"TOLVANE_AGENT_API_TOKEN", "\u3000agent-token\t"},
      {"TOLVANE_AGENT_TOKENS_FILE", " /etc/tolvane/agents "},
      {"TOLVANE_POSTGRES_ENABLED", "true"},
      {"TOLVANE_POSTGRES_DSN", "  postgres://u@h/db  "},
      {"TOLVANE_POSTGRES_MIGRATION_DIR", "/m"},
      {"TOLVANE_POSTGRES_MAX_OPEN_CONNS", "0"},
      {"TOLVANE_POSTGRES_MAX_IDLE_CONNS", "-1"},
      {"TOLVANE_POSTGRES_CONN_MAX_LIFETIME_SEC", "8"},
      {"TOLVANE_POSTGRES_PREPARED", " off "},
      {"TOLVANE_POSTGRES_DEDUP_RETENTION_SEC", "0"},
      {"TOLVANE_POSTGRES_AUDIT_RETENTION_SEC", "86400"},
      {"TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC", "0"},
      {"TOLVANE_TEST_ID_READING_NANOS", "1700000000000000000"},
      {"TOLVANE_WEBHOOK_SECRET", "\t s3cret \n"},
      {"TOLVANE_WEBHOOK_SECRET_PREVIOUS", " old-s3cret "},
      {"TOLVANE_WEBHOOK_TIMESTAMP_HEADER", "X-T"},
      {"TOLVANE_WEBHOOK_SIGNATURE_HEADER", "X-S"},
      {"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "9"},
      {"TOLVANE_MAX_ID_BYTES", " 64 "},
      {"TOLVANE_MEMORY_MAX_SESSIONS", "10"},
      {"TOLVANE_MEMORY_MAX_DEDUP_RECORDS", "11"},
      {"TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS", "12"},
      {"TOLVANE_MEMORY_MAX_AUDIT_EVENTS", "0"},
      {"TOLVANE_MEMORY_MAX_AUDIT_BYTES", "13"},
      {"TOLVANE_METRICS_TOKEN", " scrape-token "},
      {"TOLVANE_METRICS_MAX_CHANNELS", "4"},
      {"TOLVANE_ACCESS_LOG", "true"},
      {"TOLVANE_KNOWLEDGE_FILE", " config/knowledge.yaml\n"},
      {"TOLVANE_RATE_LIMIT_WINDOW_SEC", "60"},
      {"TOLVANE_RATE_LIMIT_MAX", "7"},
      {"TOLVANE_RATE_LIMIT_KEY", " User "},
      {"TOLVANE_RATE_LIMIT_REDIS_URL", " redis://:pw@127.0.0.1:6390/2 "},
      {"TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS", "25"},
  }));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->HTTP.Addr, "127.0.0.1:9000");
  EXPECT_EQ(c->HTTP.ReadHeaderTimeout, 1);
  EXPECT_EQ(c->HTTP.ReadTimeout, 2);
  EXPECT_EQ(c->HTTP.WriteTimeout, 3);
  EXPECT_EQ(c->HTTP.IdleTimeout, 4);
  EXPECT_EQ(c->HTTP.MaxHeaderBytes, 5);
  // Larger than 32 bits can hold, so narrowing anywhere on the way to the field would show.
  EXPECT_EQ(c->HTTP.MaxBodyBytes, 9999999999);
  // Only the ends are trimmed; the blank after the comma stays in the list.
  EXPECT_EQ(c->HTTP.TrustedProxies, "10.1.0.0/16, 2001:db8::/32");
  // The leading character is an ideographic space, so this also needs trimming that knows more
  // than ASCII blanks.
  EXPECT_EQ(c->HTTP.AgentAPIToken, "agent-token");
  EXPECT_EQ(c->HTTP.AgentTokensFile, "/etc/tolvane/agents");
  EXPECT_TRUE(c->Postgres.Enabled);
  EXPECT_EQ(c->Postgres.DSN, "postgres://u@h/db");
  EXPECT_EQ(c->Postgres.MigrationDir, "/m");
  EXPECT_EQ(c->Postgres.MaxOpenConns, 0);
  // No rule in Load covers the idle connection count, so a negative number arrives unchanged.
  EXPECT_EQ(c->Postgres.MaxIdleConns, -1);
  EXPECT_EQ(c->Postgres.ConnMaxLifetime, 8);
  EXPECT_FALSE(c->Postgres.Prepared);
  EXPECT_EQ(c->Postgres.DedupRetentionSeconds, 0);
  EXPECT_EQ(c->Postgres.AuditRetentionSeconds, 86400);
  // Zero is a legal setting here and must not be mistaken for unset, which would give 2.
  EXPECT_EQ(c->Postgres.AcquireTimeoutSeconds, 0);
  // Comparing the optional with a number also fails when it is empty, so no separate check for a
  // value is needed.
  EXPECT_EQ(c->Postgres.TestIDReading, 1700000000000000000);
  EXPECT_EQ(c->Webhook.Secret, "s3cret");
  EXPECT_EQ(c->Webhook.SecretPrevious, "old-s3cret");
  EXPECT_EQ(c->Webhook.TimestampHeader, "X-T");
  EXPECT_EQ(c->Webhook.SignatureHeader, "X-S");
  EXPECT_EQ(c->Webhook.MaxSkewSeconds, 9);
  EXPECT_EQ(c->Webhook.MaxIDBytes, 64);
  EXPECT_EQ(c->Memory.MaxSessions, 10);
  EXPECT_EQ(c->Memory.MaxDedupRecords, 11);
  EXPECT_EQ(c->Memory.DedupRetentionSeconds, 12);
  EXPECT_EQ(c->Memory.MaxAuditEvents, 0);
  EXPECT_EQ(c->Memory.MaxAuditBytes, 13);
  EXPECT_EQ(c->Observability.MetricsToken, "scrape-token");
  EXPECT_EQ(c->Observability.MetricsMaxChannels, 4);
  EXPECT_TRUE(c->Observability.AccessLog);
  EXPECT_EQ(c->Knowledge.File, "config/knowledge.yaml");
  EXPECT_EQ(c->RateLimit.WindowSeconds, 60);
  EXPECT_EQ(c->RateLimit.Max, 7);
  // " User " is trimmed by getEnv and lower-cased by Load before the peer-or-user rule sees it.
  EXPECT_EQ(c->RateLimit.Key, "user");
  EXPECT_EQ(c->RateLimit.RedisURL, "redis://:pw@127.0.0.1:6390/2");
  EXPECT_EQ(c->RateLimit.RedisTimeoutMs, 25);
}

TEST(ConfigLoad, BlankTextSettingsAreEmpty) {
  // Blanks alone leave the setting off, not set to blanks.
  auto c = Load(envOf({
      {"TOLVANE_TRUSTED_PROXIES", " \t "},
      {"TOLVANE_AGENT_API_TOKEN", "  "},
      {"TOLVANE_WEBHOOK_SECRET_PREVIOUS", "\n\u00a0"},
  }));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->HTTP.TrustedProxies, "");
  EXPECT_EQ(c->HTTP.AgentAPIToken, "");
  // The input was a newline and a no-break space, so both have to count as white space.
  EXPECT_EQ(c->Webhook.SecretPrevious, "");
}

// The only test here that goes through ProcessEnv. The blanks around 42 show that the real
// environment passes through the same trimming as the fake one.
TEST(ConfigLoad, ReadsTheProcessEnvironment) {
  ::setenv("TOLVANE_READ_TIMEOUT_SEC", " 42 ", 1);
  auto c = Load();
  ::unsetenv("TOLVANE_READ_TIMEOUT_SEC");
  // Checked only after the variable has been removed: a failing ASSERT leaves the test at once and
  // would otherwise leave the setting behind for later tests in the process.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->HTTP.ReadTimeout, 42);
}

// Covers the rules one at a time and then in pairs. A pair breaks two rules at once and expects
// the message of the earlier one, which is what fixes the order of the checks in Load.
TEST(ConfigLoad, RulesFailInOrderWithTheirTexts) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    const char* error;  // nullptr: Load succeeds
  };
  // Malformed or oversized numbers such as "abc" and "99999999999999999999" expect success,
  // because the reader swaps in a valid default before any rule runs. "0" and "-1" do parse, so
  // they reach the rule and fail. The window cases sit on both sides of the upper bound: 31622400
  // loads and 31622401 does not.
  const Case cases[] = {
      {{{"TOLVANE_MAX_BODY_BYTES", "0"}}, "TOLVANE_MAX_BODY_BYTES must be positive"},
      {{{"TOLVANE_MAX_BODY_BYTES", "-1"}}, "TOLVANE_MAX_BODY_BYTES must be positive"},
      {{{"TOLVANE_MAX_BODY_BYTES", "abc"}}, nullptr},
      {{{"TOLVANE_MAX_BODY_BYTES", "99999999999999999999"}}, nullptr},
      {{{"TOLVANE_POSTGRES_ENABLED", "true"}},
       "TOLVANE_POSTGRES_DSN must not be empty when postgres is enabled"},
      {{{"TOLVANE_POSTGRES_ENABLED", "1"}, {"TOLVANE_POSTGRES_DSN", " \t "}},
       "TOLVANE_POSTGRES_DSN must not be empty when postgres is enabled"},
      {{{"TOLVANE_POSTGRES_ENABLED", "false"}, {"TOLVANE_POSTGRES_DSN", ""}}, nullptr},
      {{{"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "0"}},
       "TOLVANE_WEBHOOK_MAX_SKEW_SECONDS must be positive"},
      {{{"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "-5"}},
       "TOLVANE_WEBHOOK_MAX_SKEW_SECONDS must be positive"},
      {{{"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "abc"}}, nullptr},
      {{{"TOLVANE_MAX_BODY_BYTES", "0"}, {"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "0"}},
       "TOLVANE_MAX_BODY_BYTES must be positive"},
      {{{"TOLVANE_POSTGRES_ENABLED", "on"}, {"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "0"}},
       "TOLVANE_POSTGRES_DSN must not be empty when postgres is enabled"},
      {{{"TOLVANE_MEMORY_MAX_SESSIONS", "-1"}}, "TOLVANE_MEMORY_MAX_SESSIONS must not be negative"},
      {{{"TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS", "-3"},
        {"TOLVANE_MEMORY_MAX_AUDIT_EVENTS", "-1"}},
       "TOLVANE_MEMORY_DEDUP_RETENTION_SECONDS must not be negative"},
      {{{"TOLVANE_MEMORY_MAX_AUDIT_EVENTS", "0"}}, nullptr},
      {{{"TOLVANE_MEMORY_MAX_AUDIT_BYTES", "-1"}},
       "TOLVANE_MEMORY_MAX_AUDIT_BYTES must not be negative"},
      {{{"TOLVANE_MEMORY_MAX_AUDIT_BYTES", "0"}}, nullptr},
      {{{"TOLVANE_MAX_ID_BYTES", "0"}}, "TOLVANE_MAX_ID_BYTES must be positive"},
      {{{"TOLVANE_MAX_ID_BYTES", "-256"}}, "TOLVANE_MAX_ID_BYTES must be positive"},
      {{{"TOLVANE_MAX_ID_BYTES", "abc"}}, nullptr},
      {{{"TOLVANE_MAX_ID_BYTES", "1"}}, nullptr},
      {{{"TOLVANE_WEBHOOK_MAX_SKEW_SECONDS", "0"}, {"TOLVANE_MAX_ID_BYTES", "0"}},
       "TOLVANE_WEBHOOK_MAX_SKEW_SECONDS must be positive"},
      {{{"TOLVANE_MAX_ID_BYTES", "0"}, {"TOLVANE_MEMORY_MAX_AUDIT_BYTES", "-1"}},
       "TOLVANE_MAX_ID_BYTES must be positive"},
      {{{"TOLVANE_POSTGRES_DEDUP_RETENTION_SEC", "-1"}},
       "TOLVANE_POSTGRES_DEDUP_RETENTION_SEC must not be negative"},
      {{{"TOLVANE_POSTGRES_AUDIT_RETENTION_SEC", "-1"}},
       "TOLVANE_POSTGRES_AUDIT_RETENTION_SEC must not be negative"},
      {{{"TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC", "-2"}},
       "TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC must not be negative"},
      {{{"TOLVANE_MEMORY_MAX_SESSIONS", "-1"}, {"TOLVANE_POSTGRES_ACQUIRE_TIMEOUT_SEC", "-2"}},
       "TOLVANE_MEMORY_MAX_SESSIONS must not be negative"},
      {{{"TOLVANE_RATE_LIMIT_WINDOW_SEC", "0"}},
       "TOLVANE_RATE_LIMIT_WINDOW_SEC must be between 1 and 31622400"},
      {{{"TOLVANE_RATE_LIMIT_WINDOW_SEC", "31622401"}},
       "TOLVANE_RATE_LIMIT_WINDOW_SEC must be between 1 and 31622400"},
      {{{"TOLVANE_RATE_LIMIT_WINDOW_SEC", "31622400"}}, nullptr},
      {{{"TOLVANE_RATE_LIMIT_MAX", "-1"}}, "TOLVANE_RATE_LIMIT_MAX must be positive"},
      {{{"TOLVANE_RATE_LIMIT_MAX", "1"}}, nullptr},
      {{{"TOLVANE_RATE_LIMIT_KEY", "header"}}, "TOLVANE_RATE_LIMIT_KEY must be peer or user"},
      {{{"TOLVANE_RATE_LIMIT_KEY", "PEER"}}, nullptr},
      {{{"TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS", "0"}},
       "TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS must be positive"},
      {{{"TOLVANE_MEMORY_MAX_AUDIT_BYTES", "-1"}, {"TOLVANE_RATE_LIMIT_MAX", "0"}},
       "TOLVANE_MEMORY_MAX_AUDIT_BYTES must not be negative"},
      {{{"TOLVANE_RATE_LIMIT_KEY", "x"}, {"TOLVANE_RATE_LIMIT_REDIS_TIMEOUT_MS", "0"}},
       "TOLVANE_RATE_LIMIT_KEY must be peer or user"},
  };
  for (const auto& c : cases) {
    std::string label;
    // Names the failing row by its variables, for example "TOLVANE_MAX_BODY_BYTES=0 ", since the
    // rows have no titles of their own.
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    SCOPED_TRACE(label);
    auto got = Load(envOf(c.env));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
    } else {
      // Stops the row's check here if Load succeeded, before the error is read from the result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// The fallback of 10 is not the value of any accepted row, so a result of 10 can only mean that
// the text was turned down.
TEST(ConfigReaders, Integers) {
  struct Case {
    // Optional so that a row can stand for an unset variable as well as for an empty one.
    std::optional<std::string> value;
    int64_t want;
  };
  // Leading zeros do not switch to octal, and "0x7", "1_000" and "1e3" stop at their first
  // character that is not a digit. The last rows bracket the 64-bit range: both extremes parse,
  // and one step beyond either gives the fallback.
  const Case cases[] = {
      {std::nullopt, 10},
      {"", 10},
      {"   ", 10},
      {" 7 ", 7},
      {"\t7\n", 7},
      {"\u00a07\u3000", 7},  // no-break and ideographic spaces
      {"+7", 7},
      {"-7", -7},
      {"0", 0},
      {"007", 7},
      {"7s", 10},
      {"7.0", 10},
      {"0x7", 10},
      {"abc", 10},
      {"1_000", 10},
      {"1e3", 10},
      {"+", 10},
      {"-", 10},
      {"+-7", 10},
      {"7 7", 10},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 10},
      {"-9223372036854775809", 10},
      {"99999999999999999999", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> vars;
    // Without a value the map stays empty, which makes the lookup report the variable as unset.
    if (c.value) vars["K"] = *c.value;
    // Both readers run over the same table, so they cannot drift apart in what they accept.
    EXPECT_EQ(getEnvInt(envOf(vars), "K", 10), c.want);
    EXPECT_EQ(getEnvInt64(envOf(vars), "K", 10), c.want);
  }
}

// Rows with a recognised word use the opposite fallback, so returning the fallback by mistake
// cannot pass for reading the word.
TEST(ConfigReaders, Booleans) {
  struct Case {
    std::optional<std::string> value;
    bool fallback;
    bool want;
  };
  // Unrecognised texts expect their own fallback back; "y" and "enabled" appear with both
  // fallbacks to show that they mean neither true nor false. In "tru e" the blank is inside the
  // word, where trimming does not reach.
  const Case cases[] = {
      {std::nullopt, true, true}, {"", true, true},          {"  ", false, false},
      {"1", false, true},         {"true", false, true},     {"yes", false, true},
      {"on", false, true},        {"TRUE", false, true},     {" On ", false, true},
      {"\tyes\n", false, true},   {"YES", false, true},      {"0", true, false},
      {"false", true, false},     {"no", true, false},       {"off", true, false},
      {"OFF", true, false},       {"y", false, false},       {"t", false, false},
      {"2", false, false},        {"enabled", false, false}, {"y", true, true},
      {"enabled", true, true},    {"tru e", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["K"] = *c.value;
    EXPECT_EQ(getEnvBool(envOf(vars), "K", c.fallback), c.want);
  }
}

// Shows where trimming ends: Unicode blanks at either end go, while blanks inside the text and
// other multi-byte characters stay.
TEST(ConfigReaders, Text) {
  struct Case {
    std::optional<std::string> value;
    const char* want;
  };
  // The rows made only of blanks expect "dflt" and not an empty string, since getEnv looks for
  // emptiness after trimming. A zero-width space, in contrast, remains part of the value.
  const Case cases[] = {
      {std::nullopt, "dflt"},
      {"", "dflt"},
      {" \t\r\n\v\f", "dflt"},
      {"\u2003\u2028\u0085", "dflt"},  // em space, line separator, next line
      {"  a b  ", "a b"},
      {"\u3000value\u00a0", "value"},
      {"\u4e2d\u6587", "\u4e2d\u6587"},  // non-space multi-byte text stays
      {"x\u200b", "x\u200b"},            // zero-width space is not white space
  };
  for (const auto& c : cases) {
    // The label "<unset>" keeps the row without a value apart from the row with an empty one in a
    // failure message.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["K"] = *c.value;
    EXPECT_EQ(getEnv(envOf(vars), "K", "dflt"), c.want);
  }
}

}  // namespace
}  // namespace tolvane::config
