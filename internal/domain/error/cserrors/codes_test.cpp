#include "internal/domain/error/cserrors/codes.h"

#include <gtest/gtest.h>

namespace tolvane::domain::cserrors {
namespace {

TEST(ErrorMsg, MapsCataloguedCodesAndPassesOthersThrough) {
  struct Case {
    std::string_view code;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"CS_REQ_4131", "request body too large"},
      {"CS_REQ_4006", "ticket_id and resolution are required"},
      {"CS_REQ_4007", "ticket_id and resolution are required"},
      {"CS_REQ_4011", "channel, open_id or message_id too long"},
      {"CS_TKT_4002", "ticket already assigned"},
      {"CS_LLM_5002", "LLM request timeout"},
      {"CS_SYS_5031", "service busy, retry later"},
      {"CS_SYS_5", "CS_SYS_5"},          // a cut code is its own message
      {"cs_req_4131", "cs_req_4131"},    // comparison is case-sensitive
      {"CS_REQ_41311", "CS_REQ_41311"},  // and exact in length
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorMsg(c.code), c.want);
  }
}

TEST(ErrorBody, EnvelopeWithCodeBeforeMessageAndNoLineFeed) {
  EXPECT_EQ(ErrorBody("CS_SES_4002"),
            R"({"error":{"code":"CS_SES_4002","message":"message rate limit exceeded"}})");
  EXPECT_EQ(ErrorBody("CS_REQ_4001", "empty body"),
            R"({"error":{"code":"CS_REQ_4001","message":"empty body"}})");
  // Outside the catalogue the code is its own message, written as JSON text.
  EXPECT_EQ(ErrorBody("a\"<&"),
            R"({"error":{"code":"a\"\u003c\u0026","message":"a\"\u003c\u0026"}})");
}

}  // namespace
}  // namespace tolvane::domain::cserrors
