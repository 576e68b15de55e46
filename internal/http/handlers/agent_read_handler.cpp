/*
 * Turns a request's path and query into a store call and the result into a JSON body. The routes
 * that read a store check their input first, so a bad list parameter or an empty id is answered
 * before the store is asked, and a failed read goes to writeStoreError. Paging keeps no state on
 * the server: encodeTicketCursor packs the order and the last ticket's key into text, and
 * parseListQuery turns that text back into the query's After. Bodies are built whole before the
 * status is written, so a failure never follows a half-sent answer.
 */
#include "internal/http/handlers/agent_read_handler.h"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/json/writer.h"
#include "internal/http/handlers/common.h"
#include "internal/http/handlers/store_errors.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;
namespace dt = domain::ticket;
namespace httpx = platform::httpx;

constexpr std::string_view kOrderNewest = "newest";
constexpr std::string_view kOrderOldest = "oldest";

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Collects input bits in acc and emits a character for every six. "n:" is 01101110 00111010, which
// splits into 27, 35 and a last group 1010 filled with zeros to 40, giving "bjo".
std::string base64URL(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  // Old bits may fall off the top of acc unharmed: at most 4 are pending when a byte adds 8, so
  // only the low 12 matter.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64URL[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kBase64URL[(acc << (6 - bits)) & 63]);
  return out;
}

