// The static handler of the agents' console: serves the page's files,
// compiled into the binary, below "/console/" with the headers of an admin
// page (a strict Content-Security-Policy, no sniffing, no referrer), a strong
// ETag per file and revalidation on every load (304 on a matching
// If-None-Match). GET and HEAD only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/http/console_assets.h"
#include "internal/platform/httpx/http.h"

namespace tolvane::http {

// The path the console is served below; "/console" redirects here (the mux's
// rule for a subtree root).
inline constexpr std::string_view kConsolePrefix = "/console/";

// The Content-Security-Policy of every console answer: everything from the
// page's own origin only, no inline script or style, no plugins, never framed.
inline constexpr std::string_view kConsoleCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

class StaticFiles {
 public:
  // Serves `files` below `prefix` (which ends in "/"); the prefix itself
  // serves "index.html". Both must outlive the handler.
  StaticFiles(std::span<const console::Asset> files, std::string_view prefix);

  // 200 with the file, 304 when If-None-Match names its ETag, 404 (the
  // server's plain answer) for a name not in the set, 405 (the router's fixed
  // body) for a method other than GET and HEAD.
  void Serve(platform::httpx::ResponseWriter& w, const platform::httpx::Request& r) const;

  // The file named `name` below the prefix, or null.
  const console::Asset* Find(std::string_view name) const;

 private:
  std::span<const console::Asset> files_;
  std::string_view prefix_;
};

// The console's embedded files below kConsolePrefix.
const StaticFiles& ConsoleFiles();

// Whether an If-None-Match field value names `etag` (quoted), by the weak
// comparison that field uses: "*", or any listed tag with or without "W/".
bool ETagMatches(std::string_view if_none_match, std::string_view etag);

}  // namespace tolvane::http
