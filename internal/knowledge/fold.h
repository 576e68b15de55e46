// The form in which messages and keywords are compared: text lower-cased code
// point by code point with the Unicode simple mappings, and for messages
// trimmed of white space at both ends.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::knowledge {

// `text` lower-cased code point by code point (the simple mappings); bytes
// that are not well-formed UTF-8 are kept as they are. With `trim`, white
// space at both ends is dropped.
std::string Prepare(std::string_view text, bool trim);

}  // namespace tolvane::knowledge
