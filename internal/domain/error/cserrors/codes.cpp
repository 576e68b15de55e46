/*
 * Turns an error code into its English message and into the JSON body of an error answer. Both
 * ErrorBody forms end in the two-argument one, which builds the text; the one-argument form first
 * gets the message from ErrorMsg, which scans a constant table. Lookups therefore share no mutable
 * state.
 */
#include "internal/domain/error/cserrors/codes.h"

#include <array>
#include <utility>

#include "internal/domain/json/writer.h"

namespace tolvane::domain::cserrors {
namespace {

// The stated size has to follow the rows: more than 37 do not compile, and fewer leave pairs of
// empty texts at the end. Codes must be unique, since the first match wins; messages may repeat,
// as for CS_REQ_4006 and CS_REQ_4007.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kCatalogue{{
    {"CS_REQ_4001", "invalid JSON"},
    {"CS_REQ_4002", "channel, open_id and content are required"},
    {"CS_REQ_4003", "content exceeds maximum length"},
    {"CS_REQ_4004", "unable to read request body"},
    {"CS_REQ_4005", "ticket_id and agent_id are required"},
    {"CS_REQ_4006", "ticket_id and resolution are required"},
    {"CS_REQ_4007", "ticket_id and resolution are required"},
    {"CS_REQ_4008", "channel is required"},
    {"CS_REQ_4009", "feedback score must be between 1 and 5"},
    {"CS_REQ_4010", "handoff reason is required"},
    {"CS_REQ_4011", "channel, open_id or message_id too long"},
    {"CS_REQ_4012", "invalid list parameter"},
    {"CS_REQ_4131", "request body too large"},
    {"CS_SES_4001", "session not found"},
    {"CS_SES_4002", "message rate limit exceeded"},
    {"CS_SES_4003", "identity verification locked"},
    {"CS_IDT_4001", "identity information mismatch"},
    {"CS_IDT_4002", "verification code incorrect"},
    {"CS_HTTP_405", "method not allowed"},
    {"CS_TKT_4002", "ticket already assigned"},
    {"CS_TICKET_4001", "ticket not found"},
    {"CS_TICKET_4002", "ticket already assigned"},
    {"CS_TICKET_4092", "ticket resolve conflict"},
    {"CS_TICKET_4093", "ticket close conflict"},
    {"CS_AUTH_4001", "access denied"},
    {"CS_AUTH_4031", "missing webhook signature"},
    {"CS_AUTH_4032", "invalid webhook timestamp"},
    {"CS_AUTH_4033", "stale webhook request"},
    {"CS_AUTH_4034", "invalid webhook signature"},
    {"CS_AUTH_4035", "agent does not match the token"},
    {"CS_KB_4001", "knowledge-base entry not found"},
    {"CS_KB_4002", "entry name already exists"},
    {"CS_SYS_5001", "internal server error"},
    {"CS_SYS_5002", "list tickets failed"},
    {"CS_SYS_5031", "service busy, retry later"},
    {"CS_LLM_5001", "LLM service unavailable"},
    {"CS_LLM_5002", "LLM request timeout"},
}};

}  // namespace

std::string_view ErrorMsg(std::string_view code) {
  for (const auto& [c, msg] : kCatalogue) {
    if (c == code) return msg;
  }
  // This view refers to the caller's characters, whereas a catalogue message lasts for the whole
  // program.
  return code;
}

// A code outside the catalogue appears twice in the body, as code and as message.
std::string ErrorBody(std::string_view code) { return ErrorBody(code, ErrorMsg(code)); }

std::string ErrorBody(std::string_view code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(message);
  // Closes the inner object, then the envelope.
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace tolvane::domain::cserrors
