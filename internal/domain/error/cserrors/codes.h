// The error catalogue: every stable error code the HTTP interface reports,
// each with its English message, and the error body every error answer
// carries.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::domain::cserrors {

inline constexpr std::string_view kReqInvalidJSON = "CS_REQ_4001";
inline constexpr std::string_view kReqMissingFields = "CS_REQ_4002";
inline constexpr std::string_view kReqContentTooLong = "CS_REQ_4003";
inline constexpr std::string_view kReqUnreadableBody = "CS_REQ_4004";
inline constexpr std::string_view kReqTicketAgent = "CS_REQ_4005";
inline constexpr std::string_view kReqResolveFields = "CS_REQ_4006";
inline constexpr std::string_view kReqCloseFields = "CS_REQ_4007";
inline constexpr std::string_view kReqChannelRequired = "CS_REQ_4008";
inline constexpr std::string_view kReqFeedbackScore = "CS_REQ_4009";
inline constexpr std::string_view kReqHandoffReason = "CS_REQ_4010";
inline constexpr std::string_view kReqIDTooLong = "CS_REQ_4011";
inline constexpr std::string_view kReqListParam = "CS_REQ_4012";
inline constexpr std::string_view kReqBodyTooLarge = "CS_REQ_4131";
inline constexpr std::string_view kSesNotFound = "CS_SES_4001";
inline constexpr std::string_view kSesRateLimited = "CS_SES_4002";
inline constexpr std::string_view kHTTPMethodNotAllowed = "CS_HTTP_405";
inline constexpr std::string_view kTktAlreadyAssigned = "CS_TKT_4002";
inline constexpr std::string_view kTicketNotFound = "CS_TICKET_4001";
inline constexpr std::string_view kTicketResolveConflict = "CS_TICKET_4092";
inline constexpr std::string_view kTicketCloseConflict = "CS_TICKET_4093";
inline constexpr std::string_view kAuthAccessDenied = "CS_AUTH_4001";
inline constexpr std::string_view kAuthMissingSignature = "CS_AUTH_4031";
inline constexpr std::string_view kAuthInvalidTimestamp = "CS_AUTH_4032";
inline constexpr std::string_view kAuthStaleRequest = "CS_AUTH_4033";
inline constexpr std::string_view kAuthInvalidSignature = "CS_AUTH_4034";
inline constexpr std::string_view kAuthAgentMismatch = "CS_AUTH_4035";
inline constexpr std::string_view kSysInternal = "CS_SYS_5001";
inline constexpr std::string_view kSysListTickets = "CS_SYS_5002";
inline constexpr std::string_view kSysBusy = "CS_SYS_5031";

// The catalogue's message for `code`; any text outside the catalogue (the
// empty text included) is returned unchanged. The view stays valid as long as
// `code` does.
std::string_view ErrorMsg(std::string_view code);

// The error body {"error":{"code":<code>,"message":<message>}} as JSON, without
// a line feed; the message is the catalogue's for `code` unless given.
std::string ErrorBody(std::string_view code);
std::string ErrorBody(std::string_view code, std::string_view message);

}  // namespace tolvane::domain::cserrors
