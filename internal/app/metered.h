// The agents' ticket moves as the metrics see them: a TicketService that
// passes every call to the store and counts each move by the status it left
// and the one it reached, each move the ticket's status refused, and the
// time from a ticket's creation to its assignment and to its resolution.
#pragma once

#include <string>
#include <vector>

#include "internal/domain/ticket/ticket.h"
#include "internal/platform/metrics/service.h"

namespace tolvane::app {

class MeteredTicketService final : public domain::ticket::TicketService {
 public:
  // Keeps both references; they must outlive it.
  MeteredTicketService(domain::ticket::TicketService& inner, platform::metrics::TicketMetrics& m)
      : inner_(inner), metrics_(m) {}

  // domain::ticket::TicketService
  // Each move reads the ticket first, for the status it leaves and its age.
  domain::Result<> Assign(const domain::Context& ctx, const std::string& ticket_id,
                          const std::string& agent_id, const std::string& actor_id,
                          const std::string& source_ip, domain::Instant now) override;
  domain::Result<> Close(const domain::Context& ctx, const std::string& ticket_id,
                         const std::string& resolution, const std::string& actor_id,
                         const std::string& source_ip, domain::Instant now) override;
  domain::Result<domain::ticket::Ticket> GetByID(const domain::Context& ctx,
                                                 const std::string& id) override {
    return inner_.GetByID(ctx, id);
  }
  domain::Result<std::vector<domain::ticket::Ticket>> ListOpen(const domain::Context& ctx,
                                                               int64_t limit) override {
    return inner_.ListOpen(ctx, limit);
  }
  domain::Result<> Resolve(const domain::Context& ctx, const std::string& ticket_id,
                           const std::string& resolution, const std::string& actor_id,
                           const std::string& source_ip, domain::Instant now) override;

 private:
  // Runs `move` and counts it as a move to `to` (or a refusal of `action`).
  template <class Move>
  domain::Result<> counted(const domain::Context& ctx, const std::string& ticket_id,
                           std::string_view action, std::string_view to, domain::Instant now,
                           Move move);

  domain::ticket::TicketService& inner_;
  platform::metrics::TicketMetrics& metrics_;
};

}  // namespace tolvane::app
