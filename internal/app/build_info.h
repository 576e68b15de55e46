// What this binary was built from: the project's version and the git commit
// of the source tree ("unknown" outside a git checkout, "-dirty" appended
// when the tree had changes), filled in at build time; and the API
// description served at /openapi.json, compiled in from docs/openapi.json.
#pragma once

#include <string_view>

namespace tolvane::app {

std::string_view BuildVersion();
std::string_view BuildCommit();
std::string_view OpenAPIDocument();

}  // namespace tolvane::app
