// ServeMux: the path multiplexer. Patterns without a final "/" match one path
// exactly; patterns with it match every path below (a subtree); the longest
// matching pattern wins. Matching uses the decoded path. A subtree root asked
// for without its slash, and any path not in clean form (repeated slashes,
// "." or ".." segments), are redirected (301) with the query kept; a path that
// matches nothing gets the standard 404 answer.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/httpx/http.h"

namespace tolvane::platform::httpx {

class ServeMux {
 public:
  // Registers `h` for `pattern`, which must start with "/". A pattern already
  // registered keeps its first handler; an empty pattern, one without the
  // leading "/" and an empty handler are ignored.
  void Handle(std::string pattern, Handler h);

  // Dispatches one request. Read-only: safe for concurrent requests.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* match(std::string_view path) const;
  bool hasExact(std::string_view pattern) const;

  std::vector<Entry> entries_;
};

// The clean form of `path`: one "/" between segments, no "." or ".."
// segments, a final "/" kept when the path had one.
std::string CleanPath(std::string_view path);
// Whether CleanPath would give `path` back unchanged, found without building
// the clean form.
bool IsCleanPath(std::string_view path);

}  // namespace tolvane::platform::httpx
