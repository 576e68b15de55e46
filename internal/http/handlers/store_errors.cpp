#include "internal/http/handlers/store_errors.h"

#include <array>
#include <cstddef>
#include <iterator>

#include "internal/domain/error/cserrors/codes.h"

namespace tolvane::http::handlers {
namespace {

namespace cserrors = domain::cserrors;

// The answers, by the kind of the failure in the order of domain::ErrorKind.
struct Row {
  StoreCall call;
  std::array<ErrorAnswer, 6> by_kind;
};

constexpr ErrorAnswer kSys5001{500, cserrors::kSysInternal};       // "internal server error"
constexpr ErrorAnswer kSys5002{500, cserrors::kSysListTickets};    // "list tickets failed"
constexpr ErrorAnswer kTicket404{404, cserrors::kTicketNotFound};  // "ticket not found"
constexpr ErrorAnswer kAssign409{409, cserrors::kTktAlreadyAssigned};
constexpr ErrorAnswer kResolve409{409, cserrors::kTicketResolveConflict};
constexpr ErrorAnswer kClose409{409, cserrors::kTicketCloseConflict};
constexpr ErrorAnswer kSession404{404, cserrors::kSesNotFound};  // "session not found"
// Every connection stayed taken past the bound: try again in a second.
constexpr ErrorAnswer kBusy503{503, cserrors::kSysBusy};  // "service busy, retry later"

// The console's reads tell a record that is not there (or an id the store
// cannot hold) from a store that cannot look, so that an outage does not
// show as tickets or sessions gone missing.
//
// The other calls answer every kind alike: a read that cannot give its record
// answers "not found" whatever the store said, and an agent is not told a
// refused move from a store that failed. The kinds stay apart here so that a
// call can come to answer one of them differently without a handler changing.
// clang-format off
constexpr Row kAnswers[] = {
    //                           not found    conflict     unavailable  invalid      busy      any other
    {StoreCall::kWebhookTurn,   {kSys5001,    kSys5001,    kSys5001,    kSys5001,    kBusy503, kSys5001}},
    {StoreCall::kTicketList,    {kSys5002,    kSys5002,    kSys5002,    kSys5002,    kBusy503, kSys5002}},
    {StoreCall::kTicketGet,     {kTicket404,  kTicket404,  kTicket404,  kTicket404,  kBusy503, kTicket404}},
    {StoreCall::kTicketAssign,  {kAssign409,  kAssign409,  kAssign409,  kAssign409,  kBusy503, kAssign409}},
    {StoreCall::kTicketResolve, {kResolve409, kResolve409, kResolve409, kResolve409, kBusy503, kResolve409}},
    {StoreCall::kTicketClose,   {kClose409,   kClose409,   kClose409,   kClose409,   kBusy503, kClose409}},
    {StoreCall::kTicketStats,   {kSys5002,    kSys5002,    kSys5002,    kSys5002,    kBusy503, kSys5002}},
    {StoreCall::kHandoffSession,{kSession404, kSession404, kSession404, kSession404, kBusy503, kSession404}},
    {StoreCall::kHandoffTicket, {kSys5002,    kSys5002,    kSys5002,    kSys5002,    kBusy503, kSys5002}},
    {StoreCall::kAgentTickets,  {kSys5002,    kSys5002,    kSys5002,    kSys5002,    kBusy503, kSys5002}},
    {StoreCall::kAgentHistory,  {kTicket404,  kTicket404,  kSys5001,    kTicket404,  kBusy503, kSys5001}},
    {StoreCall::kAgentSession,  {kSession404, kSession404, kSys5001,    kSession404, kBusy503, kSys5001}},
};
// clang-format on

// A row for every call, in the enum's order, so that a call is its index.
constexpr bool rowsInCallOrder() {
  for (size_t i = 0; i < std::size(kAnswers); ++i) {
    if (static_cast<size_t>(kAnswers[i].call) != i) return false;
  }
  return std::size(kAnswers) == static_cast<size_t>(StoreCall::kAgentSession) + 1;
}
static_assert(rowsInCallOrder());
static_assert(static_cast<size_t>(domain::ErrorKind::kOther) + 1 == 6);

}  // namespace

ErrorAnswer storeErrorAnswer(StoreCall call, const domain::Error& err) {
  return kAnswers[static_cast<size_t>(call)].by_kind[static_cast<size_t>(err.Kind())];
}

void writeBusy(platform::httpx::ResponseWriter& w) {
  // A busy answer says when to come back; a channel's redelivery after it is
  // processed like any first delivery.
  w.Header().Set("Retry-After", "1");
  writeError(w, kBusy503);
}

void writeStoreError(platform::httpx::ResponseWriter& w, StoreCall call, const domain::Error& err) {
  const ErrorAnswer answer = storeErrorAnswer(call, err);
  if (answer.status == kBusy503.status) {
    writeBusy(w);
    return;
  }
  writeError(w, answer);
}

}  // namespace tolvane::http::handlers
