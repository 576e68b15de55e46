/*
 * Puts a bearer-token check in front of other handlers, with either one shared token or a table of
 * per-agent token hashes. Both gates take the credentials from the Authorization header and send a
 * failed check through the same refusal, which counts it and chooses between 401 and 429. The
 * per-agent gate then ties the request to the token's owner: it rejects a query that names
 * somebody else and fills in the missing ids before it calls the next handler. The table is parsed
 * once from text and only read afterwards.
 */
#include "internal/http/handlers/agent_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>
#include <string_view>
#include <utility>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/text/text.h"
#include "internal/domain/text/utf8.h"
#include "internal/http/handlers/common.h"

namespace tolvane::http::handlers {
namespace {

constexpr std::string_view kScheme = "bearer";

// The credentials of a "Bearer" Authorization value, or no value for another
// scheme or a value without credentials.
std::optional<std::string_view> bearerCredentials(std::string_view value) {
  // Trimmed before the search, so "Bearer " loses its blank and counts as having no credentials.
  // Only the first blank splits: "Bearer a b" gives "a b", which is compared as a whole.
  value = domain::text::TrimSpace(value);
  const size_t blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos) return std::nullopt;
  if (!domain::text::EqualFoldASCII(value.substr(0, blank), kScheme)) return std::nullopt;
  std::string_view credentials = domain::text::TrimSpace(value.substr(blank + 1));
  if (credentials.empty()) return std::nullopt;
  return credentials;
}

// The refusal of a request without a right token: 429 when its client key
// is at the failure limit, else 401 (and the failure counted).
void refuseToken(platform::httpx::ResponseWriter& w, platform::httpx::Request& r,
                 platform::httpx::RateLimiter* failures) {
  // Allow records the failure while the key is under its limit and refuses
  // without recording once it is there.
  if (failures != nullptr && !failures->Allow(failures->ClientKey(r))) {
    platform::httpx::WriteRateLimited(w);
    return;
  }
  // Without a limiter every refusal ends here, as a 401.
  w.Header().Set("WWW-Authenticate", "Bearer");
  writeError(w, 401, domain::cserrors::kAuthAccessDenied);
}

using Digest = std::array<unsigned char, 32>;

// The array has exactly the 32 bytes SHA-256 writes; a longer digest would run past its end.
Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::optional<Digest> parseHexDigest(std::string_view hex) {
  Digest out{};
  // The exact length, checked first, keeps both indexes of the loop within the text.
  if (hex.size() != 2 * out.size()) return std::nullopt;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = platform::httpx::HexValue(hex[2 * i]);
    const int lo = platform::httpx::HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "5b" gives 5 * 16 + 11 = 91.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave `i` equal to `start` at the end of the line, and no empty field is
    // added. The fields are views into the caller's text.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The query parameters that name who acts, which a per-agent token fixes.
constexpr std::string_view kActingParams[] = {"agent_id", "actor_id"};

}  // namespace

domain::Result<AgentTokens> AgentTokens::Parse(std::string_view text) {
  AgentTokens tokens;
  // Runs parallel to `entries_`: both grow together at the end of the loop, so index i means the
  // same agent in each.
  std::vector<size_t> lines;  // the line of each entry
  size_t line_no = 0;
  while (!text.empty()) {
    // Counted before any line is skipped, so that errors give the line's place in the file, blank
    // lines and comments included.
    ++line_no;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // fields() splits only at spaces and tabs, so a "\r" left in place would become part of the
    // hash and make it 65 characters long.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string where = "agent tokens file line " + std::to_string(line_no) + ": ";
    const auto f = fields(line);
    if (f.empty() || f.front().starts_with('#')) continue;
    if (f.size() != 2) return domain::Fail(where + "want an agent id and the SHA-256 of its token");
    const std::string_view agent = f[0];
    if (agent.size() > kMaxAgentIDBytes || !domain::text::IsValidUtf8(agent)) {
      return domain::Fail(where + "agent id too long or not UTF-8");
    }
    auto hash = parseHexDigest(f[1]);
    if (!hash) return domain::Fail(where + "the SHA-256 must be 64 hex digits");
    // Neither an id nor a hash may repeat. Two agents with one hash would leave it open whom the
    // token names.
    for (size_t i = 0; i < tokens.entries_.size(); ++i) {
      const Entry& e = tokens.entries_[i];
      if (e.agent_id == agent) {
        return domain::Fail(where + "agent listed before, on line " + std::to_string(lines[i]));
      }
      if (e.hash == *hash) {
        return domain::Fail(where + "same token as line " + std::to_string(lines[i]));
      }
    }
    tokens.entries_.push_back(Entry{std::string(agent), *hash});
    lines.push_back(line_no);
  }
  if (tokens.entries_.empty()) return domain::Fail("agent tokens file lists no agent");
  return tokens;
}

// Hashing first gives both sides 32 bytes, whatever the length of `token`. The loop runs on after
// a match; as Parse refuses repeated hashes, at most one entry can set `found`. The pointer stays
// valid as long as this object does.
const std::string* AgentTokens::Find(std::string_view token) const {
  const Digest digest = sha256(token);
  const std::string* found = nullptr;
  for (const Entry& e : entries_) {
    const bool same = CRYPTO_memcmp(e.hash.data(), digest.data(), digest.size()) == 0;
    found = same ? &e.agent_id : found;
  }
  return found;
}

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
  // The credentials of a request are trimmed too, so a configured token that kept its outer blanks
  // could never match.
  std::string trimmed(domain::text::TrimSpace(token));
  if (trimmed.empty()) return next;
  return [token = std::move(trimmed), failures = std::move(failures), next = std::move(next)](
             platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
    if (BearerMatches(r, token)) {
      next(w, r);
      return;
    }
    refuseToken(w, r, failures.get());
  };
}

platform::httpx::Handler RequireAgentTokens(std::shared_ptr<const AgentTokens> tokens,
                                            std::shared_ptr<platform::httpx::RateLimiter> failures,
                                            platform::httpx::Handler next) {
  return [tokens = std::move(tokens), failures = std::move(failures), next = std::move(next)](
             platform::httpx::ResponseWriter& w, platform::httpx::Request& r) {
    auto credentials = bearerCredentials(r.header.Get("Authorization"));
    // Missing credentials and an unknown token both end as null and get the same refusal.
    const std::string* agent = credentials ? tokens->Find(*credentials) : nullptr;
    if (agent == nullptr) {
      refuseToken(w, r, failures.get());
      return;
    }
    std::string named;  // the parameters to put in front of the query
    // Both parameters are checked before the query is changed, so a request refused for its second
    // one leaves it as it came.
    for (std::string_view key : kActingParams) {
      const std::string given = queryParam(r, key);
      if (given.empty()) {
        // Escaped because an id may hold characters with a meaning in a query: "a&b" unescaped
        // would end the value after "a".
        named.append(key).append("=").append(platform::httpx::QueryEscape(*agent)).append("&");
      } else if (given != *agent) {
        // Not sent through refuseToken, as the token was right: a wrong id does not count towards
        // the failure limit.
        writeError(w, 403, domain::cserrors::kAuthAgentMismatch);
        return;
      }
    }
    // In front, the values put here are the first of their keys, the ones
    // the handlers read.
    if (!named.empty()) {
      // Each added parameter ends in "&" to join it to the query; with nothing to follow, the last
      // one is dropped, leaving "agent_id=amy&actor_id=amy".
      if (r.raw_query.empty()) named.pop_back();
      r.raw_query.insert(0, named);
    }
    next(w, r);
  };
}

}  // namespace tolvane::http::handlers
