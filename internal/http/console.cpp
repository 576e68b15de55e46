/*
 * Answers GET and HEAD requests from a table of files held in memory. A request passes a method
 * check, a prefix check and a lookup by exact name; the first to fail ends it with 405 or 404. For
 * a file that is found, If-None-Match decides between a 304 without a body and a 200 with the
 * bytes.
 */
#include "internal/http/console.h"

#include <algorithm>

#include "internal/http/router.h"

namespace tolvane::http {
namespace {

namespace httpx = platform::httpx;

constexpr std::string_view kIndex = "index.html";

// The headers every console answer carries, the 304 included.
void setCommonHeaders(httpx::Headers& h, const console::Asset& file) {
  h.Set("ETag", std::string(file.ETag));
  h.Set("Cache-Control", "no-cache");
  h.Set("Content-Security-Policy", std::string(kConsoleCSP));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ETagMatches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    const size_t comma = if_none_match.find(',');
    // Without a comma, substr(0, npos) takes all that is left, so the last tag needs no case of
    // its own.
    std::string_view tag = trimBlanks(if_none_match.substr(0, comma));
    if_none_match =
        comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty() && tag == etag) return true;
  }
  return false;
}

StaticFiles::StaticFiles(std::span<const console::Asset> files, std::string_view prefix)
    : files_(files), prefix_(prefix) {}

const console::Asset* StaticFiles::Find(std::string_view name) const {
  auto it = std::find_if(files_.begin(), files_.end(),
                         [name](const console::Asset& a) { return a.Name == name; });
  return it == files_.end() ? nullptr : &*it;
}

void StaticFiles::Serve(httpx::ResponseWriter& w, const httpx::Request& r) const {
  if (r.method != "GET" && r.method != "HEAD") {
    writeMethodNotAllowed(w);
    return;
  }
  std::string_view path = r.path;
  if (!path.starts_with(prefix_)) {
    httpx::NotFound(w);
    return;
  }
  path.remove_prefix(prefix_.size());
  // With the prefix "/console/", the path "/console/app.js" looks up "app.js" and "/console/"
  // itself the index.
  const console::Asset* file = Find(path.empty() ? kIndex : path);
  if (file == nullptr) {
    httpx::NotFound(w);
    return;
  }
  httpx::Headers& h = w.Header();
  // Set before the ETag check so that the 200 and the 304 share them; Content-Type is added for
  // the 200 alone.
  setCommonHeaders(h, *file);
  if (ETagMatches(r.header.Get("If-None-Match"), file->ETag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", std::string(file->ContentType));
  w.WriteHeader(200);
  // A HEAD answer keeps the length; the server leaves the bytes out.
  w.Write(file->Body);
}

const StaticFiles& ConsoleFiles() {
  // Built once, on the first call, even when threads race for it; the views it keeps point to
  // static storage.
  static const StaticFiles kFiles(std::span(console::kAssets, console::kAssetCount),
                                  kConsolePrefix);
  return kFiles;
}

}  // namespace tolvane::http
