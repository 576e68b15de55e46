// The service's own metric families, each group registered once at assembly
// on the registry the assembly serves, with the indices of its series looked
// up there, so that an update on the request path is an index and an add.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/metrics/registry.h"

namespace tolvane::platform::metrics {

// Status classes as label values, for status / 100 = 1..5.
inline constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx",
                                                                   "5xx"};
// Methods as label values; any other is "other".
inline constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",  "POST",    "PUT",
                                                             "DELETE", "PATCH", "OPTIONS", "other"};
// The route label of a request that matched no route.
inline constexpr std::string_view kNoRoute = "none";

// Requests by route pattern, method and status class; their durations per
// route; requests in flight.
class HTTPMetrics {
 public:
  // `routes`: every route pattern with the methods it serves (those series
  // are exported from the start); kNoRoute is added after them.
  struct Route {
    std::string Pattern;
    std::vector<std::string> Methods;
  };
  HTTPMetrics(Registry& registry, const std::vector<Route>& routes);

  // The route index of kNoRoute.
  size_t NoRoute() const { return no_route_; }
  static size_t MethodIndex(std::string_view method);
  void Started() { in_flight_.Add(0); }
  // One finished request; `route` as given to the constructor (or NoRoute()).
  void Finished(size_t route, size_t method, int status, std::chrono::nanoseconds took);

 private:
  CounterFamily& requests_;
  HistogramFamily& duration_;
  CounterFamily& in_flight_;
  size_t no_route_;
};

// Connections open and bytes on the wire, counted by the server.
class ConnectionMetrics {
 public:
  explicit ConnectionMetrics(Registry& registry);
  void Opened() { open_.Add(0); }
  void Closed() { open_.Sub(0); }
  void Received(size_t n) { in_.Add(0, n); }
  void Sent(size_t n) { out_.Add(0, n); }

 private:
  CounterFamily& open_;
  CounterFamily& in_;
  CounterFamily& out_;
};

// The webhook's guard and the dialog turns.
class DialogMetrics {
 public:
  enum class Outcome : size_t { kProcessed = 0, kDuplicate = 1, kHandoff = 2 };
  enum class Handoff : size_t { kPolicy = 0, kManual = 1 };
  // `intents`: every intent name the loaded rules can give (the fallback
  // included), each a series from the start. An intent seen later (a
  // reloaded table's) gets series of its own, up to kMaxIntents names in all;
  // past them it counts as "other". `max_channels`: the bound of the channel
  // label.
  DialogMetrics(Registry& registry, const std::vector<std::string>& intents, size_t max_channels);

  static constexpr size_t kMaxIntents = 64;

  // The intents of a table put in force since the start: their series start
  // at 0 now rather than at their first turn.
  void KnowIntents(const std::vector<std::string>& intents);

  // The refusal codes of the webhook guard, each a series from the start.
  static const std::vector<std::string>& RefusalCodes();
  void Refused(std::string_view code);

  void Turn(std::string_view channel, std::string_view intent, Outcome outcome,
            std::chrono::nanoseconds took);
  void HandedOff(Handoff reason) { handoffs_.Add(static_cast<size_t>(reason)); }
  void Truncated(size_t entries) { truncations_.Add(0, entries); }

 private:
  static constexpr size_t kOutcomes = 3;

  CounterFamily& refusals_;
  CounterFamily& handoffs_;
  CounterFamily& truncations_;
  HistogramFamily& turn_duration_;
  BoundedLabel channels_;
  Cells channel_turns_;
  BoundedLabel intents_;
  Cells intent_turns_;  // kOutcomes cells per intent slot, "other" last
};

// Ticket creations and moves.
class TicketMetrics {
 public:
  explicit TicketMetrics(Registry& registry);
  static const std::vector<std::string>& Statuses();
  void Created() { created_.Add(0); }
  void Moved(std::string_view from, std::string_view to);
  // `action`: "assign", "resolve" or "close".
  void Refused(std::string_view action);
  void TimeToAssign(std::chrono::nanoseconds d) { to_assign_.Observe(0, d); }
  void TimeToResolve(std::chrono::nanoseconds d) { to_resolve_.Observe(0, d); }

 private:
  CounterFamily& created_;
  CounterFamily& moves_;
  CounterFamily& refused_;
  HistogramFamily& to_assign_;
  HistogramFamily& to_resolve_;
};

// Buckets for ticket ages: a minute to three days, in seconds.
const std::vector<double>& TicketAgeBuckets();

}  // namespace tolvane::platform::metrics
