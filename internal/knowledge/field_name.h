// How a knowledge draft's fields are named in its faults, as in the file
// ("intents[2].keywords[0]"): shared by the table's checks and the file's
// reader, which notes each field's line under the same name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::knowledge::detail {

// The item `i` of the list `path`: "intents[2]".
inline std::string Indexed(std::string_view path, size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}

}  // namespace tolvane::knowledge::detail
