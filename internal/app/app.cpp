#include "internal/app/app.h"

#include <chrono>
#include <optional>
#include <utility>

#include "internal/http/router.h"

namespace tolvane::app {
namespace {

// The logger of a caller that brings none: JSON lines on standard output.
platform::logging::Logger& defaultLogger() {
  static platform::logging::Logger logger;
  return logger;
}

http::ServerSettings serverSettings(const config::HTTPConfig& cfg,
                                    platform::httpx::Handler handler) {
  http::ServerSettings s;
  s.addr = cfg.Addr;
  s.handler = std::move(handler);
  s.read_header_timeout = std::chrono::seconds(cfg.ReadHeaderTimeout);
  s.read_timeout = std::chrono::seconds(cfg.ReadTimeout);
  s.write_timeout = std::chrono::seconds(cfg.WriteTimeout);
  s.idle_timeout = std::chrono::seconds(cfg.IdleTimeout);
  s.max_header_bytes = cfg.MaxHeaderBytes;
  s.max_body_bytes = cfg.MaxBodyBytes;
  return s;
}

}  // namespace

App::~App() = default;

domain::Result<> App::Shutdown(const domain::Context& ctx) {
  if (!server_) return domain::Ok();

  // From here on health requests that still arrive see the process stopping.
  probe_.SetReady(false);
  probe_.SetLive(false);

  std::optional<domain::Error> first;
  if (auto r = server_->Shutdown(ctx); !r) first = r.error();
  for (auto& closer : closers_) {
    auto r = closer();
    if (!r && !first) first = r.error();
  }
  if (first) return domain::Fail(std::move(*first));
  return domain::Ok();
}

domain::Result<std::unique_ptr<App>> New(const config::Config* cfg,
                                         platform::logging::Logger* logger) {
  if (cfg == nullptr) return domain::Fail("config is required");
  if (logger == nullptr) logger = &defaultLogger();

  std::unique_ptr<App> a(new App());
  a->logger_ = logger;

  // Storage.
  if (cfg->Postgres.Enabled) {
    return domain::Fail("postgres storage is not available in this build");
  }
  a->memory_ = std::make_unique<App::MemoryStores>();
  a->sessions_ = &a->memory_->sessions;
  a->audits_ = &a->memory_->audits;
  a->tickets_ = &a->memory_->tickets;
  a->dedup_ = &a->memory_->dedup;

  // Conversation services.
  a->knowledge_ = std::make_unique<store::memory::KnowledgeStore>();
  a->reply_ = std::make_unique<service::reply::Service>(*a->knowledge_);
  a->dialog_ = std::make_unique<service::dialog::Service>(
      *a->sessions_, *a->audits_, a->tickets_, a->dedup_, a->intent_, *a->reply_, a->handoff_);

  // Handlers and router.
  a->health_ = std::make_unique<http::handlers::HealthHandler>(&a->probe_, a->checkers_);
  a->webhook_ =
      std::make_unique<http::handlers::WebhookHandler>(*a->dialog_, a->logger_, a->audits_);
  http::RouterDeps deps;
  deps.Health = a->health_.get();
  deps.Webhook = a->webhook_.get();
  deps.MaxBodyBytes = cfg->HTTP.MaxBodyBytes;
  a->router_ = http::NewRouter(deps);

  a->probe_.SetReady(true);

  a->server_ = std::make_unique<http::Server>(serverSettings(cfg->HTTP, a->router_));
  return a;
}

}  // namespace tolvane::app
