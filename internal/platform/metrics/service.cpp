/*
 * Registers the service's metric families on a registry and turns requests, connections, dialog
 * turns and ticket moves into additions on their series. The constructors keep references to the
 * families and set up series that should read 0 before any event; the update methods then map a
 * route, status, code or name to an index and add. Dialog turns by intent and channel take a
 * second path: they go into cells owned by the DialogMetrics object, which callbacks read at each
 * scrape, so that object has to stay in place as long as the registry is scraped.
 */
#include "internal/platform/metrics/service.h"

#include <utility>

#include "internal/domain/ticket/ticket.h"

namespace tolvane::platform::metrics {
namespace {

std::vector<std::string> strings(auto const& views) {
  std::vector<std::string> out;
  for (std::string_view v : views) out.emplace_back(v);
  return out;
}

// A route's position here is its index in both request families, and kNoRoute comes last, at
// routes.size(), the value kept in no_route_.
std::vector<std::string> routePatterns(const std::vector<HTTPMetrics::Route>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.Pattern);
  out.emplace_back(kNoRoute);
  return out;
}

// 404 gives 404 / 100 - 1 = 3, the "4xx" entry. The range check keeps a status such as 0 from
// turning into a huge size_t, as 0 / 100 - 1 is -1.
size_t statusClass(int status) {
  if (status < 100 || status > 599) return 4;  // counted as a server failure
  return static_cast<size_t>(status / 100 - 1);
}

const std::vector<std::string>& ticketStatuses() {
  static const std::vector<std::string> kStatuses = strings(domain::ticket::kStatuses);
  return kStatuses;
}

}  // namespace

HTTPMetrics::HTTPMetrics(Registry& registry, const std::vector<Route>& routes)
    : requests_(registry.Counter("tolvane_http_requests_total",
                                 "HTTP requests answered, by route pattern, method and status "
                                 "class.",
                                 {{"route", routePatterns(routes)},
                                  {"method", strings(kMethods)},
                                  {"status_class", strings(kStatusClasses)}},
                                 ExportZero::kOnlyWhenSeen)),
      duration_(registry.Histogram("tolvane_http_request_duration_seconds",
                                   "Time from the request read to the answer made, by route "
                                   "pattern.",
                                   {{"route", routePatterns(routes)}})),
      in_flight_(
          registry.UpDown("tolvane_http_requests_in_flight", "Requests whose handler is running.")),
      no_route_(routes.size()) {
  // The declared methods of each route: their series count from the start,
  // at 0, so that a rate over them works before the first request.
  for (size_t r = 0; r < routes.size(); ++r) {
    for (const auto& method : routes[r].Methods) {
      const size_t m = MethodIndex(method);
      for (size_t c = 0; c < kStatusClasses.size(); ++c) {
        // The indices go in the order the labels were registered: route, method, status class.
        requests_.Declare(requests_.Space().Compose({r, m, c}));
      }
    }
  }
}

// The last entry, "other", is left out of the search and returned when nothing matches. The
// comparison is exact, so "get" counts as "other".
size_t HTTPMetrics::MethodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

// Expects one Started() before it, or the in-flight count drifts down. The duration family has
// only the route label, so the route index is its series index.
void HTTPMetrics::Finished(size_t route, size_t method, int status, std::chrono::nanoseconds took) {
  in_flight_.Sub(0);
  requests_.Add(requests_.Space().Compose({route, method, statusClass(status)}));
  duration_.Observe(route, took);
}

// None of these families has labels, so each has one series, at the index 0 that the inline update
// methods pass.
ConnectionMetrics::ConnectionMetrics(Registry& registry)
    : open_(registry.UpDown("tolvane_http_connections_open", "Client connections open.")),
      in_(registry.Counter("tolvane_http_received_bytes_total",
                           "Bytes read from client connections.")),
      out_(registry.Counter("tolvane_http_sent_bytes_total",
                            "Bytes written to client connections.")) {}

const std::vector<std::string>& DialogMetrics::RefusalCodes() {
  static const std::vector<std::string> kCodes = {"CS_AUTH_4031", "CS_AUTH_4032", "CS_AUTH_4033",
                                                  "CS_AUTH_4034", "CS_REQ_4131",  "CS_SES_4002"};
  return kCodes;
}

