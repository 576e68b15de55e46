// The agents' console's files as the build embeds them: each file's bytes,
// content type and strong ETag, computed when the binary is built
// (web/embed_assets.cmake writes the table from web/console).
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::http::console {

struct Asset {
  std::string_view Name;         // path below the console's root: "index.html", "app.js"
  std::string_view ContentType;  // with its charset
  std::string_view ETag;         // quoted: "\"<sha-256 of the bytes, hex>\""
  std::string_view Body;
};

// The embedded files, sorted by name; they live as long as the program.
extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace tolvane::http::console
