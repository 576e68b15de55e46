#include "internal/platform/httpx/mux.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/httpx/percent_escape.h"

namespace tolvane::platform::httpx {
namespace {

constexpr int kMovedPermanently = 301;
constexpr int kBadRequest = 400;

// Whether a byte may stand unescaped in the path of a URL: letters, digits,
// "-", "_", ".", "~" and the sub-delimiters that keep no special meaning in a
// path. Everything else ("?", "#", "%", blanks, controls, non-ASCII, ...) is
// escaped.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) { return PercentEscape(path, pathSafe); }

void redirectTo(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string location = escapePath(path);
  if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
  Redirect(w, r, location, kMovedPermanently);
}

bool isSubtree(std::string_view pattern) { return !pattern.empty() && pattern.back() == '/'; }

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Lexical clean of a rooted path: drop empty and "." segments, let ".."
  // remove the segment before it (never climbing above the root).
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the root is neither empty (but the one a final "/"
  // leaves) nor "." nor "..".
  size_t i = 1;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = end + 1;
  }
  return true;
}

void ServeMux::Handle(std::string pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/' || !h || hasExact(pattern)) return;
  entries_.push_back(Entry{std::move(pattern), std::move(h)});
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*" || r.path.empty()) {
    w.Header().Set("Connection", "close");
    w.WriteHeader(kBadRequest);
    return;
  }
  // Most paths come clean: only the others get a clean copy built.
  std::string cleaned;
  std::string_view clean = r.path;
  if (!IsCleanPath(clean)) {
    cleaned = CleanPath(clean);
    clean = cleaned;
  }
  // A subtree root asked for without its final slash goes to the subtree,
  // unless that exact path has a pattern of its own.
  if (clean.back() != '/' && !hasExact(clean)) {
    std::string subtree(clean);
    subtree.push_back('/');
    if (hasExact(subtree)) {
      redirectTo(w, r, subtree);
      return;
    }
  }
  if (clean != r.path) {
    redirectTo(w, r, clean);
    return;
  }
  const Entry* e = match(r.path);
  if (e == nullptr) {
    NotFound(w);
    return;
  }
  e->handler(w, r);
}

const ServeMux::Entry* ServeMux::match(std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (e.pattern == path) return &e;
    if (!isSubtree(e.pattern) || !path.starts_with(e.pattern)) continue;
    if (best == nullptr || e.pattern.size() > best->pattern.size()) best = &e;
  }
  return best;
}

bool ServeMux::hasExact(std::string_view pattern) const {
  for (const auto& e : entries_) {
    if (e.pattern == pattern) return true;
  }
  return false;
}

}  // namespace tolvane::platform::httpx
