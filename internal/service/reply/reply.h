// Replies: the canned answer of the turn's knowledge table for a recognized
// intent.
#pragma once

#include <string_view>

#include "internal/domain/intent/intent.h"
#include "internal/knowledge/table.h"

namespace tolvane::service::reply {

// The answer `knowledge` gives `intent` (null: its answer for an unknown
// intent, the fallback). The view lives as long as `knowledge`.
std::string_view Generate(const knowledge::Table& knowledge, const domain::intent::Result* intent);

}  // namespace tolvane::service::reply
