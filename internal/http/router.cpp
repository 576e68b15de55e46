#include "internal/http/router.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/httpx/limits.h"
#include "internal/platform/httpx/mux.h"

namespace tolvane::http {
namespace {

namespace httpx = platform::httpx;

constexpr std::string_view kWebhookPath = "/api/v1/customer-service/webhook";
constexpr std::string_view kWebhookChannelPrefix = "/api/v1/customer-service/webhook/";

// The router's own answers: constant bytes, no line feed.
constexpr std::string_view kChannelRequiredBody =
    R"({"error":{"code":"CS_REQ_4008","message":"channel is required"}})";
constexpr std::string_view kMethodNotAllowedBody =
    R"({"error":{"code":"CS_HTTP_405","message":"method not allowed"}})";

void writeFixed(httpx::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// The channel named by a path below the channel prefix: the prefix removed,
// then one final "/", then every "/" at either end. Inner slashes stay.
std::string_view channelFromPath(std::string_view path) {
  std::string_view rest = path;
  if (rest.starts_with(kWebhookChannelPrefix)) rest.remove_prefix(kWebhookChannelPrefix.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest;
}

// Wraps a webhook target in the layers of the webhook routes, innermost first.
httpx::Handler webhookRoute(httpx::Handler target, const RouterDeps& deps) {
  return httpx::WithBodyLimit(std::move(target), deps.MaxBodyBytes);
}

}  // namespace

void writeMethodNotAllowed(httpx::ResponseWriter& w) { writeFixed(w, 405, kMethodNotAllowedBody); }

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

  mux->Handle(
      std::string(kWebhookPath),
      webhookRoute(
          [webhook](httpx::ResponseWriter& w, httpx::Request& r) { webhook->Handle(w, r); }, deps));
  mux->Handle(std::string(kWebhookChannelPrefix),
              webhookRoute(
                  [webhook](httpx::ResponseWriter& w, httpx::Request& r) {
                    const std::string_view channel = channelFromPath(r.path);
                    if (channel.empty()) {
                      writeFixed(w, 400, kChannelRequiredBody);
                      return;
                    }
                    webhook->HandleChannel(w, r, channel);
                  },
                  deps));

  return [mux = std::shared_ptr<const httpx::ServeMux>(std::move(mux))](
             httpx::ResponseWriter& w, httpx::Request& r) { mux->Serve(w, r); };
}

}  // namespace tolvane::http