// Both cell arrays have room for one slot past the bound, the shared "other": 64 intents give 65 *
// 3 = 195 cells.
DialogMetrics::DialogMetrics(Registry& registry, const std::vector<std::string>& intents,
                             size_t max_channels)
    : refusals_(registry.Counter("tolvane_webhook_refusals_total",
                                 "Webhook calls refused by the guard (signature, body size, rate "
                                 "limit), by error code.",
                                 {{"code", RefusalCodes()}})),
      handoffs_(registry.Counter("tolvane_dialog_handoffs_total",
                                 "Conversations handed to an agent, by reason (policy, manual).",
                                 {{"reason", {"policy", "manual"}}})),
      truncations_(registry.Counter("tolvane_dialog_context_truncations_total",
                                    "Context window entries dropped to keep the window's size.")),
      turn_duration_(registry.Histogram("tolvane_dialog_turn_duration_seconds",
                                        "Time the dialog pipeline took per turn.")),
      channels_(max_channels),
      channel_turns_(max_channels + 1),
      intents_(kMaxIntents),
      intent_turns_((kMaxIntents + 1) * kOutcomes) {
  KnowIntents(intents);
  registry.CounterRead(
      "tolvane_dialog_turns_total",
      "Dialog turns by intent and outcome (processed, duplicate, handoff).", {"intent", "outcome"},
      [this](GaugeSink& s) {
        // The names follow the order of the Outcome values, which pick the cell within a slot.
        static constexpr std::string_view kOutcomeNames[kOutcomes] = {"processed", "duplicate",
                                                                      "handoff"};
        const auto taken = intents_.Taken();
        // The extra step past the taken names is "other", whose cells sit at the fixed slot Max().
        // With 2 names taken, i = 2 reads slot 64, cells 192 to 194, not the still unused slot 2.
        for (size_t i = 0; i <= taken.size(); ++i) {
          const bool other = i == taken.size();
          const size_t slot = other ? intents_.Max() : i;
          for (size_t o = 0; o < kOutcomes; ++o) {
            const uint64_t n = intent_turns_.Sum(slot * kOutcomes + o);
            // A named intent is exported even at 0, "other" only once something has been counted
            // in it.
            if (other && n == 0) continue;
            s.Set({other ? BoundedLabel::kOther : std::string_view(taken[i]), kOutcomeNames[o]},
                  static_cast<double>(n));
          }
        }
      });
  registry.CounterRead("tolvane_webhook_messages_total",
                       "Webhook messages that reached the dialog pipeline, by channel (the first "
                       "channels seen; \"other\" after them).",
                       {"channel"}, [this](GaugeSink& s) {
                         const auto taken = channels_.Taken();
                         for (size_t i = 0; i < taken.size(); ++i) {
                           s.Set({taken[i]}, static_cast<double>(channel_turns_.Sum(i)));
                         }
                         // The cell at Max() collects the turns of channels that found no slot of
                         // their own.
                         const uint64_t other = channel_turns_.Sum(channels_.Max());
                         if (other != 0) s.Set({BoundedLabel::kOther}, static_cast<double>(other));
                       });
}

void DialogMetrics::KnowIntents(const std::vector<std::string>& intents) {
  // Taking the slot is the point, its number is not needed; a name known already keeps its slot,
  // and past kMaxIntents new names get none of their own.
  for (const auto& intent : intents) intents_.Slot(intent);
}

void DialogMetrics::Refused(std::string_view code) {
  // With a single label the value's index is also the series' index; a code that is not listed
  // fails the check below and is dropped.
  const size_t i = refusals_.Space().ValueIndex(0, code);
  if (i < refusals_.Space().Size()) refusals_.Add(i);
}

void DialogMetrics::Turn(std::string_view channel, std::string_view intent, Outcome outcome,
                         std::chrono::nanoseconds took) {
  if constexpr (!kEnabled) return;
  // Slot 1 with kHandoff goes to cell 1 * 3 + 2 = 5; the scrape callback finds the cells by the
  // same formula.
  intent_turns_.Add(intents_.Slot(intent) * kOutcomes + static_cast<size_t>(outcome), 1);
  channel_turns_.Add(channels_.Slot(channel), 1);
  turn_duration_.Observe(0, took);
}

const std::vector<double>& TicketAgeBuckets() {
  // These are upper bounds in rising order: a ticket assigned after 20 minutes, 1200 s, falls in
  // the bucket up to 1800.
  static const std::vector<double> kBuckets = {60,   300,   900,   1800,  3600,
                                               7200, 14400, 28800, 86400, 259200};
  return kBuckets;
}

const std::vector<std::string>& TicketMetrics::Statuses() { return ticketStatuses(); }

TicketMetrics::TicketMetrics(Registry& registry)
    : created_(registry.Counter("tolvane_tickets_created_total", "Handoff tickets opened.")),
      moves_(registry.Counter(
          "tolvane_ticket_moves_total", "Ticket moves by the agents, by status before and after.",
          {{"from", ticketStatuses()}, {"to", ticketStatuses()}}, ExportZero::kOnlyWhenSeen)),
      refused_(registry.Counter("tolvane_ticket_moves_refused_total",
                                "Ticket moves refused because the ticket's status does not "
                                "allow them, by action.",
                                {{"action", {"assign", "resolve", "close"}}})),
      to_assign_(registry.Histogram("tolvane_ticket_time_to_assign_seconds",
                                    "Time from a ticket's creation to its assignment.", {},
                                    TicketAgeBuckets())),
      to_resolve_(registry.Histogram("tolvane_ticket_time_to_resolve_seconds",
                                     "Time from a ticket's creation to its resolution.", {},
                                     TicketAgeBuckets())) {
  // The moves the workflow allows exist from the start.
  for (auto [from, to] : {std::pair{"open", "assigned"},
                          {"assigned", "resolved"},
                          {"processing", "resolved"},
                          {"resolved", "closed"}}) {
    // Other pairs stay out of the exposition until Moved() counts one.
    moves_.Declare(moves_.Series({from, to}));
  }
}

void TicketMetrics::Moved(std::string_view from, std::string_view to) {
  const SeriesSpace& space = moves_.Space();
  const size_t f = space.ValueIndex(0, from);
  const size_t t = space.ValueIndex(1, to);
  // Each index is checked against its own label before the two are composed; a move with an
  // unknown status on either side is not counted.
  if (f < space.Labels()[0].Values.size() && t < space.Labels()[1].Values.size()) {
    moves_.Add(space.Compose({f, t}));
  }
}

void TicketMetrics::Refused(std::string_view action) {
  const size_t i = refused_.Space().ValueIndex(0, action);
  if (i < refused_.Space().Size()) refused_.Add(i);
}

}  // namespace tolvane::platform::metrics