// Reverses base64URL and accepts one spelling per byte string: "bjo" gives "n:", but "bjp" is
// refused because its two leftover bits are 01. A lone last character leaves 6 bits and is refused
// too. Empty input gives an empty string, not none.
std::optional<std::string> unbase64URL(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    // Also refuses '=' padding, which base64URL never writes.
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A well-formed text leaves fewer than 6 bits, all zero.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A decimal integer that is the whole of `s`.
template <class Int>
std::optional<Int> parseInt(std::string_view s) {
  Int v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first foreign character, so "5x" parses 5 but leaves end before the x.
  // A number too large for Int is reported through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Cuts `s` at its first ':' into the head (returned) and the rest (left in
// `s`); none without a ':'.
std::optional<std::string_view> field(std::string_view& s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The head views the same characters as `s`, so it stays valid after `s` moves on, as long as
  // the underlying text lives.
  std::string_view head = s.substr(0, colon);
  s.remove_prefix(colon + 1);
  return head;
}

// The query of a list request, or none when a parameter is out of bounds.
std::optional<dt::TicketQuery> parseListQuery(const httpx::Request& r) {
  dt::TicketQuery q;
  q.Status = queryParam(r, "status");
  if (!q.Status.empty()) {
    bool known = false;
    // The match is exact, so "OPEN" is refused although "open" is known.
    for (std::string_view s : dt::kStatuses) known = known || q.Status == s;
    if (!known) return std::nullopt;
  }
  q.Channel = queryParam(r, "channel");
  q.Assignee = queryParam(r, "assignee");
  // Sizes are counted in bytes after queryParam has trimmed the value.
  if (q.Channel.size() > kMaxFilterBytes || q.Assignee.size() > kMaxFilterBytes) {
    return std::nullopt;
  }
  const std::string order = queryParam(r, "order");
  if (order == kOrderOldest) {
    q.Newest = false;
  } else if (!order.empty() && order != kOrderNewest) {
    return std::nullopt;
  }
  q.Limit = kDefaultPageSize;
  if (const std::string limit = queryParam(r, "limit"); !limit.empty()) {
    auto n = parseInt<int64_t>(limit);
    if (!n || *n < 1 || *n > kMaxPageSize) return std::nullopt;
    q.Limit = *n;
  }
  if (const std::string cursor = queryParam(r, "cursor"); !cursor.empty()) {
    // The order must be settled by now: the cursor is checked against q.Newest, and one made for
    // the other order is refused.
    q.After = decodeTicketCursor(q.Newest, cursor);
    if (!q.After) return std::nullopt;
  }
  return q;
}

}  // namespace

// The text before encoding is order, seconds, nanoseconds and id, such as "n:1767225602:0:t2". The
// id goes last because it may contain ':' itself.
std::string encodeTicketCursor(bool newest, const dt::Ticket& last) {
  std::string raw(newest ? "n:" : "o:");
  raw += std::to_string(last.CreatedAt.UnixSeconds());
  raw += ':';
  raw += std::to_string(last.CreatedAt.Nanos());
  raw += ':';
  raw += last.ID;
  return base64URL(raw);
}

std::optional<dt::TicketKey> decodeTicketCursor(bool newest, std::string_view cursor) {
  auto raw = unbase64URL(cursor);
  if (!raw) return std::nullopt;
  // `rest` and the fields cut from it point into `raw`, which must stay alive until the id is
  // copied into the key.
  std::string_view rest = *raw;
  auto order = field(rest);
  if (!order || *order != (newest ? "n" : "o")) return std::nullopt;
  auto seconds_text = field(rest);
  auto nanos_text = field(rest);
  // A field that finds no ':' leaves `rest` unchanged, so the second cut fails as well and one
  // check covers both.
  if (!seconds_text || !nanos_text) return std::nullopt;
  auto seconds = parseInt<int64_t>(*seconds_text);
  auto nanos = parseInt<int32_t>(*nanos_text);
  // Seconds may be negative, for times before 1970, but the nanoseconds must stay within one
  // second.
  if (!seconds || !nanos || *nanos < 0 || *nanos >= 1'000'000'000) return std::nullopt;
  return dt::TicketKey{domain::Instant::FromUnix(*seconds, *nanos), std::string(rest)};
}

AgentReadHandler::AgentReadHandler(dt::TicketBrowser& tickets,
                                   domain::session::ConversationReader& sessions,
                                   bool per_agent_tokens)
    : tickets_(tickets), sessions_(sessions), per_agent_tokens_(per_agent_tokens) {}

void AgentReadHandler::WhoAmI(httpx::ResponseWriter& w, httpx::Request& r) {
  // Without per-agent tokens the parameter is whatever the client wrote, so it is ignored.
  const std::string agent = per_agent_tokens_ ? queryParam(r, "actor_id") : std::string();
  writeJSON(w, 200, domain::json::JsonMap{{"agent_id", agent}});
}

void AgentReadHandler::ListTickets(httpx::ResponseWriter& w, httpx::Request& r) {
  auto q = parseListQuery(r);
  if (!q) {
    writeError(w, 400, cserrors::kReqListParam);
    return;
  }
  auto page = tickets_.ListTickets(r.ctx, *q);
  if (!page) {
    writeStoreError(w, StoreCall::kAgentTickets, page.error());
    return;
  }
  std::string out;
  domain::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("items");
  jw.BeginArray();
  for (const auto& t : page->Items) WriteJSON(jw, t);
  jw.EndArray();
  jw.Key("next_cursor");
  // The cursor names the last ticket shown, in the order just used. With three tickets and limit
  // 2, the first page ends at the second ticket and the next holds the third with an empty cursor.
  // The emptiness test must come before back(), which needs an element.
  jw.String(page->More && !page->Items.empty() ? encodeTicketCursor(q->Newest, page->Items.back())
                                               : std::string());
  jw.EndObject();
  writeJSONBytes(w, 200, out);
}

void AgentReadHandler::TicketHistory(httpx::ResponseWriter& w, httpx::Request& r) {
  // For ".../tickets/t1/history" this leaves "t1"; for ".../tickets//history" nothing is left and
  // the answer is 404.
  const std::string id(pathParam(r.path, kAgentTicketsPrefix, {kAgentHistorySuffix}));
  if (id.empty()) {
    writeError(w, 404, cserrors::kTicketNotFound);
    return;
  }
  auto history = tickets_.History(r.ctx, id);
  if (!history) {
    writeStoreError(w, StoreCall::kAgentHistory, history.error());
    return;
  }
  writeItems(w, *history);
}

void AgentReadHandler::GetSession(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id(pathParam(r.path, kAgentSessionsPrefix));
  if (id.empty()) {
    writeError(w, 404, cserrors::kSesNotFound);
    return;
  }
  auto conv = sessions_.GetConversation(r.ctx, id);
  if (!conv) {
    writeStoreError(w, StoreCall::kAgentSession, conv.error());
    return;
  }
  // Refers into `conv`, which has to outlive the writing below. Fields are written one by one, so
  // a new Session field stays out of the answer until it is added here.
  const domain::session::Session& s = conv->Record;
  std::string out;
  domain::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("messages");
  jw.BeginArray();
  for (const auto& m : conv->Messages) {
    jw.BeginObject();
    jw.Key("direction");
    jw.String(m.Direction);
    jw.Key("content");
    jw.String(m.Content);
    jw.Key("at");
    jw.Time(m.Timestamp);
    jw.EndObject();
  }
  jw.EndArray();
  jw.Key("session");
  jw.BeginObject();
  jw.Key("id");
  jw.String(s.ID);
  jw.Key("channel");
  jw.String(s.Channel);
  jw.Key("open_id");
  jw.String(s.OpenID);
  jw.Key("status");
  jw.String(s.Status);
  jw.Key("turn_count");
  jw.Int(s.TurnCount);
  jw.Key("last_message_at");
  jw.Time(s.LastMessageAt);
  jw.EndObject();
  jw.EndObject();
  writeJSONBytes(w, 200, out);
}

}  // namespace tolvane::http::handlers
