#include "internal/http/router.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/error/cserrors/codes.h"
#include "internal/domain/text/text.h"
#include "internal/http/handlers/agent_auth.h"
#include "internal/http/handlers/common.h"
#include "internal/platform/httpx/mux.h"

namespace tolvane::http {
namespace {

namespace httpx = platform::httpx;

constexpr std::string_view kWebhookPath = "/api/v1/customer-service/webhook";
constexpr std::string_view kWebhookChannelPrefix = "/api/v1/customer-service/webhook/";
constexpr std::string_view kTicketsPath = "/api/v1/customer-service/tickets";
constexpr std::string_view kTicketsPrefix = "/api/v1/customer-service/tickets/";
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

// The ticket dispatcher below ".../tickets/": the first matching rule wins,
// methods compare exactly.
httpx::Handler ticketDispatcher(handlers::TicketHandler* tickets,
                                handlers::TicketStatsHandler* stats) {
  return [tickets, stats](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string_view path = r.path;
    if (r.method == "GET") {
      if (stats != nullptr && path == kTicketStatsPath) {
        stats->Get(w, r);
      } else {
        tickets->Get(w, r);
      }
      return;
    }
    const bool post = r.method == "POST";
    if (path.ends_with("/assign")) {
      if (post) {
        tickets->Assign(w, r);
      } else {
        writeMethodNotAllowed(w);
      }
      return;
    }
    if (path.ends_with("/resolve")) {
      if (post) {
        tickets->Resolve(w, r);
      } else {
        writeMethodNotAllowed(w);
      }
      return;
    }
    if (path.ends_with("/close") && post) {
      tickets->Close(w, r);
      return;
    }
    writeMethodNotAllowed(w);
  };
}

// The session dispatcher below ".../sessions/".
httpx::Handler sessionDispatcher(handlers::SessionHandler* sessions) {
  return [sessions](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string_view path = r.path;
    const bool post = r.method == "POST";
    if (path.ends_with("/feedback")) {
      if (post) {
        sessions->Feedback(w, r);
      } else {
        writeMethodNotAllowed(w);
      }
      return;
    }
    if (path.ends_with("/handoff") && post) {
      sessions->Handoff(w, r);
      return;
    }
    writeMethodNotAllowed(w);
  };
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

httpx::Handler NewRouter(RouterDeps deps) {
  auto mux = std::make_shared<httpx::ServeMux>();
  handlers::HealthHandler* health = deps.Health;
  handlers::WebhookHandler* webhook = deps.Webhook;

  mux->Handle("/actuator/health",
              [health](httpx::ResponseWriter& w, httpx::Request& r) { health->Health(w, r); });
  mux->Handle("/actuator/health/live",
              [health](httpx::ResponseWriter& w, httpx::Request& r) { health->Live(w, r); });
  mux->Handle("/actuator/health/ready",
              [health](httpx::ResponseWriter& w, httpx::Request& r) { health->Ready(w, r); });

  mux->Handle(std::string(kWebhookPath),
              webhookRoute(
                  [webhook](httpx::ResponseWriter& w, httpx::Request& r) { webhook->Handle(w, r); },
                  deps, ""));
  mux->Handle(std::string(kWebhookChannelPrefix),
              webhookRoute(
                  [webhook](httpx::ResponseWriter& w, httpx::Request& r) {
                    // The channel is what the path names below the prefix;
                    // inner slashes stay.
                    const std::string_view channel =
                        handlers::pathParam(r.path, kWebhookChannelPrefix);
                    if (channel.empty()) {
                      static const std::string kBody =
                          domain::cserrors::ErrorBody(domain::cserrors::kReqChannelRequired);
                      writeFixed(w, 400, kBody);
                      return;
                    }
                    webhook->HandleChannel(w, r, channel);
                  },
                  deps, kWebhookChannelPrefix));

  // The agents' routes; the gate is the route itself when no token is set.
  // One count of failed attempts for all of them.
  std::shared_ptr<httpx::RateLimiter> token_failures;
  if (!domain::text::TrimSpace(deps.AgentAPIToken).empty()) {
    token_failures = handlers::NewTokenFailureLimiter(
        deps.TrustedProxies, deps.Clock != nullptr ? *deps.Clock : base::SystemClock());
  }
  auto agentRoute = [&deps, &token_failures](httpx::Handler h) {
    return handlers::RequireAgentToken(deps.AgentAPIToken, token_failures, std::move(h));
  };
  if (handlers::TicketHandler* tickets = deps.Tickets; tickets != nullptr) {
    mux->Handle(std::string(kTicketsPath),
                agentRoute([tickets](httpx::ResponseWriter& w, httpx::Request& r) {
                  if (r.method != "GET") {
                    writeMethodNotAllowed(w);
                    return;
                  }
                  tickets->List(w, r);
                }));
    mux->Handle(std::string(kTicketsPrefix),
                agentRoute(ticketDispatcher(tickets, deps.TicketStats)));
  }
  if (handlers::SessionHandler* sessions = deps.Sessions; sessions != nullptr) {
    // The session actions read JSON bodies; the ticket routes read none.
    mux->Handle(std::string(kSessionsPrefix),
                agentRoute(httpx::WithBodyLimit(sessionDispatcher(sessions),
                                                AgentMaxBodyBytes(deps.MaxBodyBytes))));
  }

  return [mux = std::shared_ptr<const httpx::ServeMux>(std::move(mux))](
             httpx::ResponseWriter& w, httpx::Request& r) { mux->Serve(w, r); };
}

}  // namespace tolvane::http
