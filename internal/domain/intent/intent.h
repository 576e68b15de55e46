// The intent Result: what the recognizer found in one user message, and the
// intent names of the built-in knowledge table (its rules' and its fallback's).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/domain/json/writer.h"

namespace tolvane::domain::intent {

inline constexpr std::string_view kRefund = "refund";
inline constexpr std::string_view kSecurity = "security";
inline constexpr std::string_view kHandoff = "handoff";
inline constexpr std::string_view kQuota = "quota";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kGeneral = "general";

struct Result {
  std::string Intent;                           // "intent"
  double Confidence = 0;                        // "confidence"
  std::map<std::string, std::string> Entities;  // "entities", omitted when empty
  bool NeedsHuman = false;                      // "needs_human"
  bool Sensitive = false;                       // "sensitive"
};

void WriteJSON(json::Writer& w, const Result& r);

}  // namespace tolvane::domain::intent
