// Stats: aggregate figures over all tickets of a store, and the interface that
// computes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/domain/context.h"
#include "internal/domain/json/writer.h"
#include "internal/domain/result.h"

namespace tolvane::domain::ticketstats {

struct Stats {
  int64_t Total = 0;                          // "total_tickets"
  int64_t Open = 0;                           // "open"
  int64_t Resolved = 0;                       // "resolved"
  int64_t Closed = 0;                         // "closed"
  std::map<std::string, int64_t> ByChannel;   // "by_channel"
  std::map<std::string, int64_t> ByPriority;  // "by_priority"
  int64_t HandoffCount = 0;                   // "handoff_count"
  double AvgResolutionTimeMinutes = 0;        // "avg_resolution_time_minutes"
};

void WriteJSON(json::Writer& w, const Stats& s);

class TicketStatsService {
 public:
  virtual ~TicketStatsService() = default;
  // Computes the figures; the returned maps belong to the caller. Thread-safe.
  virtual Result<Stats> GetStats(const Context& ctx) = 0;
};

}  // namespace tolvane::domain::ticketstats
