/*
 * Turns the aggregate ticket figures into one flat JSON object whose keys are emitted by hand in a
 * fixed order, with the channel and priority breakdowns nested as maps.
 */
#include "internal/domain/ticketstats/stats.h"

namespace tolvane::domain::ticketstats {

void WriteJSON(json::Writer& w, const Stats& s) {
  w.BeginObject();
  w.Key("total_tickets");
  w.Int(s.Total);
  w.Key("open");
  w.Int(s.Open);
  w.Key("resolved");
  w.Int(s.Resolved);
  w.Key("closed");
  w.Int(s.Closed);
  w.Key("by_channel");
  w.Map(s.ByChannel);
  w.Key("by_priority");
  w.Map(s.ByPriority);
  w.Key("handoff_count");
  w.Int(s.HandoffCount);
  w.Key("avg_resolution_time_minutes");
  w.Real(s.AvgResolutionTimeMinutes);
  w.EndObject();
}

}  // namespace tolvane::domain::ticketstats
