// The intent Result: what the recognizer found in one user message, the intent
// names, and the recognizer interface the dialog pipeline holds.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/context.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"
#include "internal/domain/session/session.h"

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

class IntentRecognizer {
 public:
  virtual ~IntentRecognizer() = default;
  // Names the intent of `message`; returns a result whenever it returns no
  // error. Thread-safe.
  virtual domain::Result<Result> Recognize(const Context& ctx, const std::string& session_id,
                                           const std::string& message,
                                           const std::vector<session::MessageContext>& window) = 0;
};

}  // namespace tolvane::domain::intent
