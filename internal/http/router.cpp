#include "internal/http/router.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/text/text.h"
#include "internal/http/console.h"
#include "internal/http/handlers/agent_auth.h"
#include "internal/http/handlers/common.h"
#include "internal/http/handlers/store_errors.h"
#include "internal/http/observe.h"
#include "internal/platform/httpx/mux.h"

namespace tolvane::http {
namespace {

namespace httpx = platform::httpx;

// A pattern that ends in a slash takes the subtree below it, one without takes that exact path.
// Webhooks and tickets therefore have two entries each.
constexpr std::string_view kWebhookPath = "/api/v1/customer-service/webhook";
constexpr std::string_view kWebhookChannelPrefix = "/api/v1/customer-service/webhook/";
constexpr std::string_view kTicketsPath = "/api/v1/customer-service/tickets";
constexpr std::string_view kTicketsPrefix = "/api/v1/customer-service/tickets/";
// Not registered with the mux: it lies below the ticket prefix, so the ticket dispatcher compares
// it itself.
constexpr std::string_view kTicketStatsPath = "/api/v1/customer-service/tickets/stats";
constexpr std::string_view kSessionsPrefix = "/api/v1/customer-service/sessions/";

// The least body limit of the agents' routes, whatever the webhook limit.
constexpr int64_t kAgentMinBodyBytes = int64_t{1} << 20;

// The router's own answers: the catalogue's error body of the code, as
// bytes without a line feed.
void writeFixed(httpx::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// The rate-limit key of a message's sender on a webhook route, else the
// client key; `channel_prefix` is the prefix of the route whose path names
// the channel, empty for the other.
httpx::KeyFunc userKey(const RouterDeps& deps, std::string_view channel_prefix) {
  return [trusted = deps.TrustedProxies, bound = deps.MaxBodyBytes,
          channel_prefix](httpx::Request& r) {
    const std::string_view channel =
        channel_prefix.empty()
            ? std::string_view()
            : domain::text::TrimSpace(handlers::pathParam(r.path, channel_prefix));
    if (auto key = handlers::webhookUserKey(r, channel, bound)) return std::move(*key);
    return httpx::rateLimitKey(r, trusted);
  };
}

// Wraps a webhook target in the layers of the webhook routes, innermost
// first: body limit, rate limit, signature check (outermost). The body limit
// and the signature check, which reads the body whole, share one bound.
httpx::Handler webhookRoute(httpx::Handler target, const RouterDeps& deps,
                            std::string_view channel_prefix) {
  httpx::Handler h = httpx::WithBodyLimit(std::move(target), deps.MaxBodyBytes);
  if (deps.RateLimiter != nullptr) {
    h = deps.RateLimiter->Wrap(
        std::move(h), deps.RateLimitByUser ? userKey(deps, channel_prefix) : httpx::KeyFunc());
  }
  return deps.WebhookAuth.Wrap(std::move(h), deps.MaxBodyBytes);
}

// The route table as the router builds it: each registration serves on the
// multiplexer and adds its row, so the table lists what is served.
class RouteTable {
 public:
  explicit RouteTable(httpx::ServeMux& mux) : mux_(mux) {}

  // Adds a row and returns its index (Request::route).
  int Describe(std::string pattern, std::vector<std::string> methods, bool any_method = false) {
    routes_.push_back(RouteInfo{std::move(pattern), std::move(methods), any_method});
    webhook_.push_back(false);
    return static_cast<int>(routes_.size() - 1);
  }
  // Serves `h` at `pattern`, a route of its own with these methods; the
  // route's index goes on each request it takes. The table lists it as
  // `listed` when given (a prefix as the template of the paths below it),
  // else as `pattern`.
  int Handle(std::string pattern, std::vector<std::string> methods, httpx::Handler h,
             bool any_method = false, std::string listed = {}) {
    const int id =
        Describe(listed.empty() ? pattern : std::move(listed), std::move(methods), any_method);
    Serve(std::move(pattern), [id, h = std::move(h)](httpx::ResponseWriter& w, httpx::Request& r) {
      r.route = id;
      h(w, r);
    });
    return id;
  }
  // Serves a dispatcher at `pattern`, whose rules set their own indices.
  void Serve(std::string pattern, httpx::Handler h) {
    mux_.Handle(std::move(pattern), std::move(h));
  }
  void MarkWebhook(int id) { webhook_[static_cast<size_t>(id)] = true; }

  std::vector<RouteInfo>& Routes() { return routes_; }
  const std::vector<bool>& Webhook() const { return webhook_; }

 private:
  httpx::ServeMux& mux_;
  std::vector<RouteInfo> routes_;
  std::vector<bool> webhook_;
};

// The ticket dispatcher below ".../tickets/": the first matching rule wins,
// methods compare exactly. Each rule's route goes on the request.
httpx::Handler ticketDispatcher(RouteTable& table, handlers::TicketHandler* tickets,
                                handlers::TicketStatsHandler* stats) {
  const std::string base(kTicketsPrefix);
  const int stats_route = stats != nullptr ? table.Describe(base + "stats", {"GET"}) : -1;
  const int get_route = table.Describe(base + "{id}", {"GET"});
  const int assign_route = table.Describe(base + "{id}/assign", {"POST"});
  const int resolve_route = table.Describe(base + "{id}/resolve", {"POST"});
  const int close_route = table.Describe(base + "{id}/close", {"POST"});
  return [=](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string_view path = r.path;
    if (r.method == "GET") {
      if (stats != nullptr && path == kTicketStatsPath) {
        r.route = stats_route;
        stats->Get(w, r);
      } else {
        r.route = get_route;
        tickets->Get(w, r);
      }
      return;
    }
    const bool post = r.method == "POST";
    if (path.ends_with("/assign")) {
      r.route = assign_route;
      if (post) {
        tickets->Assign(w, r);
      } else {
        writeMethodNotAllowed(w);
      }
      return;
    }
    if (path.ends_with("/resolve")) {
      r.route = resolve_route;
      if (post) {
        tickets->Resolve(w, r);
      } else {
        writeMethodNotAllowed(w);
      }
      return;
    }
    if (path.ends_with("/close")) r.route = close_route;
    if (path.ends_with("/close") && post) {
      tickets->Close(w, r);
      return;
    }
    writeMethodNotAllowed(w);
  };
}

// The console's reads below "/api/v1/agent/": GET only; a path that names
// no route gets the server's 404. Each rule's route goes on the request.
httpx::Handler agentReadDispatcher(RouteTable& table, handlers::AgentReadHandler* reads) {
  using Read = void (handlers::AgentReadHandler::*)(httpx::ResponseWriter&, httpx::Request&);
  const std::string tickets(handlers::kAgentTicketsPrefix);
  const int whoami_route = table.Describe(std::string(handlers::kAgentWhoAmIPath), {"GET"});
  const int list_route = table.Describe(std::string(handlers::kAgentTicketsPath), {"GET"});
  const int history_route =
      table.Describe(tickets + "{id}" + std::string(handlers::kAgentHistorySuffix), {"GET"});
  const int session_route =
      table.Describe(std::string(handlers::kAgentSessionsPrefix) + "{id}", {"GET"});
  return [=](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string_view path = r.path;
    Read read = nullptr;
    if (path == handlers::kAgentWhoAmIPath) {
      r.route = whoami_route;
      read = &handlers::AgentReadHandler::WhoAmI;
    } else if (path == handlers::kAgentTicketsPath) {
      r.route = list_route;
      read = &handlers::AgentReadHandler::ListTickets;
    } else if (path.starts_with(handlers::kAgentTicketsPrefix) &&
               path.ends_with(handlers::kAgentHistorySuffix)) {
      r.route = history_route;
      read = &handlers::AgentReadHandler::TicketHistory;
    } else if (path.starts_with(handlers::kAgentSessionsPrefix)) {
      r.route = session_route;
      read = &handlers::AgentReadHandler::GetSession;
    } else {
      httpx::NotFound(w);
      return;
    }
    if (r.method != "GET") {
      writeMethodNotAllowed(w);
      return;
    }
    (reads->*read)(w, r);
  };
}

// The session dispatcher below ".../sessions/".
httpx::Handler sessionDispatcher(RouteTable& table, handlers::SessionHandler* sessions) {
  const std::string base(kSessionsPrefix);
  const int feedback_route = table.Describe(base + "{id}/feedback", {"POST"});
  const int handoff_route = table.Describe(base + "{id}/handoff", {"POST"});
  return [=](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string_view path = r.path;
    const bool post = r.method == "POST";
    if (path.ends_with("/feedback")) {
      r.route = feedback_route;
      if (post) {
        sessions->Feedback(w, r);
      } else {
        writeMethodNotAllowed(w);
      }
      return;
    }
    if (path.ends_with("/handoff")) r.route = handoff_route;
    if (path.ends_with("/handoff") && post) {
      sessions->Handoff(w, r);
      return;
    }
    writeMethodNotAllowed(w);
  };
}

// GET only, else the router's 405.
httpx::Handler getOnly(httpx::Handler h) {
  return [h = std::move(h)](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.method != "GET") {
      writeMethodNotAllowed(w);
      return;
    }
    h(w, r);
  };
}

// The scrape, behind the bearer token when one is set.
httpx::Handler metricsRoute(const platform::metrics::Registry* registry, std::string token) {
  return getOnly([registry, token = std::move(token)](httpx::ResponseWriter& w, httpx::Request& r) {
    if (!token.empty() && !handlers::BearerMatches(r, token)) {
      handlers::writeError(w, 401, domain::cserrors::kAuthAccessDenied);
      return;
    }
    const std::string text = registry->Scrape();
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Write(text);
  });
}

}  // namespace

int64_t AgentMaxBodyBytes(int64_t webhook_max_body_bytes) {
  return std::max(kAgentMinBodyBytes, webhook_max_body_bytes);
}

void writeMethodNotAllowed(httpx::ResponseWriter& w) {
  static const std::string kBody =
      domain::cserrors::ErrorBody(domain::cserrors::kHTTPMethodNotAllowed);
  writeFixed(w, 405, kBody);
}

httpx::Handler NewRouter(RouterDeps deps) { return BuildRouter(std::move(deps)).Handler; }

Router BuildRouter(RouterDeps deps) {
  auto mux = std::make_shared<httpx::ServeMux>();
  RouteTable table(*mux);
  handlers::HealthHandler* health = deps.Health;
  handlers::WebhookHandler* webhook = deps.Webhook;

  table.Handle(
      "/actuator/health", {"GET"},
      [health](httpx::ResponseWriter& w, httpx::Request& r) { health->Health(w, r); }, true);
  table.Handle(
      "/actuator/health/live", {"GET"},
      [health](httpx::ResponseWriter& w, httpx::Request& r) { health->Live(w, r); }, true);
  table.Handle(
      "/actuator/health/ready", {"GET"},
      [health](httpx::ResponseWriter& w, httpx::Request& r) { health->Ready(w, r); }, true);

  table.MarkWebhook(table.Handle(
      std::string(kWebhookPath), {"POST"},
      webhookRoute(
          [webhook](httpx::ResponseWriter& w, httpx::Request& r) { webhook->Handle(w, r); }, deps,
          "")));
  table.MarkWebhook(table.Handle(
      std::string(kWebhookChannelPrefix), {"POST"},
      webhookRoute(
          [webhook](httpx::ResponseWriter& w, httpx::Request& r) {
            // The channel is what the path names below the prefix; inner
            // slashes stay.
            const std::string_view channel = handlers::pathParam(r.path, kWebhookChannelPrefix);
            if (channel.empty()) {
              static const std::string kBody =
                  domain::cserrors::ErrorBody(domain::cserrors::kReqChannelRequired);
              writeFixed(w, 400, kBody);
              return;
            }
            webhook->HandleChannel(w, r, channel);
          },
          deps, kWebhookChannelPrefix),
      /*any_method=*/false, std::string(kWebhookChannelPrefix) + "{channel}"));

  // The agents' routes; the gate is the route itself when no token is set.
  // One count of failed attempts for all of them.
  std::shared_ptr<httpx::RateLimiter> token_failures;
  if (deps.AgentTokens != nullptr || !domain::text::TrimSpace(deps.AgentAPIToken).empty()) {
    token_failures = handlers::NewTokenFailureLimiter(
        deps.TrustedProxies, deps.Clock != nullptr ? *deps.Clock : base::SystemClock());
  }
  auto agentRoute = [&deps, &token_failures](httpx::Handler h) {
    if (deps.AgentTokens != nullptr) {
      return handlers::RequireAgentTokens(deps.AgentTokens, token_failures, std::move(h));
    }
    return handlers::RequireAgentToken(deps.AgentAPIToken, token_failures, std::move(h));
  };
  if (handlers::TicketHandler* tickets = deps.Tickets; tickets != nullptr) {
    table.Handle(std::string(kTicketsPath), {"GET"},
                 agentRoute(getOnly([tickets](httpx::ResponseWriter& w, httpx::Request& r) {
                   tickets->List(w, r);
                 })));
    table.Serve(std::string(kTicketsPrefix),
                agentRoute(ticketDispatcher(table, tickets, deps.TicketStats)));
  }
  if (handlers::SessionHandler* sessions = deps.Sessions; sessions != nullptr) {
    // The session actions read JSON bodies; the ticket routes read none.
    table.Serve(std::string(kSessionsPrefix),
                agentRoute(httpx::WithBodyLimit(sessionDispatcher(table, sessions),
                                                AgentMaxBodyBytes(deps.MaxBodyBytes))));
  }

  if (handlers::AgentReadHandler* reads = deps.AgentReads; reads != nullptr) {
    table.Serve(std::string(handlers::kAgentAPIPrefix),
                agentRoute(agentReadDispatcher(table, reads)));
  }

  // The console's files are public: the page asks for the token and sends it
  // with each call it makes to the agents' routes.
  table.Handle(
      std::string(kConsolePrefix), {"GET", "HEAD"},
      [](httpx::ResponseWriter& w, httpx::Request& r) { ConsoleFiles().Serve(w, r); },
      /*any_method=*/false, std::string(kConsolePrefix) + "{file}");

  // The operators' routes, open like the health routes unless a token is
  // set for the scrape.
  if (deps.Metrics != nullptr) {
    table.Handle("/metrics", {"GET"}, metricsRoute(deps.Metrics, deps.MetricsToken));
  }
  if (!deps.OpenAPI.empty()) {
    table.Handle("/openapi.json", {"GET"},
                 getOnly([doc = deps.OpenAPI](httpx::ResponseWriter& w, httpx::Request&) {
                   w.Header().Set("Content-Type", "application/json");
                   w.WriteHeader(200);
                   w.Write(doc);
                 }));
  }

  ObserveSettings observe;
  std::vector<platform::metrics::HTTPMetrics::Route> metric_routes;
  for (const auto& route : table.Routes()) {
    observe.Routes.push_back(route.Pattern);
    metric_routes.push_back({route.Pattern, route.Methods});
  }
  observe.Webhook = table.Webhook();
  std::shared_ptr<platform::metrics::HTTPMetrics> http_metrics;
  if (deps.Metrics != nullptr) {
    http_metrics = std::make_shared<platform::metrics::HTTPMetrics>(*deps.Metrics, metric_routes);
  }
  observe.Metrics = http_metrics.get();
  observe.Refusals = deps.Dialog;
  observe.Logger = deps.Logger;
  observe.AccessLog = deps.AccessLog;
  observe.TrustedProxies = deps.TrustedProxies;
  observe.Clock = deps.Clock;

  Router out;
  out.Routes = std::move(table.Routes());
  out.Handler = WithObservation(
      [mux = std::shared_ptr<const httpx::ServeMux>(std::move(mux)), http_metrics,
       bound = deps.QueueBound, clock = deps.Clock != nullptr ? deps.Clock : &base::SystemClock()](
          httpx::ResponseWriter& w, httpx::Request& r) {
        if (bound.count() > 0 && r.path.starts_with("/api/")) {
          if (const auto at = r.ctx.Arrival(); at && clock->Now() - *at >= bound) {
            handlers::writeBusy(w);
            return;
          }
        }
        mux->Serve(w, r);
      },
      std::move(observe));
  return out;
}

}  // namespace tolvane::http
