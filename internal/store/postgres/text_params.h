// Text and JSON statement parameters in the form PostgreSQL stores. Its text
// columns take only well-formed UTF-8 without NUL characters, and jsonb also
// refuses the escape \u0000. Intake cuts a message at a byte count, possibly
// inside a character, and a channel may post a NUL; the stores pass every text
// they write or look up through these helpers, so such a value is stored with
// U+FFFD in place of each offending part instead of failing the statement.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/json/writer.h"

namespace tolvane::store::postgres {

// `s` with every ill-formed UTF-8 part and every NUL replaced by U+FFFD.
std::string ValidText(std::string_view s);

// The JSON object text of `m` (keys in ascending byte order), with NUL
// characters in its keys and strings replaced by U+FFFD.
std::string ValidJSON(const domain::json::JsonMap& m);

}  // namespace tolvane::store::postgres
