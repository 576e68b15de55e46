// Test support shared by the handler tests: the error body the handlers
// write and an audit trail that refuses every event.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/audit/audit.h"
#include "internal/domain/context.h"
#include "internal/domain/result.h"
#include "internal/http/handlers/common.h"

namespace tolvane::http::handlers::testing {

// The body of an error answer with `code` and `message`, line feed included.
inline std::string errorBody(std::string_view code, std::string_view message) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}}\n";
}

// An audit trail that refuses every event, counting the attempts.
class FailingAudit final : public AuditRecorder {
 public:
  // domain::audit::AuditRepository
  domain::Result<> Add(const domain::Context&, domain::audit::Event) override {
    ++calls;
    return domain::Fail("audit down");
  }
  int calls = 0;
};

}  // namespace tolvane::http::handlers::testing
