/*
 * Implements the request and response helpers that handlers share: header fields, body reading,
 * percent-decoding, status phrases and two ready-made answers. Query and path decoding run through
 * one decoder, which differs between them only in its treatment of "+". Redirect builds on the
 * rest, taking its phrase from StatusText and passing its location through both an ASCII and an
 * HTML escape. Both answers complete their header fields before WriteHeader and write the body
 * last.
 */
#include "internal/platform/httpx/http.h"

#include <string>
#include <utility>

#include "internal/domain/text/text.h"
#include "internal/platform/httpx/percent_escape.h"

namespace tolvane::platform::httpx {
namespace {

// The most ReadAll asks for in one read, not a limit on the body: 100 KiB in memory takes reads of
// 32, 32, 32 and 4 KiB, then an empty one that ends the loop.
constexpr size_t kReadAllChunk = 32 * 1024;

using domain::text::EqualFoldASCII;

// Percent-decodes `s` into `out` (emptied first, its room kept); with
// `plus_is_space` a "+" becomes a blank (query form). False when a "%" is not
// followed by two hex digits.
bool unescapeInto(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  // Decoding never lengthens the text (three bytes become one, a "+" stays one byte), so this room
  // is enough for the whole result.
  out.reserve(s.size());
  const auto nextSpecial = [&](size_t from) {
    if (!plus_is_space) return s.find('%', from);
    for (size_t k = from; k < s.size(); ++k) {
      if (s[k] == '%' || s[k] == '+') return k;
    }
    return std::string_view::npos;
  };
  size_t i = 0;
  // Each round copies the plain run up to the next special byte, then decodes that byte. After an
  // escape at the very end, `i` equals the size: the search finds nothing, an empty run is
  // appended and the loop returns true.
  for (;;) {
    // Runs without an escape (all of most paths) go over whole.
    const size_t next = nextSpecial(i);
    out.append(s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (next == std::string_view::npos) return true;
    i = next;
    // Reached only in query form, since in path form the search stops at "%" alone and a "+" is
    // copied as part of a run.
    if (s[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    // Both digits must lie inside `s`: for "%4", i = 0 and the size is 2, so 2 >= 2 refuses it
    // before s[2] is read.
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, which is "/". Skipping all three bytes keeps the decoded one
    // from being looked at again, so "%2541" yields "%41" and not "A".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
}

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  if (!unescapeInto(s, plus_is_space, out)) return std::nullopt;
  return out;
}

// Replaces byte by byte in a single pass, so the "&" that starts a replacement is not escaped
// again. Both quote characters are covered because Redirect puts the result inside a quoted
// attribute as well.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A Location value must stay ASCII: bytes above 0x7f are percent-escaped.
std::string hexEscapeNonASCII(std::string_view s) {
  // The predicate names the bytes that stay. "%" is among them, so escapes already present in the
  // location are not escaped twice.
  return PercentEscape(s, [](unsigned char b) { return b < 0x80; });
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Overwrites the first match where it stands, so the field keeps its position, and removes later
// matches; without a match the field goes to the end.
void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return EqualFoldASCII(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Starts behind `first`, so erasing the tail leaves that iterator valid. `name` may be moved
  // from only after this search, because the lambda still compares against it.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const auto& f) { return EqualFoldASCII(f.first, name); });
  fields_.erase(rest, fields_.end());
  first->first = std::move(name);
  first->second = std::move(value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

// The view points into the stored field, so it must not be used after that field is changed or
// removed. An empty value looks the same as an absent name; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string_view PeerHost(std::string_view remote_addr) {
  const size_t colon = remote_addr.rfind(':');
  return colon != std::string_view::npos && colon > 0 ? remote_addr.substr(0, colon) : remote_addr;
}

// Appends each chunk before asking for the next, since a chunk's view ends with the following
// call. On an error the bytes gathered so far are dropped and only the error is returned.
domain::Result<std::string> ReadAll(BodyReader& body) {
  std::string out;
  for (;;) {
    auto chunk = body.Next(kReadAllChunk);
    if (!chunk) return domain::Fail(chunk.error());
    if (chunk->empty()) return out;
    out.append(*chunk);
  }
}

// Cuts one pair after another off the front of the query and decodes key and value separately. A
// pair that cannot be decoded is passed over, so "q=%zz&q=ok" gives "ok" for "q".
std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A ";" was once a second separator; such pairs are ambiguous and skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "q=a=b" has the value "a=b". Splitting comes before
    // decoding, which lets an escaped "&" or "=" be part of a key or value.
    auto eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    // The comparison uses the decoded key, so "my+key" and "my%20key" both match "my key".
    if (!k || *k != key) continue;
    auto v =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    return std::move(*v);
  }
  return {};
}

// The -1 lets the decoder above test both digits of an escape before combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The explicit ranges do not depend on the locale, and a byte above 0x7f fits none of them, so
// each byte of a UTF-8 sequence is escaped.
std::string QueryEscape(std::string_view s) {
  return PercentEscape(s, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

std::optional<std::string> UnescapePath(std::string_view raw) { return unescape(raw, false); }

bool UnescapePath(std::string_view raw, std::string& out) { return unescapeInto(raw, false, out); }

// The phrases are string literals, so the returned view stays valid for the whole run of the
// program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

void NotFound(ResponseWriter& w) {
  auto& h = w.Header();
  // A length set earlier by a handler would describe another body than the one written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// The body is a short link to the location, labelled with the status phrase. It is written only
// for GET and HEAD, and only when no Content-Type was set beforehand.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  auto& h = w.Header();
  // A handler that chose its own Content-Type also chose its own body.
  bool had_content_type = h.Has("Content-Type");
  std::string loc = hexEscapeNonASCII(location);
  bool with_body = !had_content_type && (r.method == "GET" || r.method == "HEAD");
  std::string body;
  if (with_body) {
    body.append("<a href=\"")
        .append(htmlEscape(loc))
        .append("\">")
        .append(StatusText(status))
        .append("</a>.\n\n");
  }
  h.Set("Location", std::move(loc));
  if (with_body) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (with_body) w.Write(body);
}

}  // namespace tolvane::platform::httpx
